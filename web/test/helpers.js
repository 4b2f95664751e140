// What the package's tests share: the project's folders, test pictures, and
// the native tool's output for the same picture.
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';

export const webDir = join(dirname(fileURLToPath(import.meta.url)), '..');
export const root = join(webDir, '..');

// The native tool: $KELVOIMG_TOOL, else the one scripts/test builds.
export const tool = process.env.KELVOIMG_TOOL || join(root, 'build', 'tools', 'kelvoimg', 'kelvoimg');
if (!existsSync(tool)) throw new Error(`${tool} is missing: run scripts/test (or set KELVOIMG_TOOL)`);

// A w x h RGB picture that tells pixels apart and has edges and smooth parts:
// gradients, a disc, a stripe and noise, all from a seed.
export function rgbPicture(w, h, seed = 1) {
  const data = new Uint8Array(w * h * 3);
  let s = seed >>> 0 || 1;
  const noise = () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) & 31;
  };
  for (let y = 0; y < h; ++y) {
    for (let x = 0; x < w; ++x) {
      const i = (y * w + x) * 3;
      const dx = x - w / 3, dy = y - h / 2;
      const disc = dx * dx + dy * dy < (Math.min(w, h) / 4) ** 2;
      data[i] = ((x * 255) / Math.max(1, w - 1) + noise()) & 255;
      data[i + 1] = disc ? 230 - noise() : (y * 7) & 255;
      data[i + 2] = (x + 2 * y) % 16 < 3 ? 255 : noise() * 2;
    }
  }
  return { data, width: w, height: h };
}

// The RGBA form of an RGB picture, with alpha bytes of their own.
export function withAlpha(p, seed = 3) {
  const n = p.width * p.height;
  const data = new Uint8Array(n * 4);
  for (let i = 0; i < n; ++i) {
    data.set(p.data.subarray(i * 3, i * 3 + 3), i * 4);
    data[i * 4 + 3] = (i * 53 + seed * 17) & 255;
  }
  return { data, width: p.width, height: p.height };
}

export function ppm(p) {
  const head = Buffer.from(`P6\n${p.width} ${p.height}\n255\n`);
  return Buffer.concat([head, Buffer.from(p.data.buffer, p.data.byteOffset, p.data.length)]);
}

export function readPpm(bytes) {
  const m = /^P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s/.exec(bytes.toString('latin1', 0, 512));
  if (!m) throw new Error('not a P6 file');
  const w = Number(m[1]), h = Number(m[2]);
  const data = new Uint8Array(bytes.subarray(m[0].length, m[0].length + w * h * 3));
  return { data, width: w, height: h };
}

// What `kelvoimg ARGS... IN OUT [OPTIONS]` writes for the RGB picture p.
export function native(p, command, name, options = []) {
  const dir = mkdtempSync(join(tmpdir(), 'kelvoimg-web-'));
  try {
    const input = join(dir, 'in.ppm'), output = join(dir, 'out.ppm');
    writeFileSync(input, ppm(p));
    execFileSync(tool, [command, name, input, output, ...options], { stdio: ['ignore', 'ignore', 'pipe'] });
    return readPpm(readFileSync(output));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The tool's options for the package's deriv options.
export function toolOptions({ step, scale, start, end } = {}) {
  const args = [];
  if (step !== undefined) args.push('--step', Array.isArray(step) ? step.join(',') : String(step));
  if (scale !== undefined) args.push('--scale', String(scale));
  if (start !== undefined) args.push('--from', start.join(','));
  if (end !== undefined) args.push('--to', end.join(','));
  return args;
}

// Index and values of the first differing byte, or null.
export function firstDifference(a, b) {
  if (a.length !== b.length) return { length: [a.length, b.length] };
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return { at: i, got: a[i], want: b[i] };
  return null;
}
