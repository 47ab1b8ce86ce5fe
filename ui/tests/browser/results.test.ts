// Results from elsewhere and what is exported of them: "Open Results" on the folder screen, and
// the export cards' choice of checked or detector results and of a confidence.
import type { Server } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, openPage, screenshot, serveDist, type PageUnderTest, type Session } from "./harness";
import { hostOf, smallRun } from "./review-support";

let server: Server;
let url: string;
let session: Session;
let ui: PageUnderTest;
let page: Page;
let host: ReturnType<typeof hostOf>;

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
  host = hostOf(page);
});

const expectedErrors = [/^Applying inline style violates the following Content Security Policy/];

afterEach(async () => {
  expect(ui.errors).toEqual([]);
  const consoleErrors = ui.console.filter((m) => m.type === "error" && !expectedErrors.some((e) => e.test(m.text)));
  expect(consoleErrors).toEqual([]);
  await ui.context.close();
});

const summary = (over: Record<string, unknown> = {}) => ({
  images: 6, animals: 3, humans: 1, vehicles: 2, empty: 1, failed: 1,
  failures: [{ file: "cam1/IMG_00004.JPG", reason: "not a JPEG file" }],
  confidenceThreshold: 0.1, seconds: 3, ...over,
});

describe("Open Results", () => {
  it("opens a batch file with the folder its paths are relative to, says why one is refused, and reviews it", async () => {
    await host.queue("shell:open_file", true, "/data/survey/survey.md.json");
    await page.getByRole("button", { name: "Open Results…" }).click();
    const panel = page.getByRole("group", { name: "Open Results" });
    await panel.waitFor();
    expect(await panel.locator(".open-results-path").allTextContents()).toEqual(["/data/survey/survey.md.json", "/data/survey"]);
    // The drop zone gives the screen to the choice.
    expect(await page.getByTestId("dropzone").count()).toBe(0);
    await screenshot(page, "open-results");
    await host.queue("shell:open_folder", true, "/data");
    await panel.getByRole("button", { name: "Change…" }).nth(1).click();
    await expect.poll(() => panel.locator(".open-results-path").nth(1).textContent()).toBe("/data");

    await host.queue("open_results", false, "/data/survey/survey.md.json is not a MegaDetector batch file: it has no \"images\" list");
    await panel.getByRole("button", { name: "Open" }).click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe(
      "/data/survey/survey.md.json is not a MegaDetector batch file: it has no \"images\" list",
    );

    await host.queue("open_results", true, { folder: "/data", images: 6, failed: 1, checked: 1 });
    // A batch file need not give the pictures' sizes: the host tells them afterwards.
    const records = smallRun.records.map((r) => (r.index === 5 ? { ...r, width: 0, height: 0 } : r));
    await host.queue("review_records", true, {
      ...smallRun, records, startConfidence: 0.2, checks: [{ index: 0, check: { empty: true } }],
    });
    await host.queue("photo_details", true, { times: [], sizes: [null, null, null, null, null, [1600, 900]] });
    await panel.getByRole("button", { name: "Open" }).click();
    // The window takes the size the review screen asks for.
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.locator('.review-tile[data-index="4"] .review-unread').waitFor();
    const frame = page.locator('.review-tile[data-index="5"] .review-frame');
    await expect.poll(async () => {
      const box = await frame.boundingBox();
      return box ? Math.round((box.width / box.height) * 100) / 100 : 0;
    }).toBeCloseTo(16 / 9, 1);
    expect(await page.locator('.review-tile[data-index="0"]').getAttribute("data-state")).toBe("changed");
    expect(await host.argsOf("open_results")).toEqual([
      { path: "/data/survey/survey.md.json", folder: "/data" },
      { path: "/data/survey/survey.md.json", folder: "/data" },
    ]);
    expect(await host.argsOf("process")).toEqual([]);

    // The slider starts at the file's recommended threshold, which the exports then offer.
    expect(await page.locator(".review-confidence span").textContent()).toBe("Confidence ≥ 0.20");
    // Back is the export screen of the opened results, named after their folder; New Run leaves them.
    await host.queue("run_summary", true, summary({ checked: 1 }));
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "New Run" }).waitFor();
    expect(await page.getByLabel("Export confidence").inputValue()).toBe("0.2");
    await host.queue("shell:save_file", true, null);
    await page.locator('[data-format="csv"]').getByRole("button", { name: "Export" }).click();
    await expect.poll(() => host.argsOf("shell:save_file")).toEqual([{ defaultName: "data-detections.csv", folder: "/" }]);
    await page.getByRole("button", { name: "New Run" }).click();
    await page.getByRole("button", { name: "Open Results…" }).waitFor();
  });

  it("goes back to the drop zone on Cancel and opens nothing when the file dialog is cancelled", async () => {
    await host.queue("shell:open_file", true, null);
    await page.getByRole("button", { name: "Open Results…" }).click();
    await expect.poll(() => host.argsOf("shell:open_file")).toEqual([{ folder: null }]);
    expect(await page.getByTestId("dropzone").count()).toBe(1);
    await host.queue("shell:open_file", true, "/r.json");
    await page.getByRole("button", { name: "Open Results…" }).click();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("dropzone").waitFor();
    expect(await host.argsOf("open_results")).toEqual([]);
  });
});

describe("exports of checked results", () => {
  const exportWith = async (id: string, command: string, target: string) => {
    await host.queue(id === "image-dir" ? "shell:open_folder" : "shell:save_file", true, target);
    await page.locator(`[data-format="${id}"]`).getByRole("button", { name: "Export" }).click();
    await page.waitForFunction(([c, t]) => window.__fakeHost.callsOf(c).some((call) => call.args.outputPath === t), [command, target]);
    const calls = await host.argsOf(command);
    return calls.find((a) => a.outputPath === target);
  };

  it("offers checked results first when photos are checked, and the detector's as they were", async () => {
    await host.reachExport(summary({ checked: 3 }));
    const csv = page.getByRole("radiogroup", { name: "Veldari CSV results" });
    await csv.waitFor();
    expect(await csv.getByLabel("Checked results (3 photos checked)").isChecked()).toBe(true);
    await screenshot(page, "export-checked");
    expect(await exportWith("csv", "export", "/out/a.csv")).toEqual({ format: "csv", outputPath: "/out/a.csv", results: "checked" });
    await page.getByRole("radiogroup", { name: "Veldari JSON results" }).getByLabel("Detector results").check();
    expect(await exportWith("json", "export", "/out/a.json")).toEqual({ format: "json", outputPath: "/out/a.json" });
    const imageSet = await exportWith("image-dir", "export_image_set", "/out/set");
    expect(imageSet).toMatchObject({ outputPath: "/out/set", results: "checked" });
  });

  it("offers no choice without checks, and applies a confidence from the run's threshold up", async () => {
    await host.reachExport(summary());
    await page.getByLabel("Export confidence").waitFor();
    expect(await page.getByRole("radiogroup").count()).toBe(0);
    expect(await page.getByLabel("Export confidence").inputValue()).toBe("0.1");
    expect(await page.getByLabel("Export confidence").isDisabled()).toBe(true);
    await page.getByLabel("Only detections at confidence").check();
    await page.getByLabel("Export confidence").fill("0.05");
    await expect.poll(() => page.locator(".export-confidence-problem").textContent()).toBe(
      "The run kept no detections below its own threshold of 0.1: choose 0.1 or more, or run the folder again with a lower threshold.",
    );
    expect(await page.locator('[data-format="md-json"]').getByRole("button", { name: "Export" }).isDisabled()).toBe(true);
    await page.getByLabel("Export confidence").fill("0.35");
    expect(await exportWith("md-json", "export", "/out/md.json")).toEqual({ format: "md-json", outputPath: "/out/md.json", minConfidence: 0.35 });
  });

  it("takes the review slider's value as the exports' confidence", async () => {
    await host.openReview(smallRun);
    await host.setConfidence(0.4);
    await host.queue("run_summary", true, summary({ checked: 0 }));
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByLabel("Export confidence").waitFor();
    expect(await page.getByLabel("Only detections at confidence").isChecked()).toBe(true);
    expect(await page.getByLabel("Export confidence").inputValue()).toBe("0.4");
    expect(await exportWith("csv", "export", "/out/b.csv")).toEqual({ format: "csv", outputPath: "/out/b.csv", minConfidence: 0.4 });
  });
});
