import type { Server } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, openPage, screenshot, serveDist, type PageUnderTest, type Session } from "./harness";

let server: Server;
let url: string;
let session: Session;
let ui: PageUnderTest;
let page: Page;

beforeAll(async () => {
  ({ server, url } = await serveDist());
  session = await launchBrowser();
});

afterAll(async () => {
  await session?.close();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
});

beforeEach(async () => {
  ui = await openPage(session.browser, url);
  page = ui.page;
});

// The busy indicator tries to add its keyframes through an inline style element, which the
// strict policy served here refuses; the page's own style sheet carries the same keyframes.
// A refused run is also logged; the tests that refuse one check what the user sees.
const expectedErrors = [/^Applying inline style violates the following Content Security Policy/, /^process was rejected/];

afterEach(async () => {
  expect(ui.errors).toEqual([]);
  const consoleErrors = ui.console.filter((m) => m.type === "error" && !expectedErrors.some((e) => e.test(m.text)));
  expect(consoleErrors).toEqual([]);
  // Nothing but the page's own files: no remote fonts, scripts or anything else.
  const origin = new URL(url).origin;
  expect(ui.requests.filter((r) => !r.startsWith(`${origin}/`))).toEqual([]);
  await ui.context.close();
});

// --- talking to the fake host -------------------------------------------------------------

const callsOf = (cmd: string) => page.evaluate((c) => window.__fakeHost.callsOf(c), cmd);
const argsOf = async (cmd: string) => (await callsOf(cmd)).map((c) => c.args);
const emit = (name: string, payload: unknown) =>
  page.evaluate(([n, p]) => window.__fakeHost.emit(n as string, p), [name, payload] as const);
const queue = (cmd: string, ok: boolean, value: unknown) =>
  page.evaluate(([c, o, v]) => window.__fakeHost.queue(c as string, o as boolean, v), [cmd, ok, value] as const);
const settle = (id: number, ok: boolean, value: unknown) =>
  page.evaluate(([i, o, v]) => window.__fakeHost.settle(i as number, o as boolean, v), [id, ok, value] as const);
const setDirs = (dirs: Record<string, boolean>) => page.evaluate((d) => (window.__fakeHost.dirs = d), dirs);
const waitForCalls = (cmd: string, count: number) =>
  page.waitForFunction(([c, n]) => window.__fakeHost.callsOf(c as string).length >= (n as number), [cmd, count] as const);
const lastWindowSize = () =>
  page.evaluate(() => window.__fakeHost.windowSizes[window.__fakeHost.windowSizes.length - 1]);
/** Lets pending host answers and React updates run out. */
const settleDown = () => page.waitForTimeout(100);

const progress = (over: Partial<Record<string, unknown>> = {}) => ({
  current: 0,
  total: 12,
  percent: 0,
  path: "",
  message: "Loading MegaDetector model...",
  eta: null,
  ...over,
});

async function chooseFolderWithPicker(path: string) {
  await queue("shell:open_folder", true, path);
  await page.getByRole("button", { name: "Select Folder" }).click();
}

async function reachExportScreen() {
  await chooseFolderWithPicker("/photos");
  await waitForCalls("process", 1);
  await emit("progress", progress());
  await emit("progress", progress({ current: 12, total: 12, percent: 100, message: "Processing Complete" }));
  await page.getByRole("button", { name: "New Run" }).waitFor();
}

const borderColor = () =>
  page.getByTestId("dropzone").evaluate((el) => getComputedStyle(el).borderTopColor);

// --- folder screen ---------------------------------------------------------------------------

describe("folder screen", () => {
  it("shows itself once at 500 by 300 with the drop zone", async () => {
    await page.getByText("Drag 'n' drop your Camera Trap Image Folder").waitFor();
    await settleDown();
    expect(await callsOf("showup")).toHaveLength(1);
    expect(await lastWindowSize()).toEqual({ width: 500, height: 300 });
    expect(await page.getByLabel("Include Subfolders").isChecked()).toBe(true);
    expect(await borderColor()).toBe("rgb(204, 204, 204)");
    const frame = await page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const app = getComputedStyle(document.querySelector(".app")!);
      return {
        font: [body.fontSize, body.lineHeight, body.fontWeight],
        margin: body.margin,
        overflow: body.overflow,
        background: app.backgroundColor,
        color: app.color,
        padding: app.padding,
        boxSizing: app.boxSizing,
      };
    });
    expect(frame).toEqual({
      font: ["16px", "24px", "400"],
      margin: "0px",
      overflow: "hidden",
      background: "rgb(26, 26, 26)",
      color: "rgb(255, 255, 255)",
      padding: "20px",
      boxSizing: "border-box",
    });
    const noScroll = await page.evaluate(
      () => document.documentElement.scrollHeight <= window.innerHeight && document.body.scrollWidth <= window.innerWidth,
    );
    expect(noScroll).toBe(true);
    await screenshot(page, "folder");
  });

  it("turns the border blue while files hover and back when the drag is cancelled", async () => {
    await emit("file-drop-hover", { paths: ["/photos"] });
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector(".dropzone")!).borderTopColor === "rgb(33, 150, 243)",
    );
    await screenshot(page, "folder-drag");
    await emit("file-drop-cancelled", null);
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector(".dropzone")!).borderTopColor === "rgb(204, 204, 204)",
    );
    expect(ui.console.some((m) => m.type === "log" && m.text.startsWith("canceled"))).toBe(true);
  });

  it.each([
    ["checked", true],
    ["unchecked", false],
  ])("a dropped folder with the box %s starts a run", async (_name, checked) => {
    await setDirs({ "/photos/trap 1": true });
    if (!checked) await page.getByLabel("Include Subfolders").uncheck();
    await emit("file-drop", { paths: ["/photos/trap 1"] });
    await waitForCalls("process", 1);
    expect(await argsOf("is_dir")).toEqual([{ path: "/photos/trap 1" }]);
    expect(await argsOf("process")).toEqual([{ path: "/photos/trap 1", confidenceThreshold: 0.1, recursive: checked }]);
    expect(ui.console.some((m) => m.text.startsWith("Dropped (internal)") && m.text.includes("/photos/trap 1"))).toBe(
      true,
    );
    // The folder screen stays until the run's first event.
    await settleDown();
    expect(await page.getByText("Drag 'n' drop your Camera Trap Image Folder").isVisible()).toBe(true);
  });

  it("refuses a dropped file with an alert and starts nothing", async () => {
    await emit("file-drop-hover", { paths: ["/photos/IMG_0001.JPG"] });
    await emit("file-drop", { paths: ["/photos/IMG_0001.JPG"] });
    await page.waitForFunction(() => window.__fakeHost.callsOf("is_dir").length === 1);
    await expect.poll(() => ui.dialogs).toEqual(["Only folders are supported"]);
    await settleDown();
    expect(await callsOf("process")).toHaveLength(0);
    expect(await borderColor()).toBe("rgb(204, 204, 204)");
  });

  it.each([
    ["two items", ["/photos", "/photos/IMG_0001.JPG"], "Only one folder at a time is supported"],
    ["no item", [], "No files were dropped"],
  ])("refuses %s with a console warning only", async (_name, paths, warning) => {
    await setDirs({ "/photos": true });
    await emit("file-drop-hover", { paths });
    await emit("file-drop", { paths });
    await settleDown();
    expect(ui.console.filter((m) => m.type === "warning").map((m) => m.text)).toEqual([warning]);
    expect(ui.dialogs).toEqual([]);
    expect(await callsOf("is_dir")).toHaveLength(0);
    expect(await callsOf("process")).toHaveLength(0);
    expect(await borderColor()).toBe("rgb(204, 204, 204)");
  });

  it("reads only the text paths of a drop and ignores a progress event of the wrong shape", async () => {
    await emit("progress", { ...progress(), percent: "0" });
    await setDirs({ "/photos": true });
    await emit("file-drop", { paths: [7, "/photos", null] });
    await waitForCalls("process", 1);
    expect(await argsOf("is_dir")).toEqual([{ path: "/photos" }]);
    await settleDown();
    expect(await page.getByText("Drag 'n' drop your Camera Trap Image Folder").isVisible()).toBe(true);
    const errors = ui.console.filter((m) => m.type === "error" && !expectedErrors.some((e) => e.test(m.text)));
    expect(errors.map((m) => m.text)).toEqual([
      expect.stringMatching(/^progress event ignored: its payload has the wrong shape/),
    ]);
    ui.console.splice(ui.console.indexOf(errors[0]), 1); // the one error this test expects
  });

  it("ignores a failed is_dir call", async () => {
    await queue("is_dir", false, "no such window");
    await emit("file-drop", { paths: ["/photos"] });
    await waitForCalls("is_dir", 1);
    await settleDown();
    expect(ui.dialogs).toEqual([]);
    expect(await callsOf("process")).toHaveLength(0);
  });

  it("takes the picked folder without asking is_dir; a cancelled picker does nothing", async () => {
    await queue("shell:open_folder", true, null);
    await page.getByRole("button", { name: "Select Folder" }).click();
    await waitForCalls("shell:open_folder", 1);
    await settleDown();
    expect(await callsOf("process")).toHaveLength(0);

    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
    expect(await argsOf("process")).toEqual([{ path: "/photos", confidenceThreshold: 0.1, recursive: true }]);
    expect(await callsOf("is_dir")).toHaveLength(0);
  });

  it("opens one folder picker for a double press of Select Folder", async () => {
    await page.getByRole("button", { name: "Select Folder" }).dblclick();
    await waitForCalls("shell:open_folder", 1);
    await settleDown();
    const pickers = await callsOf("shell:open_folder");
    expect(pickers).toHaveLength(1);
    await settle(pickers[0].id, true, "/photos");
    await waitForCalls("process", 1);
    // Once the picker has answered, the button opens it again.
    await queue("shell:open_folder", true, null);
    await page.getByRole("button", { name: "Select Folder" }).click();
    await waitForCalls("shell:open_folder", 2);
  });

  it("starts nothing for the same folder again, and a new run for a new threshold", async () => {
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
    await chooseFolderWithPicker("/photos");
    await waitForCalls("shell:open_folder", 2);
    await settleDown();
    expect(await callsOf("process")).toHaveLength(1);

    // Before the first event the screen stays usable: a new threshold starts a second run.
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByLabel("Confidence Threshold").fill("0.35");
    await settleDown();
    expect(await callsOf("process")).toHaveLength(1); // not while the field is being typed in
    await page.keyboard.press("Tab");
    await waitForCalls("process", 2);
    expect((await argsOf("process"))[1]).toEqual({ path: "/photos", confidenceThreshold: 0.35, recursive: true });
  });
});

// --- settings screen -------------------------------------------------------------------------

describe("settings screen", () => {
  it("reads the field at once, keeps the box and shows the last value again", async () => {
    await page.getByLabel("Include Subfolders").uncheck();
    await page.getByRole("button", { name: "Settings" }).click();
    const field = page.getByLabel("Confidence Threshold");
    expect(await field.inputValue()).toBe("0.1");
    expect(await page.getByText("Enter a number from 0 to 1.").count()).toBe(0);
    await screenshot(page, "settings");
    await field.fill("1.5"); // refused, and kept as typed
    await page.getByText("Enter a number from 0 to 1.").waitFor();
    await settleDown();
    expect(await lastWindowSize()).toEqual({ width: 500, height: 300 });
    await screenshot(page, "settings-invalid");
    await page.getByRole("button", { name: "Back" }).click();
    expect(await page.getByLabel("Include Subfolders").isChecked()).toBe(false);

    await page.getByRole("button", { name: "Settings" }).click();
    expect(await page.getByLabel("Confidence Threshold").inputValue()).toBe("1.5");
    await page.getByLabel("Confidence Threshold").fill("0.35");
    await page.getByRole("button", { name: "Back" }).click();

    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
    expect(await argsOf("process")).toEqual([{ path: "/photos", confidenceThreshold: 0.35, recursive: false }]);
  });

  it.each<[string, string, Record<string, string>]>([
    ["yolov5", "onednn", { scoring: "yolov5" }],
    ["objectness", "opencv", { engine: "opencv" }],
    ["yolov5", "opencv", { scoring: "yolov5", engine: "opencv" }],
  ])("sends the rule %s and the engine %s chosen in the settings, none for a default", async (rule, engine, sent) => {
    await page.getByRole("button", { name: "Settings" }).click();
    expect(await page.getByLabel("Scoring").inputValue()).toBe("objectness");
    expect(await page.getByLabel("Engine").inputValue()).toBe("onednn");
    await page.getByLabel("Scoring").selectOption(rule);
    await page.getByLabel("Engine").selectOption(engine);
    await screenshot(page, `settings-${rule}-${engine}`);
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Settings" }).click();
    expect(await page.getByLabel("Scoring").inputValue()).toBe(rule);
    expect(await page.getByLabel("Engine").inputValue()).toBe(engine);
    await page.getByRole("button", { name: "Back" }).click();

    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
    expect(await argsOf("process")).toEqual([{ path: "/photos", confidenceThreshold: 0.1, recursive: true, ...sent }]);
  });

  const fieldMessage = () => page.getByText("Enter a number from 0 to 1.");
  const folderNotice = () => page.getByRole("status").filter({ hasText: "No run can start" });

  it.each<[string, number | null]>([
    ["0", 0],
    ["1", 1],
    ["0.5", 0.5],
    ["0,3", 0.3],
    ["1.5", null],
    ["-0.2", null],
    ["abc", null],
    ["", null],
  ])("a threshold of %j starts a run with %j (null: no run, and the field and the folder screen say why)", async (text, value) => {
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByLabel("Confidence Threshold").fill(text);
    await settleDown();
    expect(await fieldMessage().isVisible()).toBe(value === null);
    expect(await page.getByLabel("Confidence Threshold").getAttribute("aria-invalid")).toBe(String(value === null));
    await page.getByRole("button", { name: "Back" }).click();

    expect(await folderNotice().count()).toBe(value === null ? 1 : 0);
    expect(await page.getByRole("button", { name: "Select Folder" }).isDisabled()).toBe(value === null);
    await setDirs({ "/photos": true });
    await emit("file-drop", { paths: ["/photos"] });
    await waitForCalls("is_dir", 1);
    await settleDown();
    const runs = await argsOf("process");
    expect(runs).toEqual(value === null ? [] : [{ path: "/photos", confidenceThreshold: value, recursive: true }]);
    if (value === null) {
      expect(await folderNotice().textContent()).toBe("No run can start: the threshold must be a number from 0 to 1.");
      await screenshot(page, "folder-threshold-invalid");
    }
  });

  it("without a model says where it goes, takes no folder, and looks again when the window gains focus", async () => {
    const modelNotice = () => page.getByRole("status").filter({ hasText: "No model file found" });
    const selectFolder = page.getByRole("button", { name: "Select Folder" });
    const status = (found: boolean) => ({
      found,
      fileName: "md_v5a.0.0-1280x1280.onnx",
      folder: "/home/ana/.local/share/veldari-detector",
      installCommand: "veldari-detect install-model FILE",
    });
    await waitForCalls("model_status", 1); // asked at once
    expect(await modelNotice().count()).toBe(0);

    await queue("model_status", true, status(false));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await modelNotice().waitFor();
    expect(await modelNotice().textContent()).toBe(
      "No model file found. Put md_v5a.0.0-1280x1280.onnx into /home/ana/.local/share/veldari-detector, " +
        "or run: veldari-detect install-model FILE",
    );
    expect(await selectFolder.isDisabled()).toBe(true);
    await screenshot(page, "folder-no-model");
    await setDirs({ "/photos": true });
    await emit("file-drop", { paths: ["/photos"] });
    await waitForCalls("is_dir", 1);
    await settleDown();
    expect(await callsOf("process")).toHaveLength(0);
    const noScroll = await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight);
    expect(noScroll).toBe(true);

    // Installed meanwhile: the next focus finds it. A failed answer blocks nothing either.
    await queue("model_status", true, status(true));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await modelNotice().waitFor({ state: "detached" });
    expect(await selectFolder.isDisabled()).toBe(false);
    await queue("model_status", false, "command model_status not found");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitForCalls("model_status", 4);
    await settleDown();
    expect(await selectFolder.isDisabled()).toBe(false);
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
  });

  it("compares a repaired threshold with the run already started", async () => {
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
    await page.getByRole("button", { name: "Settings" }).click();
    const field = page.getByLabel("Confidence Threshold");
    const enter = async (text: string) => {
      await field.fill(text);
      await field.press("Enter"); // finished
    };
    await enter("abc");
    await fieldMessage().waitFor();
    await enter("0.1"); // the value the run was started with: no second run
    await settleDown();
    expect(await callsOf("process")).toHaveLength(1);
    await enter("");
    await enter("0,2");
    await waitForCalls("process", 2);
    expect((await argsOf("process"))[1]).toEqual({ path: "/photos", confidenceThreshold: 0.2, recursive: true });
  });

  it("explains a refused argument in a sentence instead of the protocol's text", async () => {
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
    const [call] = await callsOf("process");
    await settle(call.id, false, "invalid args `path` for command `process`: type must be string, but is null");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.locator(".notice-text").textContent()).toBe(
      "The application did not accept the folder. Please try again.",
    );
    await screenshot(page, "folder-invalid-args");
  });
});

// --- progress screen -------------------------------------------------------------------------

describe("progress screen", () => {
  beforeEach(async () => {
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
  });

  it("shows loading, then the image, the bar, the ETA and the counts", async () => {
    await emit("progress", progress());
    await page.getByText("Loading MegaDetector model...").waitFor();
    await settleDown();
    expect(await lastWindowSize()).toEqual({ width: 500, height: 200 });
    expect(await page.locator(".progress-count").textContent()).toBe("0 / 12 Images");
    expect(await page.locator(".progress-eta").textContent()).toBe("");
    expect(await page.locator(".progress-bar").evaluate((el) => el.getBoundingClientRect().width)).toBe(0);
    await screenshot(page, "progress-loading");

    const longPath = "2024-06 north ridge/camera 07 (oak by the stream)/DCIM/100MEDIA/IMG_0042_some_long_name.JPG";
    await emit("progress", progress({ current: 6, percent: 50, path: longPath, message: "Processing ", eta: 3725 }));
    await page.getByText("ETA 1h 2m 5s").waitFor();
    expect(await page.locator(".progress-count").textContent()).toBe("6 / 12 Images");
    expect(await page.locator(".progress-message").textContent()).toBe("Processing ");

    const inner = await page.locator(".progress-track").evaluate((track) => {
      const cs = getComputedStyle(track);
      return track.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    });
    // The bar's width is animated: wait for it to come to rest at half the track.
    await expect
      .poll(() => page.locator(".progress-bar").evaluate((el) => el.getBoundingClientRect().width), { timeout: 5000 })
      .toBeCloseTo(inner / 2, 0);

    const path = await page.locator(".progress-path").evaluate((el) => ({
      overflowing: el.scrollWidth > el.clientWidth,
      ellipsis: getComputedStyle(el).textOverflow,
      height: el.getBoundingClientRect().height,
      lineHeight: parseFloat(getComputedStyle(el).lineHeight),
      right: el.getBoundingClientRect().right,
      rowRight: el.parentElement!.getBoundingClientRect().right,
    }));
    expect(path.overflowing).toBe(true);
    expect(path.ellipsis).toBe("ellipsis");
    expect(path.height).toBe(path.lineHeight); // one line, never wrapped
    expect(path.right).toBeLessThanOrEqual(path.rowRight);
    await screenshot(page, "progress");

    await emit("progress", progress({ current: 7, percent: 58.3, path: "a.jpg", message: "Processing ", eta: null }));
    await page.getByText("7 / 12 Images").waitFor();
    expect(await page.locator(".progress-eta").textContent()).toBe("");
  });

  it.each([
    [59, "ETA 0h 0m 59s"],
    [25 * 3600 + 61, "ETA 25h 1m 1s"],
  ])("shows an eta of %d as %s", async (eta, text) => {
    await emit("progress", progress({ current: 3, percent: 25, path: "b.png", message: "Processing ", eta }));
    expect(await page.locator(".progress-eta").textContent()).toBe(text);
  });

  it("goes from 0 of 0 images to an export screen that says there is nothing to export", async () => {
    await emit("progress", progress({ total: 0 }));
    await page.getByText("0 / 0 Images").waitFor();
    await emit("progress", progress({ total: 0, percent: 100, message: "Processing Complete" }));
    await page.getByRole("button", { name: "New Run" }).waitFor();
    expect(await page.getByRole("status").textContent()).toBe("No JPEG or PNG images were found in /photos.");
    expect(await page.locator(".export-card").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Export" }).count()).toBe(0);
    await screenshot(page, "export-no-images");
    await page.getByRole("button", { name: "New Run" }).click();
    await page.getByText("Drag 'n' drop your Camera Trap Image Folder").waitFor();
  });

  it("says what the run warned about and names the folders it had to leave out", async () => {
    await emit("progress", progress());
    await emit("run-warning", { message: "Cannot write checkpoint /state/x: No space left on device" });
    await page.getByRole("alert").getByText("Cannot write checkpoint /state/x: No space left on device").waitFor();
    const skipped = ['Cannot list folder "/photos/cam2": Permission denied', 'Cannot list folder "/photos/cam3": Permission denied'];
    await emit("progress", progress({ current: 12, percent: 100, message: "Processing Complete", skipped }));
    await page.getByRole("button", { name: "New Run" }).waitFor();
    const box = page.locator(".export-skipped");
    expect(await box.locator("p").textContent()).toBe("2 folders or files could not be read and were left out of the run:");
    expect(await box.locator("li").allTextContents()).toEqual(skipped);
    // The warning stays on the export screen until dismissed, and a new run starts without it.
    await page.getByRole("button", { name: "Dismiss" }).click();
    expect(await page.getByText("No space left on device").count()).toBe(0);
    await screenshot(page, "export-skipped");
  });

  it("ignores a skipped list that is not a list of texts", async () => {
    await emit("progress", progress());
    await emit("progress", progress({ current: 12, percent: 100, message: "Processing Complete", skipped: [3, null] }));
    await page.getByRole("button", { name: "New Run" }).waitFor();
    expect(await page.locator(".export-skipped").count()).toBe(0);
  });

  it("brings back the folder screen with the error when the run is rejected", async () => {
    await emit("progress", progress());
    await page.getByText("Loading MegaDetector model...").waitFor();
    const [call] = await callsOf("process");
    await settle(call.id, false, "model file md_v5a.0.0-1280x1280.onnx not found");
    await page.getByRole("alert").waitFor();
    expect(await page.getByRole("alert").textContent()).toContain("model file md_v5a.0.0-1280x1280.onnx not found");
    expect(await page.getByRole("alert").textContent()).not.toContain("threshold");
    await page.getByText("Drag 'n' drop your Camera Trap Image Folder").waitFor();
    await settleDown();
    expect(await lastWindowSize()).toEqual({ width: 500, height: 300 });
    await screenshot(page, "folder-run-error");

    // Dismissed, it goes; the same folder can be chosen again.
    await page.getByRole("button", { name: "Dismiss" }).click();
    expect(await page.getByRole("alert").count()).toBe(0);
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 2);
  });
  it("reports the refusal of the latest run only", async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByLabel("Confidence Threshold").fill("0.5");
    await page.getByRole("button", { name: "Back" }).click();
    await waitForCalls("process", 2);
    const [first, second] = await callsOf("process");
    await settle(first.id, false, "first run refused");
    await settleDown();
    expect(await page.getByRole("alert").count()).toBe(0);
    await settle(second.id, false, "second run refused");
    await page.getByRole("alert").waitFor();
    expect(await page.getByRole("alert").textContent()).toContain("second run refused");
    expect(await page.getByRole("alert").textContent()).not.toContain("first run refused");
  });

  it("keeps the export screen when a finished run is refused late", async () => {
    await emit("progress", progress({ current: 12, percent: 100, message: "Processing Complete" }));
    await page.getByRole("button", { name: "New Run" }).waitFor();
    const [call] = await callsOf("process");
    await settle(call.id, false, "late refusal");
    await settleDown();
    expect(await page.getByRole("button", { name: "New Run" }).isVisible()).toBe(true);
    expect(await page.getByRole("alert").count()).toBe(0);
  });
});

// --- export screen ---------------------------------------------------------------------------

describe("export screen", () => {
  beforeEach(reachExportScreen);

  it("shows the four cards at 1000 by 680, resizable", async () => {
    await settleDown();
    expect(await lastWindowSize()).toEqual({
      width: 1000,
      height: 680,
      minWidth: 560,
      minHeight: 480,
      maxWidth: 3840,
      maxHeight: 2160,
    });
    const cards = await page.locator(".export-card").evaluateAll((els) =>
      els.map((el) => ({
        title: el.querySelector("h2")!.textContent,
        description: el.querySelector(".export-description")!.textContent,
      })),
    );
    expect(cards).toEqual([
      {
        title: "Veldari CSV",
        description:
          "Comma Separated Values (CSV) file containing a row for each detection from each in the dataset. Recommended for use with Excel, R, etc.",
      },
      {
        title: "Veldari JSON",
        description:
          "JavaScript Object Notation (JSON) file containing a row for each detection from each in the dataset. Recommended for use with Python, R, etc.",
      },
      {
        title: "MegaDetector JSON",
        description: "Batch output format read by Timelapse and other camera-trap tools.",
      },
      {
        title: "Image Directory",
        description:
          "Directory containing images from the dataset, optionally including or excluding particular classes and optionally with detections drawn on.",
      },
    ]);
    const table = await page.locator(".filter-table").evaluate((el) =>
      [...el.querySelectorAll("tr")].map((tr) => [...tr.children].map((c) => c.textContent)),
    );
    expect(table).toEqual([
      ["", "Include", "Union", "Exclude"],
      ["Animals", "", "", ""],
      ["Humans", "", "", ""],
      ["Vehicles", "", "", ""],
      ["Empty", "", "", ""],
    ]);
    // New Run stays in view with the frame's padding below it; the cards scroll above it.
    await page.setViewportSize({ width: 1000, height: 680 });
    const bottom = await page.locator(".new-run").evaluate((el) => el.getBoundingClientRect().bottom);
    expect(bottom).toBeLessThanOrEqual(660.5);
    await screenshot(page, "export");
  });

  it("exports CSV and JSON through the save dialog, each card busy until its own call settles", async () => {
    await queue("shell:save_file", true, "/out/results.csv");
    await page.locator('[data-format="csv"]').getByRole("button", { name: "Export" }).click();
    await waitForCalls("export", 1);
    await queue("shell:save_file", true, "/out/results.json");
    await page.locator('[data-format="json"]').getByRole("button", { name: "Export" }).click();
    await waitForCalls("export", 2);

    // Beside the processed folder, named after it.
    expect(await argsOf("shell:save_file")).toEqual([
      { defaultName: "photos-detections.csv", folder: "/" },
      { defaultName: "photos-detections.json", folder: "/" },
    ]);
    const [csv, json] = await callsOf("export");
    expect(csv.args).toEqual({ format: "csv", outputPath: "/out/results.csv" });
    expect(json.args).toEqual({ format: "json", outputPath: "/out/results.json" });

    const busy = (id: string) => page.locator(`[data-format="${id}"] .export-busy`).count();
    expect(await busy("csv")).toBe(1);
    expect(await busy("json")).toBe(1);
    expect(await busy("image-dir")).toBe(0);
    // Three dots, 11 px, in the accent colour, and they pulse.
    const dots = await page.locator('[data-format="csv"] .export-busy span span').evaluateAll((els) =>
      els.map((el) => ({
        width: getComputedStyle(el).width, // the box, not the pulsing transform
        color: getComputedStyle(el).backgroundColor,
        animated: el.getAnimations().length > 0,
      })),
    );
    expect(dots).toEqual(Array(3).fill({ width: "11px", color: "rgb(0, 191, 255)", animated: true }));
    await screenshot(page, "export-busy");

    await settle(json.id, false, "cannot write /out/results.json"); // settling is all that counts
    await page.locator('[data-format="json"]').getByRole("button", { name: "Export" }).waitFor();
    expect(await busy("csv")).toBe(1);
    await settle(csv.id, true, null);
    await page.locator('[data-format="csv"]').getByRole("button", { name: "Export" }).waitFor();

    const logs = ui.console.filter((m) => m.type === "log").map((m) => m.text);
    expect(logs).toEqual(expect.arrayContaining(["Exporting csv", "Exporting json", "Exported json", "Exported csv"]));
    expect(logs.indexOf("Exported json")).toBeLessThan(logs.indexOf("Exported csv"));
  });

  it.each([
    ["csv", "shell:save_file", "export"],
    ["image-dir", "shell:open_folder", "export_image_set"],
  ])("a cancelled dialog on the %s card calls nothing", async (id, dialog, command) => {
    await queue(dialog, true, null);
    await page.locator(`[data-format="${id}"]`).getByRole("button", { name: "Export" }).click();
    await waitForCalls(dialog, id === "image-dir" ? 2 : 1);
    await settleDown();
    expect(await callsOf(command)).toHaveLength(0);
    expect(await page.locator(`[data-format="${id}"] .export-busy`).count()).toBe(0);
  });

  it.each([
    ["csv", "shell:save_file", "export", "/out/results.csv"],
    ["image-dir", "shell:open_folder", "export_image_set", "/out/images"],
  ])("a double press on the %s card opens one dialog and starts one export", async (id, dialog, command, target) => {
    const before = (await callsOf(dialog)).length;
    const exportButton = page.locator(`[data-format="${id}"]`).getByRole("button", { name: "Export" });
    await exportButton.dblclick();
    await waitForCalls(dialog, before + 1);
    await settleDown();
    // A second dialog would start a second export of the same card, and the first one to settle
    // would end the busy indicator while the other is still running.
    const dialogs = await callsOf(dialog);
    expect(dialogs).toHaveLength(before + 1);
    await settle(dialogs[before].id, true, target);
    await waitForCalls(command, 1);
    const [call] = await callsOf(command);
    expect(await page.locator(`[data-format="${id}"] .export-busy`).count()).toBe(1);
    await settle(call.id, true, null);
    await exportButton.waitFor();

    // Once the dialog has answered, the card takes a new press again.
    await queue(dialog, true, null);
    await exportButton.click();
    await waitForCalls(dialog, before + 2);
  });

  it("lists a failed file's plain reason with the library's text below it, and the files read with a note", async () => {
    await answerPending("run_summary", {
      images: 12, animals: 5, humans: 1, vehicles: 1, empty: 4, failed: 1,
      failures: [{ file: "broken.jpg", reason: "not a JPEG or PNG image", detail: "OpenCV's imdecode made no picture of the file's 20 bytes" }],
      notes: [{ file: "cut.jpg", detail: "read, but the image data ends early: the rest of the picture is blank" }],
      confidenceThreshold: 0.1, seconds: 42,
    });
    const summary = page.locator(".run-summary");
    await summary.getByRole("button", { name: "Show" }).first().click();
    const failure = summary.locator(".run-summary-failures li").first();
    expect(await failure.evaluate((li) => [li.childNodes[2].textContent, li.querySelector(".run-summary-detail")!.textContent])).toEqual([
      "not a JPEG or PNG image",
      "OpenCV's imdecode made no picture of the file's 20 bytes",
    ]);
    expect(await summary.getByText("1 image was read with a note").count()).toBe(1);
    await summary.getByRole("button", { name: "Show" }).click();
    expect(await summary.locator(".run-summary-notes li").textContent()).toBe(
      "cut.jpg: read, but the image data ends early: the rest of the picture is blank",
    );
    await screenshot(page, "export-failures");
  });

  it("starts no export for a dialog that answers after New Run", async () => {
    await page.locator('[data-format="csv"]').getByRole("button", { name: "Export" }).click();
    await waitForCalls("shell:save_file", 1);
    await page.getByRole("button", { name: "New Run" }).click();
    await page.getByText("Drag 'n' drop your Camera Trap Image Folder").waitFor();
    // By now the results may be another run's: the path was chosen for the screen that is gone.
    const [dialog] = await callsOf("shell:save_file");
    await settle(dialog.id, true, "/out/results.csv");
    await settleDown();
    expect(await callsOf("export")).toHaveLength(0);
  });

  it("exports the image set with the chosen filters, with every box drawn or none", async () => {
    const radio = (row: string, column: string) => page.getByLabel(`${row} ${column}`, { exact: true });
    expect(await radio("Animals", "Include").isChecked()).toBe(true);
    for (const row of ["Humans", "Vehicles", "Empty"]) expect(await radio(row, "Union").isChecked()).toBe(true);

    // The Exclude of Animals is disabled exactly while it is the one selected.
    expect(await radio("Animals", "Exclude").isDisabled()).toBe(false);
    await radio("Animals", "Exclude").check();
    expect(await radio("Animals", "Exclude").isChecked()).toBe(true);
    expect(await radio("Animals", "Exclude").isDisabled()).toBe(true);
    expect(await radio("Animals", "Union").isDisabled()).toBe(false);
    await screenshot(page, "export-animals-excluded");
    await radio("Animals", "Union").check();
    expect(await radio("Animals", "Exclude").isDisabled()).toBe(false);
    await radio("Humans", "Exclude").check();
    expect(await radio("Humans", "Exclude").isDisabled()).toBe(false);
    await radio("Empty", "Include").check();

    await queue("shell:open_folder", true, "/out/images");
    await page.locator('[data-format="image-dir"]').getByRole("button", { name: "Export" }).click();
    await waitForCalls("export_image_set", 1);
    const [call] = await callsOf("export_image_set");
    expect(call.args).toEqual({
      outputPath: "/out/images",
      filterCriteria: { animals: "Intersect", humans: "Exclude", vehicles: "Intersect", empty: "Include" },
      drawCriteria: { animals: true, humans: true, vehicles: true },
    });
    expect(await page.locator('[data-format="image-dir"] .export-busy').count()).toBe(1);
    await settle(call.id, false, null); // the refusal of the run's own folder
    await page.locator('[data-format="image-dir"]').getByRole("button", { name: "Export" }).waitFor();

    // Without "Draw boxes" the copies are the photos as they are.
    expect(await page.getByLabel("Draw boxes").isChecked()).toBe(true);
    await page.getByLabel("Draw boxes").uncheck();
    await queue("shell:open_folder", true, "/out/plain");
    await page.locator('[data-format="image-dir"]').getByRole("button", { name: "Export" }).click();
    await waitForCalls("export_image_set", 2);
    expect((await callsOf("export_image_set"))[1].args).toMatchObject({
      outputPath: "/out/plain",
      drawCriteria: { animals: false, humans: false, vehicles: false },
    });
  });

  it("shows the image set's count as a bar while its export runs, and the button once it settles", async () => {
    const card = page.locator('[data-format="image-dir"]');
    const bar = card.getByRole("progressbar");
    const count = card.locator(".export-progress-count");
    const width = () =>
      card.locator(".export-progress-bar").evaluate((el) => el.getBoundingClientRect().width / el.parentElement!.getBoundingClientRect().width);
    await queue("shell:open_folder", true, "/out/images");
    await card.getByRole("button", { name: "Export" }).click();
    await waitForCalls("export_image_set", 1);
    const [call] = await callsOf("export_image_set");

    await emit("export-progress", { current: 0, total: 40 });
    await count.getByText("0 of 40 images").waitFor();
    // The bar in place of the dots, not beside them.
    expect(await card.locator(".export-busy > *").evaluateAll((els) => els.map((el) => el.className))).toEqual([
      "export-progress",
    ]);
    expect(await bar.getAttribute("aria-valuenow")).toBe("0");
    expect(await width()).toBe(0);

    await emit("export-progress", { current: 10, total: 40 });
    await count.getByText("10 of 40 images").waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-format="image-dir"] .export-progress-bar');
      return el !== null && getComputedStyle(el).width === el.parentElement!.getBoundingClientRect().width / 4 + "px";
    });
    expect(await width()).toBeCloseTo(0.25, 2);
    expect(await card.locator(".export-progress-bar").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(
      "rgb(0, 191, 255)",
    );
    await screenshot(page, "export-image-set-progress");

    // A malformed count is dropped: the last good one stays.
    await emit("export-progress", { current: "20", total: 40 });
    await emit("export-progress", { current: 20 });
    await settleDown();
    expect(await count.textContent()).toBe("10 of 40 images");
    const dropped = ui.console.filter((m) => m.type === "error" && m.text.startsWith("export-progress event ignored"));
    expect(dropped).toHaveLength(2);
    for (const m of dropped) ui.console.splice(ui.console.indexOf(m), 1); // the errors this test expects

    await emit("export-progress", { current: 40, total: 40 });
    await count.getByText("40 of 40 images").waitFor();
    await settle(call.id, true, null);
    await card.getByRole("button", { name: "Export" }).waitFor();
    expect(await bar.count()).toBe(0);

    // A late count after the call settled draws nothing.
    await emit("export-progress", { current: 40, total: 40 });
    await settleDown();
    expect(await bar.count()).toBe(0);
    expect(await card.getByRole("button", { name: "Export" }).isVisible()).toBe(true);
  });

  it("New Run during an export goes back to 500 by 300 with the box and the threshold kept", async () => {
    await ui.context.close();
    ui = await openPage(session.browser, url);
    page = ui.page;
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByLabel("Confidence Threshold").fill("0.42");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByLabel("Include Subfolders").uncheck();
    await reachExportScreen();
    expect((await argsOf("process"))[0]).toEqual({ path: "/photos", confidenceThreshold: 0.42, recursive: false });

    await queue("shell:open_folder", true, "/out/images");
    await page.locator('[data-format="image-dir"]').getByRole("button", { name: "Export" }).click();
    await waitForCalls("export_image_set", 1);
    await page.getByRole("button", { name: "New Run" }).click();
    await page.getByText("Drag 'n' drop your Camera Trap Image Folder").waitFor();
    await settleDown();
    expect(await lastWindowSize()).toEqual({ width: 500, height: 300 });
    expect(await page.getByLabel("Include Subfolders").isChecked()).toBe(false);

    // The late answer of the export changes nothing on the page.
    const [call] = await callsOf("export_image_set");
    await settle(call.id, true, null);
    await settleDown();
    expect(await page.getByText("Drag 'n' drop your Camera Trap Image Folder").isVisible()).toBe(true);

    // The same folder starts a new run, with both settings kept.
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 2);
    expect((await argsOf("process"))[1]).toEqual({ path: "/photos", confidenceThreshold: 0.42, recursive: false });
  });
});

// --- what a new user meets ---------------------------------------------------------------------

const savedSettings = async () => (await argsOf("save_settings")) as Record<string, unknown>[];

/** Answers the page's own start-up call of `cmd`, which the fake host leaves pending. */
async function answerPending(cmd: string, value: unknown) {
  await waitForCalls(cmd, 1);
  const [call] = await callsOf(cmd);
  await settle(call.id, true, value);
  await settleDown();
}

describe("settings kept as the user leaves them", () => {
  it("saves a threshold only once it is finished and valid, never a keystroke on the way", async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    const field = page.getByLabel("Confidence Threshold");
    await field.selectText();
    await page.keyboard.type("1.5", { delay: 20 }); // "1" and "1." on the way are numbers
    await page.getByText("Enter a number from 0 to 1.").waitFor();
    await settleDown();
    expect(await savedSettings()).toEqual([]);
    await page.getByRole("button", { name: "Back" }).click(); // closing with an invalid value
    await settleDown();
    expect(await savedSettings()).toEqual([]);

    await page.getByRole("button", { name: "Settings" }).click();
    await field.selectText();
    await page.keyboard.type("0.35", { delay: 20 });
    await settleDown();
    expect(await savedSettings()).toEqual([]); // still in the field
    await page.keyboard.press("Tab"); // leaving it finishes the value
    await settleDown();
    expect(await savedSettings()).toEqual([
      { confidenceThreshold: 0.35, includeSubfolders: true, scoring: "objectness", engine: "onednn", lastFolder: null, sequenceGap: 60 },
    ]);
    await page.getByRole("button", { name: "Back" }).click();
    await settleDown();
    expect(await savedSettings()).toHaveLength(1); // nothing new to keep
    expect(await page.locator(".run-settings").textContent()).toBe("Threshold 0.35 · Objectness (default)");
  });

  it("keeps the scoring rule, the engine and the last folder, opens the picker beside it, and Ctrl+O opens it", async () => {
    await answerPending("get_settings", {
      confidenceThreshold: 0.3,
      includeSubfolders: false,
      scoring: "yolov5",
      engine: "opencv",
      lastFolder: "/data/traps/Site_A",
    }); // no sequenceGap: an older settings file, which keeps the default of 60 s
    expect(await page.locator(".run-settings").textContent()).toBe("Threshold 0.3 · YOLOv5 standard");
    expect(await page.getByLabel("Include Subfolders").isChecked()).toBe(false);

    await queue("shell:open_folder", true, null);
    await page.keyboard.press("Control+o");
    await waitForCalls("shell:open_folder", 1);
    // The folder to process is picked with no name offered: that picker makes no folder.
    expect(await argsOf("shell:open_folder")).toEqual([{ folder: "/data/traps", name: null }]);
    await settleDown();

    await chooseFolderWithPicker("/photos/Site_B");
    await waitForCalls("process", 1);
    expect(await argsOf("process")).toEqual([
      { path: "/photos/Site_B", confidenceThreshold: 0.3, recursive: false, scoring: "yolov5", engine: "opencv" },
    ]);
    await expect.poll(savedSettings).toEqual([
      {
        confidenceThreshold: 0.3,
        includeSubfolders: false,
        scoring: "yolov5",
        engine: "opencv",
        lastFolder: "/photos/Site_B",
        sequenceGap: 60,
      },
    ]);
    // The window's title names the folder while it is processed, and no longer after.
    await emit("progress", progress({ message: "Processing " }));
    await expect.poll(async () => (await argsOf("shell:set_title")).at(-1)).toEqual({ title: "Site_B" });
    await emit("progress", progress({ current: 12, percent: 100, message: "Processing Complete" }));
    await page.getByRole("button", { name: "New Run" }).click();
    await expect.poll(async () => (await argsOf("shell:set_title")).at(-1)).toEqual({ title: null });

    // A rule or an engine chosen in the settings is kept at once.
    await page.getByRole("button", { name: "Settings" }).click();
    expect(await page.getByLabel("Engine").inputValue()).toBe("opencv");
    await page.getByLabel("Scoring").selectOption("objectness");
    await expect.poll(async () => (await savedSettings()).at(-1)).toEqual({
      confidenceThreshold: 0.3,
      includeSubfolders: false,
      scoring: "objectness",
      engine: "opencv",
      lastFolder: "/photos/Site_B",
      sequenceGap: 60,
    });
    await page.getByLabel("Engine").selectOption("onednn");
    await expect.poll(async () => (await savedSettings()).at(-1)).toEqual({
      confidenceThreshold: 0.3,
      includeSubfolders: false,
      scoring: "objectness",
      engine: "onednn",
      lastFolder: "/photos/Site_B",
      sequenceGap: 60,
    });
  });

  it("keeps a continued run's settings for that run only", async () => {
    await answerPending("unfinished_run", {
      key: "k1",
      folder: "/photos/Site_A",
      confidenceThreshold: 0.6,
      recursive: false,
      scoring: "yolov5",
      engine: "opencv",
      done: 40,
      total: 285,
    });
    await page.getByRole("button", { name: "Continue" }).click();
    await waitForCalls("process", 1);
    // The run's own engine: its records are that engine's, and its checkpoint is named by it.
    expect(await argsOf("process")).toEqual([
      { path: "/photos/Site_A", confidenceThreshold: 0.6, recursive: false, scoring: "yolov5", engine: "opencv" },
    ]);
    // Only the folder is the user's to keep from it.
    await expect.poll(savedSettings).toEqual([
      {
        confidenceThreshold: 0.1,
        includeSubfolders: true,
        scoring: "objectness",
        engine: "onednn",
        lastFolder: "/photos/Site_A",
        sequenceGap: 60,
      },
    ]);
  });
});

/** Whether the text `needle` inside `selector` is drawn whole: not cut off by any box around it. */
const textShownWhole = (selector: string, needle: string) =>
  page.evaluate(
    ([sel, text]) => {
      const root = document.querySelector(sel)!;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.textContent!.indexOf(text);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + text.length);
        const r = range.getBoundingClientRect();
        for (let box = node.parentElement; box; box = box.parentElement) {
          const clip = box.getBoundingClientRect();
          if (r.left < clip.left - 0.5 || r.right > clip.right + 0.5) return false;
          if (box === root) break;
        }
        // An ellipsis drawn over the text leaves its box in place: the line must not overflow.
        const line = node.parentElement!;
        return line.scrollWidth <= line.clientWidth;
      }
      return false;
    },
    [selector, needle] as const,
  );

const overlaps = (a: DOMRect, b: DOMRect) =>
  a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe("screens that fit", () => {
  it("shows an unfinished run's count and folder name whole, with the full path as its tip", async () => {
    const folder = "/home/ana/surveys/2024 north ridge transect with a long name/cameras/Site_A";
    await answerPending("unfinished_run", {
      key: "k1",
      folder,
      confidenceThreshold: 0.1,
      recursive: true,
      scoring: "objectness",
      engine: "onednn",
      done: 40,
      total: 285,
    });
    await page.locator(".unfinished-run").waitFor();
    expect(await textShownWhole(".unfinished-run", "40 of 285 images")).toBe(true);
    expect(await textShownWhole(".unfinished-run", "Site_A")).toBe(true);
    expect(await page.locator(".unfinished-run [data-tip]").first().getAttribute("data-tip")).toBe(folder);
    await screenshot(page, "folder-unfinished-long");
  });

  it("keeps a long, many-line error inside its box, clear of the folder screen's controls", async () => {
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
    const opencv =
      "Cannot load the model /home/ana/.local/share/veldari-detector/md_v5a.0.0-1280x1280.onnx: " +
      "OpenCV(4.6.0) ./modules/dnn/src/onnx/onnx_importer.cpp:1018: error: (-2:Unspecified error) in function " +
      "'handleNode'\n> Node [Reshape@ai.onnx]:(onnx_node!/model.24/Reshape) parse error: OpenCV(4.6.0) " +
      "./modules/dnn/src/layers/reshape_layer.cpp:107: error: (-215:Assertion failed) total(srcShape, " +
      "srcRange.start, srcRange.end) == maskTotal in function 'computeShapeByReshapeMask'\n>\n> ".repeat(2);
    const [call] = await callsOf("process");
    await settle(call.id, false, opencv);
    await page.getByRole("alert").waitFor();
    await settleDown();
    const rects = await page.evaluate(() => {
      const rect = (sel: string) => document.querySelector(sel)!.getBoundingClientRect().toJSON() as DOMRect;
      const text = document.querySelector(".notice-text")!;
      return {
        notice: rect(".notice"),
        button: rect(".dropzone .action-button"),
        dropzone: rect(".dropzone"),
        subfolders: rect(".subfolders label"),
        // The whole text can be read: the box scrolls when it holds more than it shows.
        readable: text.scrollHeight <= text.clientHeight || getComputedStyle(text).overflowY === "auto",
        fits: document.documentElement.scrollHeight <= window.innerHeight,
      };
    });
    expect(overlaps(rects.notice, rects.button)).toBe(false);
    expect(overlaps(rects.notice, rects.subfolders)).toBe(false);
    expect(overlaps(rects.notice, rects.dropzone)).toBe(false);
    expect(rects.button.top).toBeGreaterThanOrEqual(rects.dropzone.top);
    expect(rects.button.bottom).toBeLessThanOrEqual(rects.dropzone.bottom);
    expect(rects.subfolders.bottom).toBeLessThanOrEqual(300);
    expect(rects.readable).toBe(true);
    expect(rects.fits).toBe(true);
    await screenshot(page, "folder-long-error");
  });

  it("asks every screen's window no taller than a laptop's 680 points and reaches New Run in it", async () => {
    const fitsLaptop = async () => {
      const size = (await lastWindowSize()) as { width: number; height: number; minHeight?: number; minWidth?: number };
      expect(size.width).toBeLessThanOrEqual(1366);
      expect(size.height).toBeLessThanOrEqual(680);
      return size;
    };
    await settleDown();
    await fitsLaptop();
    await page.getByRole("button", { name: "Settings" }).click();
    await settleDown();
    await fitsLaptop();
    await page.getByRole("button", { name: "Back" }).click();
    await chooseFolderWithPicker("/photos");
    await waitForCalls("process", 1);
    await emit("progress", progress());
    await settleDown();
    await fitsLaptop();
    await emit("progress", progress({ current: 12, percent: 100, message: "Processing Complete" }));
    await page.getByRole("button", { name: "New Run" }).waitFor();
    await settleDown();
    const size = await fitsLaptop();
    // At the size asked and at the smallest the user may make it, New Run is on screen.
    for (const [width, height] of [
      [size.width, size.height],
      [size.minWidth ?? size.width, size.minHeight ?? size.height],
    ]) {
      await page.setViewportSize({ width, height });
      await settleDown();
      const newRun = page.getByRole("button", { name: "New Run" });
      await newRun.scrollIntoViewIfNeeded();
      const box = (await newRun.boundingBox())!;
      expect(box.y + box.height).toBeLessThanOrEqual(height);
      expect(box.y).toBeGreaterThanOrEqual(0);
    }
    await page.getByRole("button", { name: "Review" }).click();
    await settleDown();
    const review = await fitsLaptop();
    expect(review.minHeight).toBeLessThanOrEqual(680);
  });
});

describe("tooltips", () => {
  it("go with their view, and no native ones are left to stay behind", async () => {
    const noNativeTips = () => page.evaluate(() => document.querySelectorAll("[title], svg title").length);
    const tip = page.getByRole("tooltip");
    expect(await noNativeTips()).toBe(0);
    await page.getByRole("button", { name: "Settings" }).hover();
    await tip.waitFor();
    expect(await tip.textContent()).toBe("Settings");
    // The folder screen goes while the pointer rests on the gear: a run's first event.
    await setDirs({ "/photos": true });
    await emit("file-drop", { paths: ["/photos"] });
    await waitForCalls("process", 1);
    await emit("progress", progress({ current: 1, percent: 8, path: "cam1/IMG_0001.JPG", message: "Processing " }));
    await page.locator(".progress").waitFor();
    await settleDown();
    expect(await tip.count()).toBe(0);
    expect(await noNativeTips()).toBe(0);
    await page.locator(".progress-path").hover();
    await tip.waitFor();
    expect(await tip.textContent()).toBe("cam1/IMG_0001.JPG");
    await emit("progress", progress({ current: 12, percent: 100, message: "Processing Complete" }));
    await page.getByRole("button", { name: "New Run" }).waitFor();
    await settleDown();
    expect(await tip.count()).toBe(0);
    expect(await noNativeTips()).toBe(0);
  });
});

describe("the export screen's overview and image-set card", () => {
  beforeEach(reachExportScreen);

  const slot = (photos: number, animals: number, humans: number, vehicles: number) => ({ photos, animals, humans, vehicles });

  it("tables the run per folder, sorted by any column, and charts it by hour and by date", async () => {
    const hours = Array.from({ length: 24 }, () => slot(0, 0, 0, 0));
    hours[6] = slot(5, 3, 1, 0);
    hours[22] = slot(2, 2, 0, 1);
    await answerPending("run_overview", {
      folders: [
        { folder: ".", images: 2, animals: 0, humans: 0, vehicles: 0, empty: 1, unreadable: 1 },
        { folder: "cam10", images: 4, animals: 4, humans: 0, vehicles: 1, empty: 0, unreadable: 0 },
        { folder: "cam9", images: 6, animals: 1, humans: 1, vehicles: 0, empty: 4, unreadable: 0 },
      ],
      hours,
      dates: [
        { date: "2024-06-01", ...slot(3, 2, 1, 0) },
        { date: "2024-06-03", ...slot(4, 3, 0, 1) },
      ],
      undated: slot(4, 0, 0, 0),
    });
    const rows = () =>
      page.locator(".overview-table tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
    // Folders as a person reads them: cam9 before cam10.
    expect(await rows()).toEqual([
      ["(top folder)", "2", "0", "0", "0", "1", "1"],
      ["cam9", "6", "1", "1", "0", "4", "0"],
      ["cam10", "4", "4", "0", "1", "0", "0"],
    ]);
    expect(await page.locator(".overview-table tfoot tr").evaluate((tr) => [...tr.children].map((c) => c.textContent))).toEqual([
      "All", "12", "5", "1", "1", "5", "1",
    ]);
    const header = (name: string) => page.locator(".overview-table thead th", { hasText: name });
    await header("Animals").getByRole("button").click(); // the most first
    expect((await rows()).map((r) => r[0])).toEqual(["cam10", "cam9", "(top folder)"]);
    expect(await header("Animals").getAttribute("aria-sort")).toBe("descending");
    await header("Animals").getByRole("button").click();
    expect((await rows()).map((r) => r[0])).toEqual(["(top folder)", "cam9", "cam10"]);
    await header("Empty").getByRole("button").click();
    expect((await rows()).map((r) => r[0])).toEqual(["cam9", "(top folder)", "cam10"]);

    // Three bars an hour, in the boxes' colours, each hour's numbers as its tip.
    const hourChart = page.locator(".overview-chart", { hasText: "Photos by hour of day" });
    expect(await hourChart.locator(".overview-slot").count()).toBe(24);
    expect(await hourChart.locator(".overview-slot").nth(6).getAttribute("data-tip")).toBe(
      "06:00–07:00: 5 photos, 3 with animals, 1 with humans, 0 with vehicles",
    );
    const heights = await hourChart
      .locator(".overview-slot")
      .nth(6)
      .locator(".overview-bar")
      .evaluateAll((bars) => bars.map((b) => Number(b.getAttribute("height"))));
    expect(heights).toEqual([60, 20, 0]); // 3 is the most of any bar
    const dateChart = page.locator(".overview-chart", { hasText: "Photos by date" });
    expect(await dateChart.locator(".overview-slot").count()).toBe(2);
    expect(await dateChart.locator(".overview-ticks span").allTextContents()).toEqual(["2024-06-01", "2024-06-03"]);
    expect(await page.locator(".overview-undated").textContent()).toBe(
      "Without a date: 4 photos, 0 with animals, 0 with humans, 0 with vehicles.",
    );
    // Beside the summary in the window the screen asks for.
    await page.setViewportSize({ width: 1000, height: 680 });
    await answerPending("run_summary", {
      images: 12, animals: 5, humans: 1, vehicles: 1, empty: 5, failed: 1,
      failures: [{ file: "broken.jpg", reason: "not a JPEG or PNG image", detail: "cv::imdecode found no picture in its 20 bytes" }],
      notes: [], confidenceThreshold: 0.1, seconds: 42,
    });
    const [summary, overview] = await page.evaluate(() =>
      [".run-summary", ".overview"].map((s) => document.querySelector(s)!.getBoundingClientRect().toJSON() as DOMRect),
    );
    expect(overview.left).toBeGreaterThanOrEqual(summary.right);
    expect(overview.top).toBe(summary.top);
    await screenshot(page, "export-overview");
  });

  it("says when the overview cannot be made", async () => {
    await waitForCalls("run_overview", 1);
    const [call] = await callsOf("run_overview");
    await settle(call.id, false, "command run_overview failed");
    await page.getByText("command run_overview failed").waitFor();
  });

  it("counts what the image-set choice copies as the radios change, and drops a late answer", async () => {
    const count = page.locator(".image-set-count");
    await waitForCalls("image_set_count", 1);
    const [first] = await callsOf("image_set_count");
    expect(first.args).toEqual({
      filterCriteria: { animals: "Include", humans: "Intersect", vehicles: "Intersect", empty: "Intersect" },
    });
    await page.getByLabel("Empty Include", { exact: true }).check();
    await waitForCalls("image_set_count", 2);
    const [, second] = await callsOf("image_set_count");
    expect(second.args).toEqual({
      filterCriteria: { animals: "Include", humans: "Intersect", vehicles: "Intersect", empty: "Include" },
    });
    await settle(second.id, true, { selected: 103, total: 285 });
    await count.getByText("103 of 285 images").waitFor();
    await settle(first.id, true, { selected: 40, total: 285 }); // for the choice before
    await settleDown();
    expect(await count.textContent()).toBe("103 of 285 images");
  });

  it("cancels an image-set export going on", async () => {
    const card = page.locator('[data-format="image-dir"]');
    await queue("shell:open_folder", true, "/out/images");
    await card.getByRole("button", { name: "Export" }).click();
    await waitForCalls("export_image_set", 1);
    await card.getByRole("button", { name: "Cancel" }).click();
    await waitForCalls("cancel_export", 1);
    const [call] = await callsOf("export_image_set");
    await settle(call.id, false, "The image export was stopped: 3 of 12 images were written.");
    await card.getByRole("button", { name: "Export" }).waitFor();
    expect(await card.getByRole("button", { name: "Cancel" }).count()).toBe(0);
  });
});
