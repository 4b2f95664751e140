// The WebAssembly package against the native library on one thread, in the
// same run: gauss3, sobel-v, laplace5 and deriv mag on a 4096 x 4096
// picture into a preallocated out, for pictures in WebAssembly memory
// (allocate(): computed in place, no copy) and pictures in JavaScript's
// memory (copied in and out band by band), RGB and RGBA, against the native
// call into a destination of that size (bench/web_native, the host's fastest
// path, AVX-512 where present) and the native SSE2 path (web_native_paths
// --path sse2, what WebAssembly's 128-bit vectors run). Prints medians and
// their ratios to native; the package aims at 2.5x native at most in
// WebAssembly memory and 3.5x from JavaScript's. For scale, one copy of the
// RGB picture between typed arrays in the same run. With --chromium, the
// same calls in headless Chromium too (puppeteer-core from web/test).
//   scripts/build-web --test   (the package, the native tool, puppeteer-core)
//   cmake --build build --target web_native web_native_paths
//   node bench/web_bench.mjs [--chromium] [ROUNDS]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { init, filter, deriv, allocate } from '../web/index.js';
import { ppm, rgbPicture, withAlpha } from '../web/test/helpers.js';

const root = join(fileURLToPath(import.meta.url), '..', '..');
const native = process.env.KELVOIMG_WEB_NATIVE || join(root, 'build', 'bench', 'web_native');
const nativePaths = process.env.KELVOIMG_WEB_NATIVE_PATHS || join(root, 'build', 'bench', 'web_native_paths');
const args = process.argv.slice(2);
const chromium = args.includes('--chromium');
const rounds = Number(args.find((a) => /^\d+$/.test(a)) || 9);
const side = 4096;
const ops = [['gauss3', 'filter'], ['sobel-v', 'filter'], ['laplace5', 'filter'], ['mag', 'deriv']];
// The package's forms, in the order of the columns.
const forms = ['wasm RGB', 'wasm RGBA', 'JS RGB', 'JS RGBA'];

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

// The package's calls on each form, as [medians by form] by operation; runs
// in Node and, as its source, in a page.
async function timePackage(kelvoimg, rgbPicture, side, rounds, ops, makeRgba) {
  const { filter, deriv, allocate } = kelvoimg;
  const rgb = rgbPicture(side, side, 1);
  const rgba = makeRgba(rgb);
  const inMemory = (p, channels) => {
    const w = allocate(side, side, { channels });
    w.data.set(p.data);
    return w;
  };
  const pictures = [
    [inMemory(rgb, 3), allocate(side, side, { channels: 3 })],
    [inMemory(rgba, 4), allocate(side, side, { channels: 4 })],
    [rgb, { data: new Uint8Array(rgb.data.length), width: side, height: side }],
    [rgba, { data: new Uint8Array(rgba.data.length), width: side, height: side }],
  ];
  const result = {};
  for (const [op, kind] of ops) {
    const call = (p, out) => (kind === 'filter' ? filter(p, op, { out }) : deriv(p, op, { out }));
    result[op] = pictures.map(() => []);
    for (const [p, out] of pictures) call(p, out); // the first calls grow the memory
  }
  // Round by round, each operation on each form (the median of 3 calls), so
  // that a busy machine weighs on all of them alike.
  for (let r = 0; r < rounds; ++r) {
    for (const [op, kind] of ops) {
      const call = (p, out) => (kind === 'filter' ? filter(p, op, { out }) : deriv(p, op, { out }));
      pictures.forEach(([p, out], k) => {
        const ms = [];
        for (let i = 0; i < 3; ++i) {
          const t0 = performance.now();
          call(p, out);
          ms.push(performance.now() - t0);
        }
        result[op][k].push(ms.sort((a, b) => a - b)[1]);
      });
    }
  }
  for (const [p, out] of pictures.slice(0, 2)) {
    p.release();
    out.release();
  }
  const copy = [];
  for (let i = 0; i < 5; ++i) {
    const t0 = performance.now();
    pictures[2][1].data.set(rgb.data);
    copy.push(performance.now() - t0);
  }
  for (const op of Object.keys(result)) result[op] = result[op].map((ms) => ms.sort((a, b) => a - b)[ms.length >> 1]);
  return { result, copy: copy.sort((a, b) => a - b)[2] };
}

function rgbaOf(p) {
  const data = new Uint8Array(p.width * p.height * 4);
  for (let i = 0, j = 0; i < p.data.length; i += 3, j += 4) {
    data[j] = p.data[i];
    data[j + 1] = p.data[i + 1];
    data[j + 2] = p.data[i + 2];
    data[j + 3] = (i * 7) & 255;
  }
  return { data, width: p.width, height: p.height };
}

async function inChromium() {
  const { launch, serve } = await import('../web/test/browser.js');
  const browser = await launch();
  const server = await serve(root);
  try {
    const page = await browser.browser.newPage();
    await page.goto(`${server.url}/web/playground/index.html`);
    await page.waitForSelector('body[data-ready="true"]');
    return await page.evaluate(async (sources, side, rounds, ops) => {
      const kelvoimg = await import('/web/index.js');
      const [timePackage, rgbPicture, rgbaOf] = sources.map((s) => (0, eval)(`(${s})`));
      return timePackage(kelvoimg, rgbPicture, side, rounds, ops, rgbaOf);
    }, [timePackage.toString(), rgbPicture.toString(), rgbaOf.toString()], side, rounds, ops);
  } finally {
    await browser.close();
    await server.close();
  }
}

// The native medians by operation, each the median over the rounds of
// ROUNDS-long runs of the program.
function timeNative(program, pre) {
  const names = ops.map(([op]) => op);
  const by = Object.fromEntries(names.map((n) => [n, []]));
  for (let r = 0; r < rounds; ++r) {
    const lines = execFileSync(program, [...pre, file, '3', ...names], { encoding: 'utf8' }).trim().split('\n');
    for (const line of lines.slice(-names.length)) {
      const [n, ms] = line.split(' ');
      by[n].push(Number(ms));
    }
  }
  return Object.fromEntries(names.map((n) => [n, median(by[n])]));
}

await init();
const dir = mkdtempSync(join(tmpdir(), 'kelvoimg-web-bench-'));
const file = join(dir, 'in.ppm');
try {
  writeFileSync(file, ppm(rgbPicture(side, side, 1)));
  const best = timeNative(native, []);
  const sse2 = timeNative(nativePaths, ['--path', 'sse2']);
  const node = await timePackage({ filter, deriv, allocate }, rgbPicture, side, rounds, ops, rgbaOf);
  const browser = chromium ? await inChromium() : null;
  console.log(`${side} x ${side}, medians over ${rounds} rounds; ratio = package / native fastest path ` +
    '(/ native SSE2 in brackets)');
  const head = forms.map((f) => f.padStart(22)).join('');
  console.log(`${'operation'.padEnd(10)} ${'native'.padStart(7)} ${'SSE2'.padStart(7)}  Node:${head}` +
    (browser ? `  Chromium:${head}` : ''));
  const cells = (ms, op) => ms.map((m) => `${m.toFixed(1).padStart(7)} ${(m / best[op]).toFixed(2).padStart(5)}` +
    ` (${(m / sse2[op]).toFixed(2)})`.padEnd(8)).map((c) => c.padStart(22)).join('');
  for (const [op, kind] of ops) {
    const name = kind === 'deriv' ? `deriv ${op}` : op;
    console.log(`${name.padEnd(10)} ${best[op].toFixed(1).padStart(7)} ${sse2[op].toFixed(1).padStart(7)}       ` +
      `${cells(node.result[op], op)}` + (browser ? `           ${cells(browser.result[op], op)}` : ''));
  }
  console.log(`one copy of the RGB picture (TypedArray.set): Node ${node.copy.toFixed(1)} ms` +
    (browser ? `, Chromium ${browser.copy.toFixed(1)} ms` : '') + `; native gauss3 ${best.gauss3.toFixed(1)} ms`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
