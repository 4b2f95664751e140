// The WebAssembly package in Node against the native library on one thread,
// in the same run: gauss3, sobel-v, laplace5 and deriv mag on a 4096 x 4096
// picture, the package's whole call (copies in and out included) into a
// preallocated out, RGB and RGBA, against the native call into a destination
// of that size (bench/web_native). Prints medians and their ratios to the
// native median; the package aims at 2.5x native at most. For scale, the
// time of one copy of the RGB picture between typed arrays, in the same run:
// every call makes two (into WebAssembly memory and out). With --chromium,
// the same calls in headless Chromium too (puppeteer-core from web/test).
//   scripts/build-web --test   (the package, the native tool, puppeteer-core)
//   cmake --build build --target web_native
//   node bench/web_bench.mjs [--chromium] [ROUNDS]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { init, filter, deriv } from '../web/index.js';
import { ppm, rgbPicture, withAlpha } from '../web/test/helpers.js';

const root = join(fileURLToPath(import.meta.url), '..', '..');
const native = process.env.KELVOIMG_WEB_NATIVE || join(root, 'build', 'bench', 'web_native');
const args = process.argv.slice(2);
const chromium = args.includes('--chromium');
const rounds = Number(args.find((a) => /^\d+$/.test(a)) || 9);
const side = 4096;
const ops = [['gauss3', 'filter'], ['sobel-v', 'filter'], ['laplace5', 'filter'], ['mag', 'deriv']];

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

// The package's calls in Chromium, on a page of a server over the project:
// medians of [RGB ms, RGBA ms] by operation.
async function inChromium() {
  const { launch, serve } = await import('../web/test/browser.js');
  const browser = await launch();
  const server = await serve(root);
  try {
    const page = await browser.browser.newPage();
    await page.goto(`${server.url}/web/playground/index.html`);
    await page.waitForSelector('body[data-ready="true"]');
    return await page.evaluate(async (source, side, rounds, ops) => {
      const { filter, deriv } = await import('/web/index.js');
      const rgbPicture = (0, eval)(`(${source})`);
      const rgb = rgbPicture(side, side, 1);
      const rgba = new ImageData(side, side);
      for (let i = 0, j = 0; i < rgb.data.length; i += 3, j += 4) {
        rgba.data.set(rgb.data.subarray(i, i + 3), j);
        rgba.data[j + 3] = 255;
      }
      const outs = [{ data: new Uint8Array(rgb.data.length), width: side, height: side }, new ImageData(side, side)];
      const result = {};
      for (const [op, kind] of ops) {
        result[op] = [rgb, rgba].map((p, k) => {
          const call = () => (kind === 'filter' ? filter(p, op, { out: outs[k] }) : deriv(p, op, { out: outs[k] }));
          call();
          const ms = [];
          for (let r = 0; r < rounds; ++r) {
            const t0 = performance.now();
            call();
            ms.push(performance.now() - t0);
          }
          return ms.sort((a, b) => a - b)[ms.length >> 1];
        });
      }
      return result;
    }, rgbPicture.toString(), side, rounds, ops);
  } finally {
    await browser.close();
    await server.close();
  }
}

// The median of 3 calls.
function timeCalls(call) {
  const ms = [];
  for (let r = 0; r < 3; ++r) {
    const t0 = performance.now();
    call();
    ms.push(performance.now() - t0);
  }
  return median(ms);
}

await init();
const rgb = rgbPicture(side, side, 1);
const rgba = withAlpha(rgb);
const outRgb = { data: new Uint8Array(rgb.data.length), width: side, height: side };
const outRgba = { data: new Uint8Array(rgba.data.length), width: side, height: side };
const dir = mkdtempSync(join(tmpdir(), 'kelvoimg-web-bench-'));
try {
  const file = join(dir, 'in.ppm');
  writeFileSync(file, ppm(rgb));
  console.log(`${side} x ${side}, median over ${rounds} rounds; ratio = package / native`);
  const browser = chromium ? await inChromium() : null;
  console.log(`operation   native ms   RGB ms  ratio   RGBA ms  ratio${browser ? '   in Chromium: RGB  ratio   RGBA  ratio' : ''}`);
  // Round by round, each operation natively, in RGB and in RGBA (each the
  // median of 3 calls), so that a busy machine weighs on all of them alike;
  // the figure is the median over the rounds.
  const runs = ops.map(([op, kind]) => ({
    op,
    name: kind === 'deriv' ? `deriv ${op}` : op,
    call: kind === 'filter' ? (p, out) => filter(p, op, { out }) : (p, out) => deriv(p, op, { out }),
    native: [], rgb: [], rgba: [],
  }));
  for (const r of runs) {
    r.call(rgb, outRgb);  // the first calls grow the memory
    r.call(rgba, outRgba);
  }
  for (let round = 0; round < rounds; ++round) {
    for (const r of runs) {
      const lines = execFileSync(native, [file, '3', r.op], { encoding: 'utf8' }).trim().split('\n');
      r.native.push(Number(lines.pop().split(' ')[1]));
      r.rgb.push(timeCalls(() => r.call(rgb, outRgb)));
      r.rgba.push(timeCalls(() => r.call(rgba, outRgba)));
    }
  }
  for (const r of runs) {
    const nativeMs = median(r.native);
    const cell = (ms) => `${ms.toFixed(1).padStart(8)} ${(ms / nativeMs).toFixed(2).padStart(6)}`;
    console.log(`${r.name.padEnd(11)} ${nativeMs.toFixed(1).padStart(9)} ${cell(median(r.rgb))} ${cell(median(r.rgba))}` +
      (browser ? `              ${cell(browser[r.op][0])} ${cell(browser[r.op][1])}` : ''));
  }
  const nativeGauss3 = median(runs[0].native);
  const copyMs = timeCalls(() => outRgb.data.set(rgb.data));
  console.log(`one copy of the RGB picture (TypedArray.set): ${copyMs.toFixed(1)} ms, ` +
    `${(copyMs / nativeGauss3).toFixed(2)}x native gauss3`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
