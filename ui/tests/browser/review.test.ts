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

// The busy indicator's inline keyframes are refused by the strict policy served here (see page.test.ts).
const expectedErrors = [/^Applying inline style violates the following Content Security Policy/];

afterEach(async () => {
  expect(ui.errors).toEqual([]);
  const consoleErrors = ui.console.filter((m) => m.type === "error" && !expectedErrors.some((e) => e.test(m.text)));
  expect(consoleErrors).toEqual([]);
  const origin = new URL(url).origin;
  expect(ui.requests.filter((r) => !r.startsWith(`${origin}/`))).toEqual([]);
  await ui.context.close();
});

type WireBox = [number, number, number, number, number, number];
interface WireRecord {
  index: number;
  path: string;
  failed: boolean;
  width: number;
  height: number;
  counts: number[];
  boxes: WireBox[];
  error?: string;
}

function wireRecord(index: number, boxes: [number, number][], failed = false): WireRecord {
  const counts = [0, 0, 0];
  for (const [category] of boxes) counts[category - 1]++;
  return {
    index,
    path: `cam${index % 3}/IMG_${String(index).padStart(5, "0")}.JPG`,
    failed,
    ...(failed ? { error: "not a JPEG or PNG image", detail: "OpenCV's imdecode made no picture of the file's 20 bytes" } : {}),
    width: failed ? 0 : 4000,
    height: failed ? 0 : 3000,
    counts,
    // Each category a little larger than the one before, so boxes in the same place stay apart.
    boxes: boxes.map(([category, confidence]) => {
      const out = 0.015 * (category - 1);
      return [category, confidence, 0.325 - out, 0.2 - out, 0.275 + 2 * out, 0.3 + 2 * out];
    }),
  };
}

/** A run of `count` records cycling through the situations the filters tell apart. */
function bigRun(count: number) {
  const kinds: [number, number][][] = [[[1, 0.9]], [[1, 0.3]], [[2, 0.6], [3, 0.2]], [], [[3, 0.95], [1, 0.5]]];
  const records = [];
  for (let i = 0; i < count; i++) records.push(wireRecord(i, kinds[i % kinds.length], i % 97 === 96));
  return { confidenceThreshold: 0.1, records };
}

const smallRun = {
  confidenceThreshold: 0.1,
  records: [
    wireRecord(0, [[1, 0.9]]),
    wireRecord(1, [[1, 0.3]]),
    wireRecord(2, [[2, 0.6], [3, 0.2]]),
    wireRecord(3, []),
    wireRecord(4, [], true),
    wireRecord(5, [[3, 0.95], [1, 0.5]]),
  ],
};

const queue = (cmd: string, ok: boolean, value: unknown) =>
  page.evaluate(([c, o, v]) => window.__fakeHost.queue(c as string, o as boolean, v), [cmd, ok, value] as const);
const emit = (name: string, payload: unknown) =>
  page.evaluate(([n, p]) => window.__fakeHost.emit(n as string, p), [name, payload] as const);
const lastWindowSize = () =>
  page.evaluate(() => window.__fakeHost.windowSizes[window.__fakeHost.windowSizes.length - 1]);

async function openReview(run: unknown) {
  await queue("shell:open_folder", true, "/photos");
  await page.getByRole("button", { name: "Select Folder" }).click();
  await page.waitForFunction(() => window.__fakeHost.callsOf("process").length > 0);
  const done = { current: 12, total: 12, percent: 100, path: "", message: "Processing Complete", eta: null };
  await emit("progress", done);
  await queue("review_records", true, run);
  await page.getByRole("button", { name: "Review" }).click();
  // The window takes the size the screen asks for.
  await page.setViewportSize({ width: 1000, height: 680 });
  await page.locator(".review-grid").waitFor();
}

const tileIndexes = () =>
  page.$$eval(".review-tile", (tiles) => tiles.map((t) => Number((t as HTMLElement).dataset.index)));

async function setConfidence(value: number) {
  await page.evaluate((v) => {
    const input = document.querySelector<HTMLInputElement>(".review-confidence input")!;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, String(v));
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
}

const filterButton = (label: string) => page.locator(".review-filter", { hasText: label });

describe("review screen", () => {
  it("opens from the export screen at 1000x680, resizable, and Back returns to the export screen", async () => {
    await openReview(smallRun);
    expect(await lastWindowSize()).toEqual({
      width: 1000, height: 680, minWidth: 800, minHeight: 560, maxWidth: 3840, maxHeight: 2160,
    });
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "New Run" }).waitFor();
    expect(await lastWindowSize()).toMatchObject({ width: 1000, height: 680 });
  });

  it("keeps only the visible rows of 10,000 records in the document while scrolling", async () => {
    await openReview(bigRun(10_000));
    await page.locator(".review-tile").first().waitFor();
    const first = await tileIndexes();
    // Five columns at 1000 px; a screenful of rows and two rows either side.
    expect(first.length).toBeGreaterThan(10);
    expect(first.length).toBeLessThanOrEqual(5 * 8);
    expect(first[0]).toBe(0);

    const grid = page.locator(".review-grid");
    const height = await grid.evaluate((el) => el.scrollHeight);
    expect(height).toBeGreaterThan(2000 * 100); // 2,000 rows
    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await page.waitForFunction(() => !document.querySelector('.review-tile[data-index="0"]'));
    const middle = await tileIndexes();
    expect(middle.length).toBeLessThanOrEqual(5 * 8);
    expect(Math.min(...middle)).toBeGreaterThan(4000);
    expect(Math.max(...middle)).toBeLessThan(6000);

    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator('.review-tile[data-index="9999"]').waitFor();
    expect((await tileIndexes()).length).toBeLessThanOrEqual(5 * 8);
    // The thumbnails asked for are those of the tiles shown, by index, never by path.
    const asked = ui.requests.filter((r) => r.includes("/test-pictures/thumb/"));
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.length).toBeLessThan(200);
    for (const r of asked) expect(r).toMatch(/\/test-pictures\/thumb\/\d+\?size=(256|512)$/);
  });

  it("counts and filters by what was found; the slider hides boxes below it and photos left with none", async () => {
    await openReview(smallRun);
    const counts = async () =>
      Object.fromEntries(
        await page.$$eval(".review-filter", (buttons) =>
          buttons.map((b) => [(b as HTMLElement).dataset.filter, Number(b.querySelector(".review-count")!.textContent)]),
        ),
      );
    await page.locator(".review-tile").first().waitFor();
    expect(await counts()).toEqual({ all: 6, animals: 3, humans: 1, vehicles: 2, empty: 1, failed: 1 });
    expect(await tileIndexes()).toEqual([0, 1, 2, 3, 4, 5]);
    expect(await page.locator(".review-box").count()).toBe(6);

    await filterButton("Animals").click();
    expect(await tileIndexes()).toEqual([0, 1, 5]);
    await filterButton("Could not be read").click();
    expect(await tileIndexes()).toEqual([4]);
    await expect.poll(() => page.locator(".review-tile .review-unread").textContent()).toBe("Could not be read");

    await filterButton("All").click();
    await setConfidence(0.55);
    await expect.poll(() => page.locator(".review-confidence span").textContent()).toBe("Confidence ≥ 0.55");
    expect(await counts()).toEqual({ all: 5, animals: 1, humans: 1, vehicles: 1, empty: 1, failed: 1 });
    expect(await tileIndexes()).toEqual([0, 2, 3, 4, 5]);
    expect(await page.locator(".review-box").count()).toBe(3);
    // The slider does not go below the run's own threshold.
    expect(await page.locator(".review-confidence input").getAttribute("min")).toBe("0.1");
  });

  it("draws each box in its category's colour over a contrasting outline, named in a legend", async () => {
    await openReview(smallRun);
    const box = page.locator('.review-tile[data-index="0"] .review-box');
    await box.waitFor();
    const lines = (category: number) =>
      page.locator(`.review-tile .review-box[data-category="${category}"]`).first().evaluate((el) => {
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
      page.locator(`${root} .box-legend-item`).evaluateAll((items) =>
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
    const [boxRect, picRect] = await page.evaluate(() => {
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
    await screenshot(page, "review-grid");
    // The large view, which covers the grid's bar, has the legend too.
    await page.locator('.review-tile[data-index="0"]').click();
    expect(await legend(".review-viewer-bar")).toEqual(named);
  });

  it("says in the large view why a photo could not be read, with the library's words below", async () => {
    await openReview(smallRun);
    await filterButton("Could not be read").click();
    await page.locator('.review-tile[data-index="4"]').click();
    const viewer = page.getByRole("dialog", { name: "Large view" });
    await expect.poll(() => viewer.locator(".review-unread").textContent()).toBe("Could not be read: not a JPEG or PNG image");
    expect(await viewer.locator(".review-detail").textContent()).toBe("OpenCV's imdecode made no picture of the file's 20 bytes");
  });

  it("opens the large view with the path; arrow keys step through the filtered photos, Escape goes back", async () => {
    await openReview(smallRun);
    await filterButton("Animals").click();
    await page.locator('.review-tile[data-index="1"]').click();
    const viewer = page.getByRole("dialog", { name: "Large view" });
    await expect.poll(() => viewer.locator(".review-viewer-path").textContent()).toBe("cam1/IMG_00001.JPG");
    await expect.poll(() => viewer.locator(".review-viewer-count").textContent()).toBe("2 / 3");
    await expect.poll(() => viewer.locator("image").last().getAttribute("href")).toBe("/test-pictures/image/1");

    await page.keyboard.press("ArrowRight");
    await expect.poll(() => viewer.locator(".review-viewer-path").textContent()).toBe("cam2/IMG_00005.JPG");
    await page.keyboard.press("ArrowRight"); // the last one: stays
    await expect.poll(() => viewer.locator(".review-viewer-count").textContent()).toBe("3 / 3");
    expect(await viewer.locator(".review-box").count()).toBe(2);
    await page.waitForTimeout(200); // the large picture loads
    await screenshot(page, "review-large");

    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await expect.poll(() => viewer.locator(".review-viewer-path").textContent()).toBe("cam0/IMG_00000.JPG");
    await page.keyboard.press("Escape");
    await expect.poll(() => viewer.count()).toBe(0);
    expect(await tileIndexes()).toEqual([0, 1, 5]);
    await page.getByRole("button", { name: "Back" }).waitFor();
  });
});
