// What the review screen's browser tests share: records in the host's wire form, reaching the
// review screen through a run, and talking to the fake host.
import type { Server } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, expect } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, openPage, serveDist, type PageUnderTest, type Session } from "./harness";

export type WireBox = [number, number, number, number, number, number];

export interface WireRecord {
  index: number;
  path: string;
  failed: boolean;
  width: number;
  height: number;
  counts: number[];
  boxes: WireBox[];
  error?: string;
  detail?: string;
}

/** A record whose boxes are [category, confidence]; each category a little larger than the one before. */
export function wireRecord(index: number, boxes: [number, number][], failed = false, path?: string): WireRecord {
  const counts = [0, 0, 0];
  for (const [category] of boxes) counts[category - 1]++;
  return {
    index,
    path: path ?? `cam${index % 3}/IMG_${String(index).padStart(5, "0")}.JPG`,
    failed,
    ...(failed ? { error: "not a JPEG or PNG image", detail: "OpenCV's imdecode made no picture of the file's 20 bytes" } : {}),
    width: failed ? 0 : 4000,
    height: failed ? 0 : 3000,
    counts,
    boxes: boxes.map(([category, confidence]) => {
      const out = 0.015 * (category - 1);
      return [category, confidence, 0.325 - out, 0.2 - out, 0.275 + 2 * out, 0.3 + 2 * out];
    }),
  };
}

/** A run of `count` records cycling through the situations the filters tell apart. */
export function bigRun(count: number) {
  const kinds: [number, number][][] = [[[1, 0.9]], [[1, 0.3]], [[2, 0.6], [3, 0.2]], [], [[3, 0.95], [1, 0.5]]];
  const records = [];
  for (let i = 0; i < count; i++) records.push(wireRecord(i, kinds[i % kinds.length], i % 97 === 96));
  return { confidenceThreshold: 0.1, records };
}

/** One of each: a sure animal, an unsure animal, a human with an unsure vehicle, empty, unreadable, vehicle and animal. */
export const smallRun = {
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

export function hostOf(page: Page) {
  const queue = (cmd: string, ok: boolean, value: unknown) =>
    page.evaluate(([c, o, v]) => window.__fakeHost.queue(c as string, o as boolean, v), [cmd, ok, value] as const);
  const emit = (name: string, payload: unknown) =>
    page.evaluate(([n, p]) => window.__fakeHost.emit(n as string, p), [name, payload] as const);
  const argsOf = (cmd: string) =>
    page.evaluate((c) => window.__fakeHost.callsOf(c).map((call) => call.args), cmd);
  const lastWindowSize = () =>
    page.evaluate(() => window.__fakeHost.windowSizes[window.__fakeHost.windowSizes.length - 1]);

  /** Runs /photos through to the export screen, whose run summary is `summary` when given. */
  async function reachExport(summary?: unknown) {
    await queue("shell:open_folder", true, "/photos");
    await page.getByRole("button", { name: "Select Folder" }).click();
    await page.waitForFunction(() => window.__fakeHost.callsOf("process").length > 0);
    if (summary) await queue("run_summary", true, summary);
    const done = { current: 12, total: 12, percent: 100, path: "", message: "Processing Complete", eta: null };
    await emit("progress", done);
    await page.getByRole("button", { name: "New Run" }).waitFor();
  }

  /** Runs a folder through to the export screen and opens the review on `run`, with `times` when given. */
  async function openReview(run: unknown, times?: (string | null)[]) {
    await reachExport();
    await queue("review_records", true, run);
    if (times) await queue("photo_details", true, { times });
    await page.getByRole("button", { name: "Review" }).click();
    // The window takes the size the screen asks for.
    await page.setViewportSize({ width: 1000, height: 680 });
    await page.locator(".review-grid").waitFor();
  }

  const tileIndexes = () =>
    page.$$eval(".review-tile", (tiles) => tiles.map((t) => Number((t as HTMLElement).dataset.index)));

  /** Each filter's count as its button shows it, by filter id. */
  const counts = async (attribute = "filter") =>
    Object.fromEntries(
      await page.$$eval(`.review-filter[data-${attribute}]`, (buttons, attr) =>
        buttons.map((b) => [(b as HTMLElement).getAttribute(`data-${attr}`), Number(b.querySelector(".review-count")!.textContent)]),
        attribute,
      ),
    );

  async function setConfidence(value: number) {
    await page.evaluate((v) => {
      const input = document.querySelector<HTMLInputElement>(".review-confidence input")!;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, String(v));
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }, value);
  }

  return { queue, emit, argsOf, lastWindowSize, reachExport, openReview, tileIndexes, counts, setConfidence };
}

/** The busy indicator's inline keyframes are refused by the strict policy the test server sets. */
const expectedErrors = [/^Applying inline style violates the following Content Security Policy/];

/**
 * One browser and page server for the file, a fresh page for each test, and what every test
 * ends with: no page error, no console error, nothing asked of another origin.
 */
export function pageForEachTest() {
  let server: Server;
  let url: string;
  let session: Session;
  const current: { ui: PageUnderTest; page: Page; host: ReturnType<typeof hostOf> } = {} as never;
  beforeAll(async () => {
    ({ server, url } = await serveDist());
    session = await launchBrowser();
  });
  afterAll(async () => {
    await session?.close();
    await new Promise((done) => (server ? server.close(done) : done(undefined)));
  });
  beforeEach(async () => {
    current.ui = await openPage(session.browser, url);
    current.page = current.ui.page;
    current.host = hostOf(current.page);
  });
  afterEach(async () => {
    const { ui } = current;
    expect(ui.errors).toEqual([]);
    expect(ui.console.filter((m) => m.type === "error" && !expectedErrors.some((e) => e.test(m.text)))).toEqual([]);
    const origin = new URL(url).origin;
    expect(ui.requests.filter((r) => !r.startsWith(`${origin}/`))).toEqual([]);
    await ui.context.close();
  });
  return current;
}
