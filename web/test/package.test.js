// The package in Node against the native tool: every filter and derivative
// kind with its options, on RGB and RGBA pictures, odd sizes, out=, the
// errors, and a 4096 x 4096 picture.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import * as kelvoimg from '../index.js';
import { KelvoimgError, deriv, derivatives, filter, filters, init } from '../index.js';
import { firstDifference, native, rgbPicture, toolOptions, webDir, withAlpha } from './helpers.js';

before(() => init());

function assertBytes(got, want, what) {
  const d = firstDifference(got, want);
  assert.equal(d, null, `${what}: ${JSON.stringify(d)}`);
}

// The RGB bytes of an RGBA picture, and its alpha bytes.
function channels(rgba) {
  const n = rgba.length / 4;
  const rgb = new Uint8Array(n * 3), alpha = new Uint8Array(n);
  for (let i = 0; i < n; ++i) {
    rgb.set(rgba.subarray(i * 4, i * 4 + 3), i * 3);
    alpha[i] = rgba[i * 4 + 3];
  }
  return { rgb, alpha };
}

// The package's result for the RGB picture and its RGBA form both equal the
// tool's bytes; alpha comes through unchanged.
function expectTool(picture, run, command, name, options, what) {
  const want = native(picture, command, name, toolOptions(options)).data;
  const rgb = run(picture);
  assert.equal(rgb.width, picture.width);
  assert.equal(rgb.height, picture.height);
  assert.ok(rgb.data instanceof Uint8Array);
  assertBytes(rgb.data, want, `${what}, RGB`);
  const rgbaIn = withAlpha(picture);
  const rgba = run(rgbaIn);
  const { rgb: colours, alpha } = channels(rgba.data);
  assertBytes(colours, want, `${what}, RGBA`);
  assertBytes(alpha, channels(rgbaIn.data).alpha, `${what}, alpha`);
}

describe('against the native tool', () => {
  const picture = rgbPicture(37, 23, 5);

  test('loads once, names as the tool', async () => {
    const again = init();
    assert.equal(again, init());
    await again;
    assert.deepEqual(filters, ['prewitt-v', 'prewitt-h', 'sobel-v', 'sobel-h', 'laplace3', 'laplace5',
      'gauss3', 'gauss5', 'highpass3', 'highpass5', 'sharpen3']);
    assert.deepEqual(derivatives, ['dx', 'dy', 'magsqr', 'mag', 'lap']);
  });

  test('every filter', () => {
    for (const name of filters) {
      expectTool(picture, (p) => filter(p, name), 'filter', name, {}, name);
    }
  });

  // The defaults, a few steps, scales that take each kind's fast forms and
  // the exact ones (negative, fractional, large, NaN) and corners in and
  // beyond the picture.
  const derivCases = [
    {},
    { step: 2 },
    { step: [3, 2] },
    { scale: 0.5 },
    { scale: -1 },
    { scale: 2.75 },
    { scale: -0.3 },
    { scale: 40 },
    { scale: NaN },
    { start: [4, 3], end: [30, 17] },
    { step: [2, 3], scale: 1.5, start: [1, 2], end: [35, 20] },
    { start: [-5, -7], end: [100, 100], step: 4 },
    { step: 5, scale: 0.125 },
  ];
  for (const kind of ['dx', 'dy', 'magsqr', 'mag', 'lap']) {
    test(`deriv ${kind}`, () => {
      for (const options of derivCases) {
        expectTool(picture, (p) => deriv(p, kind, options), 'deriv', kind, options,
          `${kind} ${JSON.stringify(options)}`);
      }
    });
  }

  test('one row, one column, one pixel, two pixels', () => {
    for (const [w, h] of [[1, 1], [19, 1], [1, 17], [2, 1], [1, 2], [3, 3]]) {
      const p = rgbPicture(w, h, w * 31 + h);
      for (const name of ['gauss5', 'sobel-h', 'sharpen3']) {
        expectTool(p, (q) => filter(q, name), 'filter', name, {}, `${w}x${h} ${name}`);
      }
      for (const kind of ['dx', 'mag', 'lap']) {
        expectTool(p, (q) => deriv(q, kind, { scale: 0.7 }), 'deriv', kind, { scale: 0.7 },
          `${w}x${h} ${kind}`);
      }
    }
  });

  // Calls run on bands of rows; a narrow picture this tall has several, and
  // grids and corners that cross their edges.
  test('a tall picture, in bands', () => {
    const tall = rgbPicture(5, 60001, 8);
    for (const name of filters) expectTool(tall, (p) => filter(p, name), 'filter', name, {}, name);
    for (const kind of derivatives) {
      for (const options of [{}, { step: [2, 7], scale: 0.6, start: [1, 3], end: [3, 59000] }]) {
        expectTool(tall, (p) => deriv(p, kind, options), 'deriv', kind, options,
          `${kind} ${JSON.stringify(options)}`);
      }
    }
  });

  test('Uint8ClampedArray pictures give Uint8ClampedArray results', () => {
    const p = rgbPicture(9, 7);
    const clamped = { ...p, data: new Uint8ClampedArray(p.data) };
    const r = filter(clamped, 'gauss3');
    assert.ok(r.data instanceof Uint8ClampedArray);
    assertBytes(new Uint8Array(r.data.buffer), filter(p, 'gauss3').data, 'clamped');
  });

  test('a picture in part of a larger buffer', () => {
    const p = rgbPicture(11, 6);
    const big = new Uint8Array(p.data.length + 10);
    big.set(p.data, 5);
    const view = { data: big.subarray(5, 5 + p.data.length), width: 11, height: 6 };
    assertBytes(deriv(view, 'lap').data, deriv(p, 'lap').data, 'view');
    assert.deepEqual([...big.subarray(0, 5), ...big.subarray(big.length - 5)], new Array(10).fill(0));
  });
});

describe('out', () => {
  test('is filled and returned, for RGB and RGBA', () => {
    const p = rgbPicture(13, 9);
    for (const q of [p, withAlpha(p)]) {
      const out = { data: new Uint8Array(q.data.length).fill(7), width: 13, height: 9 };
      assert.equal(filter(q, 'sobel-v', { out }), out);
      assertBytes(out.data, filter(q, 'sobel-v').data, 'filter out');
      assert.equal(deriv(q, 'dy', { step: 2, out }), out);
      assertBytes(out.data, deriv(q, 'dy', { step: 2 }).data, 'deriv out');
    }
  });

  test('may be the picture itself', () => {
    const p = rgbPicture(21, 14);
    for (const q of [p, withAlpha(p)]) {
      const want = deriv(q, 'mag', { scale: 3 }).data;
      const copy = { ...q, data: q.data.slice() };
      assert.equal(deriv(copy, 'mag', { scale: 3, out: copy }), copy);
      assertBytes(copy.data, want, 'in place');
    }
  });

  test('of another size or form is refused', () => {
    const p = rgbPicture(5, 4);
    assert.throws(() => filter(p, 'gauss3', { out: rgbPicture(4, 5) }),
      { name: 'RangeError', message: 'out: expected a 5 x 4 RGB picture, got 4 x 5 RGB' });
    assert.throws(() => filter(p, 'gauss3', { out: withAlpha(p) }),
      { name: 'RangeError', message: 'out: expected a 5 x 4 RGB picture, got 5 x 4 RGBA' });
    assert.throws(() => filter(p, 'gauss3', { out: [] }),
      { name: 'TypeError', message: 'out: data must be a Uint8Array or Uint8ClampedArray' });
  });
});

describe('errors', () => {
  const p = rgbPicture(4, 3);
  const cases = [
    [() => filter(null, 'gauss3'), TypeError,
      'image: expected an ImageData, { data, width, height } or a picture from allocate()'],
    [() => filter({ data: [1, 2, 3], width: 1, height: 1 }, 'gauss3'), TypeError,
      'image: data must be a Uint8Array or Uint8ClampedArray'],
    [() => filter({ data: new Uint8Array(3), width: '1', height: 1 }, 'gauss3'), TypeError,
      'image: width must be a number'],
    [() => filter({ data: new Uint8Array(3), width: 1.5, height: 1 }, 'gauss3'), RangeError,
      'image: width must be a whole number from 0, got 1.5'],
    [() => filter({ data: new Uint8Array(10), width: 2, height: 2 }, 'gauss3'), RangeError,
      'image: data holds 10 bytes; a 2 x 2 picture needs 16 (RGBA) or 12 (RGB)'],
    [() => filter(p, 'blur'), RangeError,
      "name: unknown filter 'blur' (one of prewitt-v, prewitt-h, sobel-v, sobel-h, laplace3, " +
        'laplace5, gauss3, gauss5, highpass3, highpass5, sharpen3)'],
    [() => filter(p, 6), TypeError, 'name: expected a string, got number'],
    [() => filter(p, 'gauss3', null), TypeError, 'options: expected an object'],
    [() => deriv(p, 'dxx'), RangeError,
      "kind: unknown derivative kind 'dxx' (one of dx, dy, magsqr, mag, lap)"],
    [() => deriv(p, 'dx', { step: 0 }), RangeError, 'step: expected at least 1, got 0, 0'],
    [() => deriv(p, 'dx', { step: [1, -2] }), RangeError, 'step: expected at least 1, got 1, -2'],
    [() => deriv(p, 'dx', { step: 1.5 }), RangeError, 'step: expected a whole number within 32 bits, got 1.5'],
    [() => deriv(p, 'dx', { step: '2' }), TypeError, 'step: expected [x, y]'],
    [() => deriv(p, 'dx', { step: [1] }), TypeError, 'step: expected [x, y]'],
    [() => deriv(p, 'dx', { scale: '2' }), TypeError, 'scale: expected a number, got string'],
    [() => deriv(p, 'dx', { start: 3 }), TypeError, 'start: expected [x, y]'],
    [() => deriv(p, 'dx', { end: [1, 'a'] }), TypeError, 'end[1]: expected a number, got string'],
    [() => deriv(p, 'dx', { start: [2 ** 31, 0] }), RangeError,
      'start[0]: expected a whole number within 32 bits, got 2147483648'],
  ];
  test('wrong arguments throw TypeError or RangeError naming the argument', () => {
    for (const [call, type, message] of cases) assert.throws(call, { name: type.name, message });
  });

  test('an empty picture gives an empty result', () => {
    const r = filter({ data: new Uint8Array(0), width: 0, height: 5 }, 'gauss3');
    assert.deepEqual([r.width, r.height, r.data.length], [0, 5, 0]);
  });

  // The picture stays in JavaScript; WebAssembly memory holds bands of it.
  test('a picture larger than WebAssembly memory', () => {
    const p = rgbPicture(64, 4096, 2);
    const big = { data: new Uint8Array(20000 * 20000 * 3), width: 20000, height: 20000 };
    for (let i = 0; i < 4096; ++i) big.data.set(p.data.subarray(i * 192, (i + 1) * 192), i * 60000);
    const r = deriv(big, 'lap', { step: [1, 3] }).data;
    // The big picture's grid rows (y = 0 mod 3) are p's y = 2 mod 3 (p's
    // row i is the big one's, at y 19999 - i): its rows 1 .. 4094 in columns
    // 1 .. 62 have the same neighbours in both.
    const want = native(p, 'deriv', 'lap', ['--step', '1,3', '--from', '0,2']).data;
    let wrong = 0;
    for (let i = 1; i < 4095; ++i) {
      const got = r.subarray(i * 60000 + 3, i * 60000 + 189), w = want.subarray(i * 192 + 3, i * 192 + 189);
      if (firstDifference(got, w) !== null) ++wrong;
    }
    assert.equal(wrong, 0);
  });

  // 240 million pixels in a row: no band of one row and its neighbours fits
  // the library's storage limit.
  const wide = () => ({ data: new Uint8Array(240e6 * 3), width: 240e6, height: 1 });
  test('a picture too wide for the library fails with a KelvoimgError, and nothing prints', () => {
    const printed = [];
    const saved = [process.stdout.write, process.stderr.write, console.log, console.warn, console.error];
    process.stdout.write = process.stderr.write = (text) => printed.push(String(text));
    console.log = console.warn = console.error = (...a) => printed.push(a.join(' '));
    try {
      assert.throws(() => filter(wide(), 'gauss3'), (e) => {
        assert.ok(e instanceof KelvoimgError);
        assert.equal(e.name, 'KelvoimgError');
        assert.equal(e.message, 'the picture is too wide: a band of its rows passes the storage limit');
        assert.equal(e.report, e.message);
        return true;
      });
      deriv(p, 'mag', { scale: 0.3 });
      filter(withAlpha(p), 'gauss5');
      assert.throws(() => deriv(p, 'dx', { step: 0 }), RangeError);
    } finally {
      [process.stdout.write, process.stderr.write, console.log, console.warn, console.error] = saved;
    }
    assert.deepEqual(printed, []);
    // The module goes on working.
    assertBytes(filter(p, 'gauss3').data, native(p, 'filter', 'gauss3').data, 'after');
  });

  test('a call before init() says so', () => {
    const script = `
      import { filter } from ${JSON.stringify(join(webDir, 'index.js'))};
      try { filter({ data: new Uint8Array(3), width: 1, height: 1 }, 'gauss3'); }
      catch (e) { process.stdout.write(e.message); }`;
    const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' });
    assert.equal(run.stdout, 'kelvoimg: call `await init()` before filter(), deriv() or allocate()');
  });

  test('init takes a path to the module, and refuses what is none', () => {
    const script = `
      import { init, filter } from ${JSON.stringify(join(webDir, 'index.js'))};
      await init({ wasm: 5 }).catch((e) => process.stdout.write(e.name + ': ' + e.message + '; '));
      await init({ wasm: ${JSON.stringify(join(webDir, 'kelvoimg.wasm'))} });
      process.stdout.write(String(filter({ data: new Uint8Array(3).fill(9), width: 1, height: 1 }, 'gauss3').data));`;
    const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' });
    assert.equal(run.stderr, '');
    assert.equal(run.stdout, 'TypeError: wasm: expected bytes, a WebAssembly.Module, a Response or a URL; 9,9,9');
  });

  test('init takes the module bytes', () => {
    const script = `
      import { readFileSync } from 'node:fs';
      import { init, filter } from ${JSON.stringify(join(webDir, 'index.js'))};
      await init({ wasm: readFileSync(${JSON.stringify(join(webDir, 'kelvoimg.wasm'))}) });
      process.stdout.write(String(filter({ data: new Uint8Array(3).fill(9), width: 1, height: 1 }, 'gauss3').data));`;
    const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' });
    assert.equal(run.stderr, '');
    assert.equal(run.stdout, '9,9,9');
  });
});

test('a 4096 x 4096 picture', () => {
  const p = rgbPicture(4096, 4096, 11);
  const out = { data: new Uint8Array(p.data.length), width: 4096, height: 4096 };
  assertBytes(filter(p, 'gauss3', { out }).data, native(p, 'filter', 'gauss3').data, 'gauss3');
  assertBytes(deriv(p, 'mag', { out }).data, native(p, 'deriv', 'mag').data, 'mag');
  const rgba = withAlpha(p);
  const f = channels(filter(rgba, 'gauss5').data);
  assertBytes(f.rgb, native(p, 'filter', 'gauss5').data, 'gauss5 RGBA');
  assertBytes(f.alpha, channels(rgba.data).alpha, 'alpha');
  const r = deriv(rgba, 'lap', { scale: 0.5 });
  const { rgb, alpha } = channels(r.data);
  assertBytes(rgb, native(p, 'deriv', 'lap', ['--scale', '0.5']).data, 'lap RGBA');
  assertBytes(alpha, channels(rgba.data).alpha, 'alpha');
});

test('the package version is the project version', () => {
  const cmake = readFileSync(join(webDir, '..', 'CMakeLists.txt'), 'utf8');
  const version = /project\(kelvoimg VERSION ([0-9.]+)/.exec(cmake)[1];
  assert.equal(JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8')).version, version);
  assert.equal(typeof kelvoimg.memoryLimit, 'number');
  assert.equal(JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8')).license, 'MIT');
});
