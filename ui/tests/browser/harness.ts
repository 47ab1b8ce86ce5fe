// Starts Debian's chromium through playwright-core and serves the built page on localhost.
import { createServer, type Server } from "node:http";
import { accessSync, constants, existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { delimiter, dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, "../..");
export const distDir = resolve(process.env.VELDARI_UI_DIST ?? join(uiDir, "dist"));
export const artifactDir = resolve(process.env.VELDARI_UI_ARTIFACTS ?? join(uiDir, "test-results"));
const fakeHostPath = join(here, "fake-host.js");

const contentTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".txt": "text/plain; charset=utf-8",
  ".svg": "image/svg+xml",
};

function findOnPath(name: string): string {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // keep looking
    }
  }
  throw new Error(`${name} not found on PATH`);
}

/**
 * The review screen's pictures as the fake host serves them (the shell makes them from the run's
 * photos): a 4:3 SVG per record, its colour from the index, with a light patch where the test
 * records put their boxes. A thumbnail's long side is its `size`, the large view's 1024.
 */
function testPicture(kind: string, index: number, size: number): string {
  const w = kind === "thumb" ? size : 1024;
  const h = Math.round((w * 3) / 4);
  const hue = (index * 47) % 360;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 400 300">` +
    `<rect width="400" height="300" fill="hsl(${hue} 35% 28%)"/>` +
    `<rect x="130" y="60" width="110" height="90" rx="30" fill="hsl(${hue} 20% 75%)"/>` +
    `<text x="16" y="284" font-size="28" font-family="sans-serif" fill="#ddd">${index}</text></svg>`
  );
}

export function serveDist(): Promise<{ server: Server; url: string }> {
  if (!existsSync(join(distDir, "index.html"))) {
    throw new Error(`no built page in ${distDir}: run the build first`);
  }
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    const picture = /^\/test-pictures\/(thumb|image)\/(\d+)$/.exec(url.pathname);
    if (picture) {
      const size = Number(url.searchParams.get("size") ?? 256);
      res.writeHead(200, { "Content-Type": "image/svg+xml" });
      res.end(testPicture(picture[1], Number(picture[2]), size));
      return;
    }
    const relative = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(distDir, relative);
    if (!file.startsWith(distDir)) {
      res.writeHead(403).end();
      return;
    }
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
    if (!existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    // The shell allows only the page's own files; the same policy here catches anything remote.
    res.writeHead(200, {
      "Content-Type": contentTypes[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; style-src 'self'",
    });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => {
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      ok({ server, url: `http://127.0.0.1:${port}/index.html` });
    });
  });
}

export interface Session {
  browser: Browser;
  close(): Promise<void>;
}

// playwright-core gives every launch a fresh profile of its own in a temporary folder.
export async function launchBrowser(): Promise<Session> {
  const asRoot = process.getuid?.() === 0;
  const browser = await chromium.launch({
    executablePath: process.env.VELDARI_CHROMIUM ?? findOnPath("chromium"),
    headless: true,
    chromiumSandbox: !asRoot,
    timeout: 30_000,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...(asRoot ? ["--no-sandbox"] : []),
    ],
  });
  return {
    browser,
    async close() {
      await browser.close().catch(() => undefined);
    },
  };
}

export interface PageUnderTest {
  context: BrowserContext;
  page: Page;
  console: { type: string; text: string }[];
  dialogs: string[];
  errors: string[];
  /** Every address the page asked for. */
  requests: string[];
}

export async function openPage(browser: Browser, url: string): Promise<PageUnderTest> {
  const context = await browser.newContext({ viewport: { width: 500, height: 300 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  const result: PageUnderTest = { context, page, console: [], dialogs: [], errors: [], requests: [] };
  page.on("request", (request) => result.requests.push(request.url()));
  page.on("console", (msg) => result.console.push({ type: msg.type(), text: msg.text() }));
  page.on("pageerror", (err) => result.errors.push(err.message));
  page.on("dialog", (dialog) => {
    result.dialogs.push(dialog.message());
    void dialog.accept();
  });
  await page.addInitScript({ path: fakeHostPath });
  await page.goto(url);
  await page.waitForSelector(".app");
  return result;
}

/** Resizes the viewport to the size the page last asked for, then saves a screenshot. */
export async function screenshot(page: Page, name: string): Promise<string> {
  const size = await page.evaluate(() => {
    const sizes = window.__fakeHost.windowSizes;
    return sizes[sizes.length - 1] as { width: number; height: number } | undefined;
  });
  if (size) await page.setViewportSize(size);
  mkdirSync(artifactDir, { recursive: true });
  const file = join(artifactDir, `${name}.png`);
  await page.waitForTimeout(300); // let transitions finish
  await page.screenshot({ path: file });
  return file;
}
