// Checking photos on the review screen: every key and action, what reaches the host, undo and
// redo, sequences, orders, the slider's empty photos, checks restored and a failed save.
import { describe, expect, it } from "vitest";
import { keyHelp } from "../../src/lib/reviewKeys";
import { screenshot } from "./harness";
import { pageForEachTest, smallRun, wireRecord } from "./review-support";

const session = pageForEachTest();

const viewer = () => session.page.getByRole("dialog", { name: "Large view" });
const viewedPath = () => viewer().locator(".review-viewer-path").textContent();
const viewedState = () => viewer().locator(".review-viewer-state").textContent();
const tile = (index: number) => session.page.locator(`.review-tile[data-index="${index}"]`);
const tileState = (index: number) => tile(index).getAttribute("data-state");

/** Every check the page has handed to the host, in order, one entry per photo. */
async function saved() {
  const calls = (await session.host.argsOf("save_checks")) as { checks: { index: number; check: unknown }[] }[];
  return calls.flatMap((c) => c.checks);
}
/** The last check handed over for each photo. */
async function lastSaved() {
  const out: Record<number, unknown> = {};
  for (const { index, check } of await saved()) out[index] = check;
  return out;
}
const waitForSaves = (count: number) =>
  expect.poll(async () => (await saved()).length).toBeGreaterThanOrEqual(count);

async function press(...keys: string[]) {
  for (const key of keys) await session.page.keyboard.press(key);
}

async function openTile(index: number) {
  await tile(index).click();
  await viewer().waitFor();
}

// In name order the small run is 0, 3, 1, 4 (unreadable), 2, 5.
describe("checking photos from the keyboard", () => {
  it("Space confirms and goes on, E marks empty, N finds the next unchecked; each check is saved and shown on its tile", async () => {
    await session.host.openReview(smallRun);
    await openTile(0);
    expect(await viewedState()).toBe("Unchecked");

    await press("Space");
    await expect.poll(viewedPath).toBe("cam0/IMG_00003.JPG");
    await press("Space");
    await expect.poll(viewedPath).toBe("cam1/IMG_00001.JPG");
    await press("e");
    await expect.poll(viewedState).toBe("Checked, changed");
    // The box is still there, dashed: rejected.
    expect(await viewer().locator(".review-box-rejected").count()).toBe(1);
    await press("Space"); // already checked: only goes on, to the unreadable photo and past it
    await expect.poll(viewedPath).toBe("cam1/IMG_00004.JPG");
    await press("Space");
    await expect.poll(viewedPath).toBe("cam2/IMG_00002.JPG");
    await press("n");
    await expect.poll(viewedPath).toBe("cam2/IMG_00005.JPG");
    await press("n"); // round to the start of the list: 2 is the only one left
    await expect.poll(viewedPath).toBe("cam2/IMG_00002.JPG");
    await press("Space", "Space");
    await expect.poll(() => viewer().locator(".review-viewer-note").textContent()).toBe("That was the last photo of this list.");
    await press("n");
    await expect.poll(() => viewer().locator(".review-viewer-note").textContent()).toBe("Every photo in this list is checked.");

    await waitForSaves(5);
    expect(await saved()).toEqual([
      { index: 0, check: { boxes: [] } },
      { index: 3, check: { empty: true } },
      { index: 1, check: { empty: true } },
      { index: 2, check: { boxes: [] } },
      { index: 5, check: { boxes: [] } },
    ]);
    await press("Escape");
    await viewer().waitFor({ state: "detached" });
    expect(await Promise.all([0, 3, 1, 4, 2, 5].map(tileState))).toEqual(["checked", "checked", "changed", null, "checked", "checked"]);
    expect(await tile(1).locator(".review-tile-state").textContent()).toBe("✎ Changed");
    expect(await tile(1).locator(".review-tile-empty").textContent()).toBe("Empty");
    expect(await session.page.locator(".review-checked").textContent()).toBe("5 of 5 checked");
    expect(await session.host.counts("state-filter")).toEqual({ any: 6, unchecked: 0, checked: 4, changed: 1 });
    expect(await session.host.counts()).toMatchObject({ animals: 2, empty: 2 });
    await session.page.locator('[data-state-filter="changed"]').click();
    expect(await session.host.tileIndexes()).toEqual([1]);
  });

  it("works on the selected box: Tab, 1/2/3, R, C and Delete, each saved as it is made", async () => {
    await session.host.openReview(smallRun);
    await openTile(2); // a human at 0.6 and a vehicle at 0.2
    const label = () => viewer().locator(".review-editor-label").textContent();
    const savedOf2 = async () => (await lastSaved())[2];
    await expect.poll(label).toBe("Human 60%");
    await press("Tab");
    await expect.poll(label).toBe("Vehicle 20%");
    const steps: [string, string, unknown][] = [
      // key, the selected box's label, the photo's check as saved
      ["1", "Animal 20%", { boxes: [{ source: 1, category: 1 }] }],
      ["Shift+Tab", "Human 60%", { boxes: [{ source: 1, category: 1 }] }],
      ["r", "Human 60%, rejected", { boxes: [{ source: 0, rejected: true }, { source: 1, category: 1 }] }],
      ["c", "Human 60%", { boxes: [{ source: 1, category: 1 }] }],
      ["Delete", "Human 60%, rejected", { boxes: [{ source: 0, rejected: true }, { source: 1, category: 1 }] }],
      ["Enter", "Human 60%", { boxes: [{ source: 1, category: 1 }] }],
      ["3", "Vehicle 60%", { boxes: [{ source: 0, category: 3 }, { source: 1, category: 1 }] }],
    ];
    for (const [key, text, check] of steps) {
      await press(key);
      await expect.poll(label, { message: key }).toBe(text);
      await expect.poll(savedOf2, { message: key }).toEqual(check);
    }
    // The boxes are drawn in their new colours on the tile at once.
    await press("Escape");
    expect(await tile(2).locator(".review-box").evaluateAll((boxes) => boxes.map((b) => b.getAttribute("data-category")))).toEqual(["3", "1"]);
  });

  it("moves and resizes a box with the mouse and draws a new one in the category of the keys", async () => {
    await session.host.openReview(smallRun);
    await openTile(0); // an animal at x 0.325, y 0.2, 0.275 wide, 0.3 high
    const frame = (await viewer().locator(".review-editor-overlay").boundingBox())!;
    const point = (fx: number, fy: number) => [frame.x + fx * frame.width, frame.y + fy * frame.height] as const;
    const drag = async (from: readonly [number, number], to: readonly [number, number]) => {
      await session.page.mouse.move(...from);
      await session.page.mouse.down();
      await session.page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2);
      await session.page.mouse.move(...to);
      await session.page.mouse.up();
    };
    // Moved by a tenth of the picture to the right and down.
    await drag(point(0.45, 0.35), point(0.55, 0.45));
    await waitForSaves(1);
    // Its bottom right corner taken to (0.9, 0.9).
    await drag(point(0.7, 0.6), point(0.9, 0.9));
    await waitForSaves(2);
    // A click beside the boxes lets go of the selection, 3 chooses vehicles, a drag draws one.
    await session.page.mouse.click(...point(0.05, 0.05));
    await press("3");
    await drag(point(0.1, 0.6), point(0.3, 0.9));
    await waitForSaves(3);
    await screenshot(session.page, "review-editing");
    const checks = (await saved()).map((s) => s.check as { boxes: { source?: number; category?: number; bbox: number[] }[] });
    const close = (actual: number[], expected: number[]) => actual.forEach((v, i) => expect(v).toBeCloseTo(expected[i], 2));
    expect(checks[0].boxes).toHaveLength(1);
    close(checks[0].boxes[0].bbox, [0.425, 0.3, 0.275, 0.3]);
    close(checks[1].boxes[0].bbox, [0.425, 0.3, 0.475, 0.6]);
    expect(checks[2].boxes).toHaveLength(2);
    expect(checks[2].boxes[1]).toMatchObject({ category: 3 });
    expect(checks[2].boxes[1].source).toBeUndefined();
    close(checks[2].boxes[1].bbox, [0.1, 0.6, 0.2, 0.3]);
    // The moved box kept its category; the drawn one is selected and says it was drawn.
    expect(checks[2].boxes[0].category).toBeUndefined();
    await expect.poll(() => viewer().locator(".review-editor-label").textContent()).toBe("Vehicle, drawn");
  });

  it("undoes and redoes with Ctrl+Z and Ctrl+Shift+Z, going back to the photo undone, also from the grid", async () => {
    await session.host.openReview(smallRun);
    await openTile(0);
    await press("Space", "Space");
    await expect.poll(viewedPath).toBe("cam1/IMG_00001.JPG");
    await press("Control+z");
    await expect.poll(viewedPath).toBe("cam0/IMG_00003.JPG");
    expect(await viewedState()).toBe("Unchecked");
    await press("Control+z");
    await expect.poll(viewedPath).toBe("cam0/IMG_00000.JPG");
    expect(await viewedState()).toBe("Unchecked");
    await press("Control+z"); // nothing left to undo
    await press("Control+Shift+z");
    await expect.poll(viewedState).toBe("Checked");
    expect(await viewer().locator('[data-action="redo"]').isEnabled()).toBe(true);
    await press("Escape");
    await press("Control+Shift+Z");
    await expect.poll(() => tileState(3)).toBe("checked");
    await press("Control+z");
    await expect.poll(() => tileState(3)).toBe("unchecked");
    // Unchecked again is saved as null.
    await expect.poll(lastSaved).toEqual({ 0: { boxes: [] }, 3: null });
  });
});

// One camera with a visit of three photos and a later one; another with two.
const t = (hms: string) => `2024:05:01 ${hms}`;
const sequenceRun = {
  confidenceThreshold: 0.1,
  records: [
    wireRecord(0, [[1, 0.9]], false, "camA/IMG_0001.JPG"),
    wireRecord(1, [[1, 0.4]], false, "camA/IMG_0002.JPG"),
    wireRecord(2, [], false, "camA/IMG_0003.JPG"),
    wireRecord(3, [[2, 0.8]], false, "camA/IMG_0004.JPG"),
    wireRecord(4, [[3, 0.7]], false, "camB/IMG_0001.JPG"),
    wireRecord(5, [], false, "camB/IMG_0002.JPG"),
  ],
};
const sequenceTimes = [t("06:00:00"), t("06:00:20"), t("06:00:50"), t("06:30:00"), t("06:00:10"), t("06:00:30")];

describe("sequences and orders", () => {
  it("groups a folder's photos within the gap, acts on a whole sequence, and keeps the gap as a setting", async () => {
    await session.host.openReview(sequenceRun, sequenceTimes);
    await session.page.getByLabel("Group by sequence").check();
    const rows = () => session.page.$$eval(".review-tile", (tiles) => tiles.map((t) => [Number((t as HTMLElement).dataset.index), Number(t.parentElement!.dataset.row)]));
    await expect.poll(rows).toEqual([[0, 0], [1, 0], [2, 0], [3, 1], [4, 2], [5, 2]]);
    expect(await session.page.locator(".review-tile-sequence").allTextContents()).toEqual(["Sequence of 3", "Sequence of 2"]);
    await screenshot(session.page, "review-sequences");

    await openTile(1);
    expect(await viewer().locator(".review-viewer-sequence").textContent()).toBe("Sequence 2 of 3");
    await press("Shift+E");
    await waitForSaves(3);
    expect(await saved()).toEqual([0, 1, 2].map((index) => ({ index, check: { empty: true } })));
    await press("Control+z");
    await waitForSaves(6);
    await press("Shift+Space");
    await expect.poll(viewedPath).toBe("camA/IMG_0004.JPG");
    await waitForSaves(9);
    expect((await saved()).slice(3)).toEqual([
      { index: 0, check: null },
      { index: 1, check: null },
      { index: 2, check: null },
      { index: 0, check: { boxes: [] } },
      { index: 1, check: { boxes: [] } },
      { index: 2, check: { empty: true } },
    ]);
    await press("Escape");

    // At 5 seconds no two photos are one sequence; the gap is saved with the settings.
    await session.page.getByLabel("Sequence gap in seconds").fill("5");
    await expect.poll(() => session.page.locator(".review-tile-sequence").count()).toBe(0);
    await expect.poll(rows).toEqual([[0, 0], [1, 1], [2, 2], [3, 3], [4, 4], [5, 5]]);
    expect((await session.host.argsOf("save_settings")).at(-1)).toMatchObject({ confidenceThreshold: 0.1, includeSubfolders: true, sequenceGap: 5 });
  });

  it("orders by capture time, name or highest confidence, with folder and file name on every tile", async () => {
    await session.host.openReview(sequenceRun, sequenceTimes);
    await session.page.locator(".review-tile").first().waitFor();
    const order = (id: string) => session.page.getByLabel("Order").selectOption(id);
    expect(await session.host.tileIndexes()).toEqual([0, 1, 2, 3, 4, 5]);
    expect(await session.page.locator(".review-tile-name").allTextContents()).toEqual([
      "camA/IMG_0001.JPG", "camA/IMG_0002.JPG", "camA/IMG_0003.JPG", "camA/IMG_0004.JPG", "camB/IMG_0001.JPG", "camB/IMG_0002.JPG",
    ]);
    await order("time");
    await expect.poll(session.host.tileIndexes).toEqual([0, 4, 1, 5, 2, 3]);
    await order("confidence");
    await expect.poll(session.host.tileIndexes).toEqual([0, 3, 4, 1, 2, 5]);
    // Grouped, each sequence comes where its best photo is, its photos in time order.
    await session.page.getByLabel("Group by sequence").check();
    await expect.poll(session.host.tileIndexes).toEqual([0, 1, 2, 3, 4, 5]);
    await order("time");
    await expect.poll(session.host.tileIndexes).toEqual([0, 1, 2, 4, 5, 3]);
  });
});

describe("the slider, checks kept and failed saves", () => {
  it("checks a photo empty that the slider shows as empty, and keeps checked photos as checked at any slider", async () => {
    await session.host.openReview(smallRun);
    await session.host.setConfidence(0.55);
    await expect.poll(() => tile(1).locator(".review-tile-empty").count()).toBe(1);
    await openTile(1);
    // In the large view the box below the slider is there, dashed, to confirm by hand if it is right.
    expect(await viewer().locator(".review-box-rejected").count()).toBe(1);
    await press("Space");
    await waitForSaves(1);
    expect(await saved()).toEqual([{ index: 1, check: { empty: true } }]);
    await press("Escape");
    await session.host.setConfidence(0.1);
    await expect.poll(() => session.host.counts()).toMatchObject({ animals: 2, empty: 2 });
    expect(await tile(1).locator(".review-tile-empty").count()).toBe(1);
    expect(await tile(0).locator(".review-tile-empty").count()).toBe(0);
  });

  it("shows the checks of an earlier review, leaves out one that does not fit, and says when a save fails", async () => {
    const run = {
      ...smallRun,
      checks: [
        { index: 0, check: { empty: true } },
        { index: 2, check: { boxes: [{ source: 1, category: 1 }] } },
        { index: 3, check: { boxes: [{ source: 9 }] } },
        { index: 4, check: { boxes: [] } }, // the unreadable photo cannot be checked
      ],
    };
    await session.host.openReview(run);
    await expect.poll(() => tileState(0)).toBe("changed");
    expect(await tileState(2)).toBe("changed");
    expect(await tileState(3)).toBe("unchecked");
    expect(await session.page.locator(".review-checked").textContent()).toBe("2 of 5 checked");
    expect(session.ui.console.filter((m) => m.type === "warning" && m.text.includes("does not fit"))).toHaveLength(2);
    // Restored checks are not part of this review's history.
    await openTile(3);
    expect(await viewer().locator('[data-action="undo"]').isDisabled()).toBe(true);

    await session.host.queue("save_checks", false, "Cannot write /state/checks.journal: No space left on device");
    await press("Space");
    const alert = session.page.getByRole("alert");
    await expect.poll(() => alert.textContent()).toContain("Checks could not be saved: Cannot write /state/checks.journal: No space left on device.");
    // The next check takes the one that failed along, and the line goes once that is saved.
    await press("Space");
    await expect.poll(() => alert.count()).toBe(0);
    const calls = await session.host.argsOf("save_checks");
    expect(calls).toEqual([
      { checks: [{ index: 3, check: { empty: true } }] },
      { checks: [{ index: 3, check: { empty: true } }, { index: 1, check: { boxes: [] } }] },
    ]);
  });

  it("lists every key in the help, on the grid and in the large view", async () => {
    await session.host.openReview(smallRun);
    await press("?");
    const help = session.page.getByRole("dialog", { name: "Keys" });
    await help.waitFor();
    expect(await help.locator("kbd").allTextContents()).toEqual(keyHelp.map((k) => k.keys));
    await screenshot(session.page, "review-help");
    await press("Escape");
    await help.waitFor({ state: "detached" });
    // N on the grid opens the first unchecked photo; ? there too.
    await press("n");
    await expect.poll(viewedPath).toBe("cam0/IMG_00000.JPG");
    await press("?");
    await help.waitFor();
    await press("Escape"); // the help first
    await help.waitFor({ state: "detached" });
    expect(await viewer().isVisible()).toBe(true);
  });
});
