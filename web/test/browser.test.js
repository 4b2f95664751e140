// The playground in headless Chromium: a PNG made by netpbm's pnmtopng,
// gauss3, sobel-v and deriv mag applied, and the result canvas compared with
// the native tool's bytes for the same picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, opaqueRgb, playground, serve } from './browser.js';
import { firstDifference, native, ppm, readPpm, rgbPicture, webDir } from './helpers.js';

let chromium, server, dir;
const picture = rgbPicture(61, 47, 9);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kelvoimg-browser-'));
  writeFileSync(join(dir, 'in.ppm'), ppm(picture));
  writeFileSync(join(dir, 'in.png'), execFileSync('pnmtopng', [join(dir, 'in.ppm')], { stdio: ['ignore', 'pipe', 'ignore'] }));
  chromium = await launch();
  server = await serve(webDir);
});

after(async () => {
  await chromium?.close();
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

test('the playground gives the tool\'s bytes for gauss3, sobel-v and deriv mag, and saves them', { timeout: 120_000 }, async () => {
  const { options, results, problems, saved } = await playground(chromium.browser,
    `${server.url}/playground/index.html`, join(dir, 'in.png'), ['gauss3', 'sobel-v', 'mag'], dir);
  assert.deepEqual(problems, []);
  assert.deepEqual(options, ['prewitt-v', 'prewitt-h', 'sobel-v', 'sobel-h', 'laplace3', 'laplace5',
    'gauss3', 'gauss5', 'highpass3', 'highpass5', 'sharpen3', 'dx', 'dy', 'magsqr', 'mag', 'lap']);
  for (const [op, command] of [['gauss3', 'filter'], ['sobel-v', 'filter'], ['mag', 'deriv']]) {
    const r = results[op];
    assert.deepEqual([r.width, r.height], [61, 47]);
    assert.match(r.status, new RegExp(`^${command === 'deriv' ? 'deriv ' : ''}${op} of 61 × 47: \\d+\\.\\d ms$`));
    assert.equal(firstDifference(opaqueRgb(r.data), native(picture, command, op).data), null, op);
  }
  // The saved PNG, read back by netpbm's pngtopnm.
  const back = readPpm(execFileSync('pngtopnm', [saved], { stdio: ['ignore', 'pipe', 'ignore'] }));
  assert.deepEqual([back.width, back.height], [61, 47]);
  assert.equal(firstDifference(back.data, native(picture, 'deriv', 'mag').data), null, 'saved');
});

// init() in a page, on what is not the module: each settles with a
// KelvoimgError, and the right module then loads.
test('init() in a page: a wrong URL, an HTML page, a truncated module, then the right one', { timeout: 120_000 }, async () => {
  const site = mkdtempSync(join(tmpdir(), 'kelvoimg-init-page-'));
  const local = await serve(site);
  try {
    for (const f of ['index.js', 'kelvoimg-module.js', 'kelvoimg.wasm']) copyFileSync(join(webDir, f), join(site, f));
    const module = readFileSync(join(webDir, 'kelvoimg.wasm'));
    writeFileSync(join(site, 'cut.wasm'), module.subarray(0, module.length >> 1));
    writeFileSync(join(site, 'page.html'), '<!doctype html><html><body></body></html>\n');
    const tab = await chromium.browser.newPage();
    await tab.goto(`${local.url}/page.html`);
    const said = await tab.evaluate(async () => {
      const { init, filter } = await import('/index.js');
      const out = [];
      for (const wasm of ['/missing.wasm', '/page.html', '/cut.wasm', 'http://127.0.0.1:1/x.wasm']) {
        await init({ wasm }).then(() => out.push('loaded'), (e) => out.push(`${e.name}: ${e.message}`));
      }
      await init();
      out.push(String(filter({ data: new Uint8Array(3).fill(9), width: 1, height: 1 }, 'gauss3').data));
      return out;
    });
    await tab.close();
    const fix = 'put kelvoimg.wasm from the package at that URL, served as application/wasm (a bundler that does ' +
      'not copy it, such as esbuild or Rollup, needs it copied beside the bundle), or give it as init({ wasm: URL or bytes })';
    const from = (path) => `KelvoimgError: kelvoimg: cannot load the WebAssembly module from ${path}`;
    assert.equal(said[0], `${from('/missing.wasm')}: HTTP 404; ${fix}`);
    assert.equal(said[1], `${from('/page.html')}: it is an HTML page (a server's page for a missing file?), ` +
      `not WebAssembly (it starts with 3c 21 64 6f); ${fix}`);
    assert.match(said[2], /: it does not compile \(.+\); a truncated or damaged kelvoimg.wasm\?; put kelvoimg.wasm/);
    assert.match(said[3], /^KelvoimgError: kelvoimg: cannot load the WebAssembly module from http:\/\/127.0.0.1:1\/x.wasm: the fetch failed/);
    assert.equal(said[4], '9,9,9');
  } finally {
    await local.close();
    rmSync(site, { recursive: true, force: true });
  }
});

// The playground on a slow link: the file input waits for the module, a
// picture dropped before it is ready is kept and computed once it is; a bad
// file clears the last result and says why; the display stretch changes the
// view only, Save keeps the exact bytes.
test('the playground on a slow link, with a bad file and the display stretch', { timeout: 120_000 }, async () => {
  const tab = await chromium.browser.newPage();
  const problems = [];
  tab.on('pageerror', (e) => problems.push(e.message));
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await tab.setRequestInterception(true);
  tab.on('request', (r) => {
    if (r.url().endsWith('/kelvoimg.wasm')) held.then(() => r.continue());
    else r.continue();
  });
  try {
    await tab.goto(`${server.url}/playground/index.html`);
    assert.equal(await tab.$eval('#file', (i) => i.disabled), true);
    const png = readFileSync(join(dir, 'in.png')).toString('base64');
    await tab.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'in.png', { type: 'image/png' }));
      document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, png);
    assert.equal(await tab.$eval('#status', (s) => s.textContent), 'in.png opens once the WebAssembly module is loaded…');
    release();
    await tab.waitForSelector('#result[data-state="done"][data-op="gauss3"]', { timeout: 30_000 });
    assert.equal(await tab.$eval('#file', (i) => i.disabled), false);
    const pixels = () => tab.$eval('#result', (c) =>
      Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data));
    assert.equal(firstDifference(opaqueRgb(Uint8Array.from(await pixels())), native(picture, 'filter', 'gauss3').data), null);
    assert.match(await tab.$eval('#timings', (t) => t.textContent), /^gauss3 of 61 × 47: \d+\.\d ms$/);

    // The display stretch: the view changes, marked; Save keeps the exact bytes.
    // Small values: deriv mag at scale 0.05.
    await tab.select('#op', 'mag');
    await tab.waitForSelector('#result[data-state="done"][data-op="mag"]');
    await tab.$eval('#scale', (i) => {
      i.value = '0.05';
      i.dispatchEvent(new Event('change'));
    });
    await tab.click('#stretch');
    assert.equal(await tab.$eval('#result', (c) => c.dataset.view), 'stretched');
    assert.match(await tab.$eval('#result-caption', (c) => c.textContent),
      /^Result: deriv mag, display stretch \(R \d+\.\.\d+, G \d+\.\.\d+, B \d+\.\.\d+ shown as 0\.\.255; Save keeps the exact values\)$/);
    const exact = native(picture, 'deriv', 'mag', ['--scale', '0.05']).data;
    assert.equal(firstDifference(opaqueRgb(Uint8Array.from(await tab.evaluate(() => {
      document.getElementById('stretch').click();
      const c = document.getElementById('result');
      const data = Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
      document.getElementById('stretch').click();
      return data;
    }))), exact), null, 'the exact view');
    assert.notEqual(firstDifference(opaqueRgb(Uint8Array.from(await pixels())), exact), null);
    const saves = mkdtempSync(join(dir, 'saves-'));
    const cdp = await tab.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: saves });
    await tab.click('#save');
    const saved = join(saves, 'in-mag.png');
    for (let i = 0; i < 200 && !existsSync(saved); ++i) await new Promise((r) => setTimeout(r, 50));
    const back = readPpm(execFileSync('pngtopnm', [saved], { stdio: ['ignore', 'pipe', 'ignore'] }));
    assert.equal(firstDifference(back.data, exact), null, 'saved');

    // A portrait picture fits the window, beside the original.
    const tall = rgbPicture(120, 2400, 4);
    writeFileSync(join(dir, 'tall.ppm'), ppm(tall));
    writeFileSync(join(dir, 'tall.png'), execFileSync('pnmtopng', [join(dir, 'tall.ppm')], { stdio: ['ignore', 'pipe', 'ignore'] }));
    await tab.setViewport({ width: 1000, height: 700 });
    await (await tab.$('#file')).uploadFile(join(dir, 'tall.png'));
    await tab.waitForSelector('#result[data-state="done"][data-op="mag"]');
    const boxes = await tab.evaluate(() => ['original', 'result'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [r.width, r.height, r.bottom + window.scrollY];
    }));
    for (const [w, h, bottom] of boxes) {
      assert.ok(bottom <= 700 && w <= 500, `${w} x ${h} to y = ${bottom} in a 1000 x 700 window`);
      assert.ok(Math.abs(w / h - 120 / 2400) < 0.01, `${w} x ${h}: the picture's proportions`);
    }

    // A bad file: the old picture and result go, and #result says why.
    writeFileSync(join(dir, 'bad.png'), 'this is no picture\n');
    await (await tab.$('#file')).uploadFile(join(dir, 'bad.png'));
    await tab.waitForSelector('#result[data-state="error"]', { timeout: 30_000 });
    assert.match(await tab.$eval('#result', (c) => c.dataset.error), /^cannot open bad\.png: .+/);
    assert.match(await tab.$eval('#status', (s) => s.textContent), /^cannot open bad\.png: /);
    assert.deepEqual(await tab.evaluate(() => [document.getElementById('original').width,
      document.getElementById('result').width, document.getElementById('save').disabled]), [0, 0, true]);
    assert.deepEqual(problems, []);
  } finally {
    await tab.close();
  }
});
