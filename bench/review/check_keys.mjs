// Keystroke-to-screen time of checking in the review screen's large view over 100,000 records in
// Chromium (headless, the system's chromium through the page's playwright-core), with the page's
// fake host: Space (confirm the photo and go to the next), then E (mark empty) and Ctrl+Z (undo)
// for comparison. Each press is timed in the page from the key event to the first animation
// frame after it (the frame that shows the change) and to the task after that frame (it has been
// painted). Also the bytes each check hands to the host. Run from ui/ after a build:
//   node ../bench/review/check_keys.mjs [--records 100000] [--presses 300] [--dist ../build/ui/dist]
import { resolve } from "node:path";
import { benchArgs, benchRecords, openReview, servePage } from "./bench_page.mjs";

const args = benchArgs();
const recordCount = Number(args.records ?? 100_000);
const presses = Number(args.presses ?? 300);
const dist = resolve(args.dist ?? "../build/ui/dist");
const { server, base } = await servePage(dist);

// Seven cameras, a photo every 20 s in each, so that grouping by sequence has work to do.
const records = benchRecords(recordCount, 7);
const start = Date.UTC(2024, 4, 1, 6, 0, 0) / 1000;
const exif = (s) => new Date(s * 1000).toISOString().replace("T", " ").slice(0, 19).replaceAll("-", ":");
const times = records.map((_, i) => exif(start + Math.floor(i / 7) * 20));
const { browser, page } = await openReview(base, records, { photo_details: { times } });
const grouped = args.grouped !== "no";
if (grouped) await page.getByLabel("Group by sequence").check();
await page.locator(".review-tile").first().click();
await page.getByRole("dialog", { name: "Large view" }).waitFor();
await page.waitForTimeout(500);

// Times every key event from here on: to its first frame, and to the first task after that frame.
await page.evaluate(() => {
  window.__keyTimes = [];
  window.addEventListener(
    "keydown",
    (event) => {
      if (["Control", "Shift", "Alt", "Meta"].includes(event.key)) return;
      const t0 = performance.now();
      requestAnimationFrame(() => {
        const frame = performance.now();
        setTimeout(() => window.__keyTimes.push({ frame: frame - t0, painted: performance.now() - t0 }), 0);
      });
    },
    { capture: true },
  );
});

async function timed(key, count) {
  await page.evaluate(() => (window.__keyTimes = []));
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    await page.waitForFunction((n) => window.__keyTimes.length >= n, i + 1, { polling: "raf" });
  }
  return page.evaluate(() => window.__keyTimes);
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const row = (name, times) => {
  const f = times.map((t) => t.frame).sort((a, b) => a - b);
  const p = times.map((t) => t.painted).sort((a, b) => a - b);
  console.log(
    `${name.padEnd(24)} | ${String(times.length).padStart(7)} | ${pct(f, 50).toFixed(1).padStart(10)} | ${pct(f, 95).toFixed(1).padStart(7)} | ` +
      `${pct(p, 50).toFixed(1).padStart(12)} | ${pct(p, 95).toFixed(1).padStart(9)} | ${p[p.length - 1].toFixed(1).padStart(8)}`,
  );
};

console.log(
  `records ${recordCount}, grouped by sequence ${grouped ? "yes" : "no"}, viewport 1000x700, Chromium ${await browser.version()}`,
);
console.log("key                      | presses | frame p50 | frame p95 | painted p50 | painted p95 | max ms");
const before = await page.evaluate(() => document.querySelector(".review-viewer-path")?.textContent);
row("Space (confirm, next)", await timed("Space", presses));
const after = await page.evaluate(() => document.querySelector(".review-viewer-path")?.textContent);
// E and Ctrl+Z in turn on one photo: each press changes its check.
const alternate = async (count) => {
  const empty = [];
  const undo = [];
  for (let i = 0; i < count; i++) {
    empty.push(...(await timed("e", 1)));
    undo.push(...(await timed("Control+z", 1)));
  }
  return { empty, undo };
};
const { empty, undo } = await alternate(Math.min(presses, 100));
row("E (mark empty)", empty);
row("Ctrl+Z (undo)", undo);
row("ArrowRight (next only)", await timed("ArrowRight", Math.min(presses, 100)));
// Closing the large view after a check: the grid and its counts are worked out then.
const closing = [];
for (let i = 0; i < 20; i++) {
  await timed("Space", 1);
  closing.push(...(await timed("Escape", 1)));
  await timed("n", 1);
}
row("Esc after a check", closing);

// What went to the host: each check's share of the save calls' arguments, as JSON text.
const sent = await page.evaluate(() => {
  const calls = window.__fakeHost.callsOf("save_checks");
  const checks = calls.flatMap((c) => c.args.checks);
  const bytes = (v) => new TextEncoder().encode(JSON.stringify(v)).length;
  return { calls: calls.length, checks: checks.length, bytes: calls.reduce((n, c) => n + bytes(c.args), 0) };
});
console.log(`from ${before} to ${after} after the Space presses`);
console.log(
  `save_checks: ${sent.calls} calls for ${sent.checks} checks, ${(sent.bytes / Math.max(1, sent.checks)).toFixed(1)} bytes of arguments per check`,
);
await browser.close();
server.close();
