// A real browser for the tests: Debian's Chromium (or $CHROMIUM, or the
// first chromium on PATH) headless, driven by puppeteer-core, on pages from a
// static server on 127.0.0.1.
import { createServer } from 'node:http';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { basename, delimiter, extname, join, normalize, sep } from 'node:path';
import { tmpdir } from 'node:os';
import puppeteer from 'puppeteer-core';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.json': 'application/json',
};

// Serves the files under dir; resolves to { url, close }.
export function serve(dir) {
  const server = createServer((req, res) => {
    const path = normalize(join(dir, decodeURIComponent(new URL(req.url, 'http://x').pathname)));
    if (!path.startsWith(dir + sep) || !existsSync(path) || !statSync(path).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(path)] || 'application/octet-stream' });
    createReadStream(path).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        // Chromium keeps connections open for later pages: they end here.
        close: () => new Promise((done) => {
          server.close(done);
          server.closeAllConnections();
        }),
      });
    });
  });
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (dir && existsSync(join(dir, name))) return join(dir, name);
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

// A headless Chromium with a fresh profile; close() ends it and removes the
// profile.
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'kelvoimg-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  // Chromium will not start as root with its sandbox.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the playground at url, gives it the PNG file, applies each
// operation and returns the result canvas's RGBA bytes for each (with the
// status line). With saveTo, the last result is also saved with the page's
// button into that folder; `saved` is the file's path.
export async function playground(browser, url, png, ops, saveTo) {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30_000 });
  const options = await page.$$eval('#op option', (os) => os.map((o) => o.value));
  const input = await page.$('#file');
  await input.uploadFile(png);
  const results = {};
  for (const op of ops) {
    const current = await page.$eval('#op', (s) => s.value);
    if (current !== op) await page.select('#op', op);
    await page.waitForSelector(`#result[data-state="done"][data-op="${op}"]`, { timeout: 30_000 });
    results[op] = await page.$eval('#result', (canvas) => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      return { width: canvas.width, height: canvas.height, data: Array.from(data),
        status: document.getElementById('status').textContent };
    });
    results[op].data = Uint8Array.from(results[op].data);
  }
  let saved;
  if (saveTo) {
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: saveTo });
    await page.click('#save');
    saved = join(saveTo, `${basename(png).replace(/\.[^.]*$/, '')}-${ops[ops.length - 1]}.png`);
    for (let i = 0; i < 200 && !existsSync(saved); ++i) await new Promise((r) => setTimeout(r, 50));
  }
  await page.close();
  return { options, results, problems, saved };
}

// The RGB bytes of RGBA bytes whose alpha is all 255.
export function opaqueRgb(rgba) {
  const rgb = new Uint8Array((rgba.length / 4) * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    if (rgba[i + 3] !== 255) throw new Error(`pixel ${i / 4}: alpha ${rgba[i + 3]}`);
    rgb[j] = rgba[i];
    rgb[j + 1] = rgba[i + 1];
    rgb[j + 2] = rgba[i + 2];
  }
  return rgb;
}
