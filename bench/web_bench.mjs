// The WebAssembly package in Node against the native library on one thread,
// in the same run: gauss3, sobel-v, laplace5 and deriv mag on a 4096 x 4096
// picture, the package's whole call (copies in and out included) into a
// preallocated out, RGB and RGBA, against the native call into a destination
// of that size (bench/web_native). Prints medians and their ratios to the
// native median; the package aims at 2.5x native at most.
//   scripts/build-web && scripts/test   (the package, build/bench/web_native)
//   node bench/web_bench.mjs [ROUNDS]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { init, filter, deriv } from '../web/index.js';
import { ppm, rgbPicture, withAlpha } from '../web/test/helpers.js';

const root = join(fileURLToPath(import.meta.url), '..', '..');
const native = process.env.KELVOIMG_WEB_NATIVE || join(root, 'build', 'bench', 'web_native');
const rounds = Number(process.argv[2] || 9);
const side = 4096;
const ops = [['gauss3', 'filter'], ['sobel-v', 'filter'], ['laplace5', 'filter'], ['mag', 'deriv']];

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

function timeCalls(call) {
  call(); // the first call grows the memory
  const ms = [];
  for (let r = 0; r < rounds; ++r) {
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
  console.log(`${side} x ${side}, median of ${rounds} calls; ratio = package / native`);
  console.log('operation   native ms   RGB ms  ratio   RGBA ms  ratio');
  for (const [op, kind] of ops) {
    const lines = execFileSync(native, [file, String(rounds), op], { encoding: 'utf8' }).trim().split('\n');
    const nativeMs = Number(lines.pop().split(' ')[1]);
    const run = kind === 'filter' ? (p, out) => filter(p, op, { out }) : (p, out) => deriv(p, op, { out });
    const rgbMs = timeCalls(() => run(rgb, outRgb));
    const rgbaMs = timeCalls(() => run(rgba, outRgba));
    const name = kind === 'deriv' ? `deriv ${op}` : op;
    console.log(`${name.padEnd(11)} ${nativeMs.toFixed(1).padStart(9)} ${rgbMs.toFixed(1).padStart(8)} ` +
      `${(rgbMs / nativeMs).toFixed(2).padStart(6)} ${rgbaMs.toFixed(1).padStart(9)} ${(rgbaMs / nativeMs).toFixed(2).padStart(6)}`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
