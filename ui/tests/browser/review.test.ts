import { describe, expect, it } from "vitest";
import { screenshot } from "./harness";
import { bigRun, pageForEachTest, smallRun } from "./review-support";

const session = pageForEachTest();
const openReview = (run: unknown) => session.host.openReview(run);
const tileIndexes = () => session.host.tileIndexes();
const lastWindowSize = () => session.host.lastWindowSize();
const setConfidence = (v: number) => session.host.setConfidence(v);

const filterButton = (label: string) => session.page.locator(".review-filter", { hasText: label });

describe("review screen", () => {
  it("opens from the export screen at 1000x680, resizable, and Back returns to the export screen", async () => {
    await openReview(smallRun);
    expect(await lastWindowSize()).toEqual({
      width: 1000, height: 680, minWidth: 800, minHeight: 560, maxWidth: 3840, maxHeight: 2160,
    });
    await session.page.getByRole("button", { name: "Back" }).click();
    await session.page.getByRole("button", { name: "New Run" }).waitFor();
    expect(await lastWindowSize()).toMatchObject({ width: 1000, height: 680 });
  });

  it("keeps only the visible rows of 10,000 records in the document while scrolling", async () => {
    await openReview(bigRun(10_000));
    await session.page.locator(".review-tile").first().waitFor();
    // Five columns at 1000 px (once the grid has seen the window's new size); a screenful of
    // rows and two rows either side.
    await expect.poll(async () => (await tileIndexes()).length).toBeGreaterThan(10);
    const first = await tileIndexes();
    expect(first.length).toBeLessThanOrEqual(5 * 8);
    expect(first[0]).toBe(0);

    const grid = session.page.locator(".review-grid");
    const height = await grid.evaluate((el) => el.scrollHeight);
    expect(height).toBeGreaterThan(2000 * 100); // 2,000 rows
    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await session.page.waitForFunction(() => !document.querySelector('.review-tile[data-index="0"]'));
    const middle = await tileIndexes();
    expect(middle.length).toBeLessThanOrEqual(5 * 8);
    // Name order: cam0's photos (every third index) are the first third, cam1's the middle one.
    expect(middle.every((i) => i % 3 === 1)).toBe(true);
    expect(Math.min(...middle)).toBeGreaterThan(4000);
    expect(Math.max(...middle)).toBeLessThan(6000);

    // In name order the last photo is the last of the last camera's folder.
    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await session.page.locator('.review-tile[data-index="9998"]').waitFor();
    expect((await tileIndexes()).length).toBeLessThanOrEqual(5 * 8);
    // The thumbnails asked for are those of the tiles shown, by index, never by path.
    const asked = session.ui.requests.filter((r) => r.includes("/test-pictures/thumb/"));
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.length).toBeLessThan(200);
    for (const r of asked) expect(r).toMatch(/\/test-pictures\/thumb\/\d+\?size=(256|512)$/);
  });

  it("counts and filters by what was found; below the slider a box is hidden and a photo left with none is empty", async () => {
    await openReview(smallRun);
    await session.page.locator(".review-tile").first().waitFor();
    expect(await session.host.counts()).toEqual({ all: 6, animals: 3, humans: 1, vehicles: 2, empty: 1, failed: 1 });
    // By name: the folder first.
    expect(await tileIndexes()).toEqual([0, 3, 1, 4, 2, 5]);
    expect(await session.page.locator(".review-box").count()).toBe(6);
    expect(await session.page.locator(".review-tile-empty").count()).toBe(1);

    await filterButton("Animals").click();
    expect(await tileIndexes()).toEqual([0, 1, 5]);
    await filterButton("Could not be read").click();
    expect(await tileIndexes()).toEqual([4]);
    await expect.poll(() => session.page.locator(".review-tile .review-unread").textContent()).toBe("Could not be read");

    await filterButton("All").click();
    await setConfidence(0.55);
    await expect.poll(() => session.page.locator(".review-confidence span").textContent()).toBe("Confidence ≥ 0.55");
    // The unsure animal (0.3) is empty now: counted there, shown there, and marked on its tile.
    expect(await session.host.counts()).toEqual({ all: 6, animals: 1, humans: 1, vehicles: 1, empty: 2, failed: 1 });
    expect(await tileIndexes()).toEqual([0, 3, 1, 4, 2, 5]);
    expect(await session.page.locator(".review-box").count()).toBe(3);
    expect(await session.page.locator('.review-tile[data-index="1"] .review-tile-empty').textContent()).toBe("Empty");
    await filterButton("Empty").click();
    expect(await tileIndexes()).toEqual([3, 1]);
    // The slider does not go below the run's own threshold.
    expect(await session.page.locator(".review-confidence input").getAttribute("min")).toBe("0.1");
  });

  it("draws each box in its category's colour over a contrasting outline, named in a legend", async () => {
    await openReview(smallRun);
    const box = session.page.locator('.review-tile[data-index="0"] .review-box');
    await box.waitFor();
    const lines = (category: number) =>
      session.page.locator(`.review-tile .review-box[data-category="${category}"]`).first().evaluate((el) => {
        const style = (sel: string) => {
          const line = el.querySelector(sel)!;
          const s = getComputedStyle(line);
          return { stroke: s.stroke, width: s.strokeWidth, effect: line.getAttribute("vector-effect") };
        };
        // The colour is drawn last, on top of the outline.
        return { line: style(".review-box-line"), outline: style(".review-box-outline"), last: el.lastElementChild!.getAttribute("class") };
      });
    const white = "rgb(255, 255, 255)";
    const black = "rgb(0, 0, 0)";
    // A white box shows on snow and sky by its dark edges, a red or blue one at night by light ones.
    for (const [category, colour, outline] of [
      [1, white, black],
      [2, "rgb(255, 0, 0)", white],
      [3, "rgb(0, 0, 255)", white],
    ] as const) {
      expect(await lines(category)).toEqual({
        line: { stroke: colour, width: "2.5px", effect: "non-scaling-stroke" },
        outline: { stroke: outline, width: "4.5px", effect: "non-scaling-stroke" },
        last: "review-box-line",
      });
    }
    expect(await box.getAttribute("data-tip")).toBe("Animal 90%");
    // The legend names each colour as the boxes draw it.
    const legend = (root: string) =>
      session.page.locator(`${root} .box-legend-item`).evaluateAll((items) =>
        items.map((item) => {
          const swatch = getComputedStyle(item.querySelector(".box-legend-swatch")!);
          return [item.textContent, swatch.borderTopColor, swatch.outlineColor];
        }),
      );
    const named = [
      ["Animal", white, black],
      ["Human", "rgb(255, 0, 0)", white],
      ["Vehicle", "rgb(0, 0, 255)", white],
    ];
    expect(await legend(".review-bar")).toEqual(named);
    // The box covers the same part of the picture as in the photo: 0.325..0.6 across.
    const [boxRect, picRect] = await session.page.evaluate(() => {
      const tile = document.querySelector('.review-tile[data-index="0"]')!;
      const r = tile.querySelector(".review-box-line")!.getBoundingClientRect();
      const p = tile.querySelector(".review-image")!.getBoundingClientRect();
      return [
        { x: r.x, w: r.width },
        { x: p.x, w: p.width },
      ];
    });
    expect((boxRect.x - picRect.x) / picRect.w).toBeCloseTo(0.325, 1);
    expect(boxRect.w / picRect.w).toBeCloseTo(0.275, 1);
    await screenshot(session.page, "review-grid");
    // The large view, which covers the grid's bar, has the legend too.
    await session.page.locator('.review-tile[data-index="0"]').click();
    expect(await legend(".review-viewer-bar")).toEqual(named);
  });

  it("says in the large view why a photo could not be read, with the library's words below", async () => {
    await openReview(smallRun);
    await filterButton("Could not be read").click();
    await session.page.locator('.review-tile[data-index="4"]').click();
    const viewer = session.page.getByRole("dialog", { name: "Large view" });
    await expect.poll(() => viewer.locator(".review-unread").textContent()).toBe("Could not be read: not a JPEG or PNG image");
    expect(await viewer.locator(".review-detail").textContent()).toBe("OpenCV's imdecode made no picture of the file's 20 bytes");
  });

  it("opens the large view with the path; arrow keys step through the filtered photos, Escape goes back", async () => {
    await openReview(smallRun);
    await filterButton("Animals").click();
    await session.page.locator('.review-tile[data-index="1"]').click();
    const viewer = session.page.getByRole("dialog", { name: "Large view" });
    await expect.poll(() => viewer.locator(".review-viewer-path").textContent()).toBe("cam1/IMG_00001.JPG");
    await expect.poll(() => viewer.locator(".review-viewer-count").textContent()).toBe("2 / 3");
    await expect.poll(() => viewer.locator(".review-image").last().getAttribute("src")).toBe("/test-pictures/image/1");

    await session.page.keyboard.press("ArrowRight");
    await expect.poll(() => viewer.locator(".review-viewer-path").textContent()).toBe("cam2/IMG_00005.JPG");
    await session.page.keyboard.press("ArrowRight"); // the last one: stays
    await expect.poll(() => viewer.locator(".review-viewer-count").textContent()).toBe("3 / 3");
    expect(await viewer.locator(".review-box").count()).toBe(2);
    await session.page.waitForTimeout(200); // the large picture loads
    await screenshot(session.page, "review-large");

    await session.page.keyboard.press("ArrowLeft");
    await session.page.keyboard.press("ArrowLeft");
    await expect.poll(() => viewer.locator(".review-viewer-path").textContent()).toBe("cam0/IMG_00000.JPG");
    await session.page.keyboard.press("Escape");
    await expect.poll(() => viewer.count()).toBe(0);
    expect(await tileIndexes()).toEqual([0, 1, 5]);
    await session.page.getByRole("button", { name: "Back" }).waitFor();
  });
});
