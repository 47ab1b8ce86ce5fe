// What the review screen's Chromium benchmarks share: their arguments, a server of the built page
// with the run's pictures, and the browser opened on the review screen over a run of records.
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { extname, join, normalize, resolve } from "node:path";

const require = createRequire(join(process.cwd(), "package.json"));
const { chromium } = require("playwright-core");

/** `--name value` pairs of the command line. */
export function benchArgs() {
  return Object.fromEntries(
    process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.replace(/^--/, ""), all[i + 1]]]), []),
  );
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

// A small 4:3 picture per record, as the page tests' host serves them.
const svgPicture = (index, size) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${Math.round((size * 3) / 4)}" viewBox="0 0 400 300">` +
  `<rect width="400" height="300" fill="hsl(${(index * 47) % 360} 35% 28%)"/>` +
  `<rect x="130" y="60" width="110" height="90" rx="30" fill="#bbb"/></svg>`;

/**
 * Serves `dist` with the run's pictures: "jpeg" (a real 256x192 JPEG, as the shell serves),
 * "svg" (the page tests' pictures) or "none" (404). Gives the server and its base address.
 */
export async function servePage(dist, pictures = "jpeg", jpegFile = "../bench/review/thumb.jpg") {
  const jpeg = pictures === "jpeg" ? readFileSync(resolve(jpegFile)) : null;
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://localhost");
    const p = /^\/test-pictures\/(thumb|image)\/(\d+)$/.exec(url.pathname);
    if (p && pictures === "jpeg") {
      res.writeHead(200, { "Content-Type": "image/jpeg" });
      return res.end(jpeg);
    }
    if (p && pictures === "svg") {
      res.writeHead(200, { "Content-Type": "image/svg+xml" });
      return res.end(svgPicture(Number(p[2]), Number(url.searchParams.get("size") ?? 256)));
    }
    if (p) return res.writeHead(404).end();
    let file = join(dist, normalize(url.pathname));
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
    if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

/** `count` records of `cameras` cameras, cycling through the situations the filters tell apart. */
export function benchRecords(count, cameras = 7) {
  const kinds = [[[1, 0.9]], [[1, 0.3]], [[2, 0.6], [3, 0.2]], [], [[3, 0.95], [1, 0.5]]];
  return Array.from({ length: count }, (_, i) => ({
    index: i,
    path: `cam${i % cameras}/IMG_${String(i).padStart(6, "0")}.JPG`,
    failed: false,
    width: 4000,
    height: 3000,
    counts: [0, 0, 0],
    boxes: kinds[i % kinds.length].map(([c, conf]) => [c, conf, 0.3, 0.2, 0.3, 0.3]),
  }));
}

/**
 * Headless Debian chromium at 1000x700 on the page with its fake host, taken through a run to the
 * review screen over `records`; `answers` are further { cmd: value } the host gives once.
 */
export async function openReview(base, records, answers = {}) {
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
  await page.evaluate(
    ([run, more]) => {
      window.__fakeHost.queue("review_records", true, run);
      for (const [cmd, value] of Object.entries(more)) window.__fakeHost.queue(cmd, true, value);
    },
    [{ confidenceThreshold: 0.1, records }, answers],
  );
  await page.getByRole("button", { name: "Review" }).click();
  await page.locator(".review-tile").first().waitFor();
  return { browser, page };
}
