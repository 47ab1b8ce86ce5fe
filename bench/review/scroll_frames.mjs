// Frame times of the review screen while it scrolls through 100,000 records in Chromium (headless,
// the system's chromium through the page's playwright-core), with the page's fake host and test
// pictures. Run from ui/ after a build:
//   node ../bench/review/scroll_frames.mjs [--records 100000] [--frames 600] [--dist ../build/ui/dist]
import { resolve } from "node:path";
import { benchArgs, benchRecords, openReview, servePage } from "./bench_page.mjs";

const args = benchArgs();
const recordCount = Number(args.records ?? 100_000);
const frames = Number(args.frames ?? 600);
const dist = resolve(args.dist ?? "../build/ui/dist");
// "jpeg" (a real 256x192 JPEG, as the shell serves), "svg" (the page tests' pictures) or "none" (404).
const pictures = args.pictures ?? "jpeg";
const { server, base } = await servePage(dist, pictures, args.jpeg);
const { browser, page } = await openReview(base, benchRecords(recordCount));
await page.waitForTimeout(500);

// Scrolls the grid by `step` px every frame for `count` frames; the gaps between frames.
const measure = (step, count) =>
  page.evaluate(
    ([step, count]) =>
      new Promise((done) => {
        const grid = document.querySelector(".review-grid");
        const gaps = [];
        let last = performance.now();
        let maxTiles = 0;
        const frame = (now) => {
          gaps.push(now - last);
          last = now;
          maxTiles = Math.max(maxTiles, document.querySelectorAll(".review-tile").length);
          if (gaps.length > count) return done({ gaps: gaps.slice(1), maxTiles, top: grid.scrollTop });
          grid.scrollTop += step;
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    [step, count],
  );

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
console.log(`records ${recordCount}, ${frames} frames per speed, pictures ${pictures}, viewport 1000x700, Chromium ${await browser.version()}`);
console.log("px/frame | median ms | p95 ms | p99 ms | max ms | frames > 25 ms | tiles in DOM (max) | scrolled to px");
for (const step of [30, 150, 600]) {
  const { gaps, maxTiles, top } = await measure(step, frames);
  const s = [...gaps].sort((a, b) => a - b);
  const long = gaps.filter((g) => g > 25).length;
  console.log(
    `${String(step).padStart(8)} | ${pct(s, 50).toFixed(1).padStart(9)} | ${pct(s, 95).toFixed(1).padStart(6)} | ` +
      `${pct(s, 99).toFixed(1).padStart(6)} | ${s[s.length - 1].toFixed(1).padStart(6)} | ${String(long).padStart(14)} | ` +
      `${String(maxTiles).padStart(18)} | ${Math.round(top)}`,
  );
}
await browser.close();
server.close();
