// Frame times of the review screen while it scrolls through 100,000 records in Chromium (headless,
// the system's chromium through the page's playwright-core), with the page's fake host and test
// pictures. Run from ui/ after a build:
//   node ../bench/review/scroll_frames.mjs [--records 100000] [--frames 600] [--dist ../build/ui/dist]
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { extname, join, normalize, resolve } from "node:path";

const require = createRequire(join(process.cwd(), "package.json"));
const { chromium } = require("playwright-core");

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.replace(/^--/, ""), all[i + 1]]]), []),
);
const recordCount = Number(args.records ?? 100_000);
const frames = Number(args.frames ?? 600);
const dist = resolve(args.dist ?? "../build/ui/dist");
// "jpeg" (a real 256x192 JPEG, as the shell serves), "svg" (the page tests' pictures) or "none" (404).
const pictures = args.pictures ?? "jpeg";
const jpeg = pictures === "jpeg" ? readFileSync(resolve(args.jpeg ?? "../bench/review/thumb.jpg")) : null;
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

// A small 4:3 picture per record, as the test host serves them.
const picture = (index, size) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${Math.round((size * 3) / 4)}" viewBox="0 0 400 300">` +
  `<rect width="400" height="300" fill="hsl(${(index * 47) % 360} 35% 28%)"/>` +
  `<rect x="130" y="60" width="110" height="90" rx="30" fill="#bbb"/></svg>`;

const server = createServer((req, res) => {
  const url = new URL(req.url, "http://localhost");
  const p = /^\/test-pictures\/(thumb|image)\/(\d+)$/.exec(url.pathname);
  if (p && pictures === "jpeg") {
    res.writeHead(200, { "Content-Type": "image/jpeg" });
    return res.end(jpeg);
  }
  if (p && pictures === "svg") {
    res.writeHead(200, { "Content-Type": "image/svg+xml" });
    return res.end(picture(Number(p[2]), Number(url.searchParams.get("size") ?? 256)));
  }
  if (p) return res.writeHead(404).end();
  let file = join(dist, normalize(url.pathname));
  if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
  if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const base = `http://127.0.0.1:${server.address().port}`;

const kinds = [[[1, 0.9]], [[1, 0.3]], [[2, 0.6], [3, 0.2]], [], [[3, 0.95], [1, 0.5]]];
const records = Array.from({ length: recordCount }, (_, i) => ({
  index: i,
  path: `cam${i % 7}/IMG_${String(i).padStart(6, "0")}.JPG`,
  failed: false,
  width: 4000,
  height: 3000,
  counts: [0, 0, 0],
  boxes: kinds[i % kinds.length].map(([c, conf]) => [c, conf, 0.3, 0.2, 0.3, 0.3]),
}));

const browser = await chromium.launch({
  executablePath: process.env.VELDARI_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--disable-gpu", "--no-first-run", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
const page = await (await browser.newContext({ viewport: { width: 1000, height: 700 } })).newPage();
await page.addInitScript({ path: resolve("tests/browser/fake-host.js") });
await page.goto(`${base}/index.html`);
await page.evaluate(() => window.__fakeHost.queue("shell:open_folder", true, "/photos"));
await page.getByRole("button", { name: "Select Folder" }).click();
await page.waitForFunction(() => window.__fakeHost.callsOf("process").length > 0);
await page.evaluate(() =>
  window.__fakeHost.emit("progress", { current: 1, total: 1, percent: 100, path: "", message: "Processing Complete", eta: null }),
);
await page.evaluate((run) => window.__fakeHost.queue("review_records", true, run), { confidenceThreshold: 0.1, records });
await page.getByRole("button", { name: "Review" }).click();
await page.locator(".review-tile").first().waitFor();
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
