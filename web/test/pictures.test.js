// Pictures in WebAssembly memory (allocate), channels given, detached
// buffers and the alpha rule, against the native tool and the package's
// own calls on plain pictures.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { KelvoimgError, WasmPicture, allocate, deriv, filter, init, memoryLimit } from '../index.js';
import { firstDifference, native, rgbPicture, withAlpha } from './helpers.js';

before(() => init());

function assertBytes(got, want, what) {
  const d = firstDifference(got, want);
  assert.equal(d, null, `${what}: ${JSON.stringify(d)}`);
}

// A picture in WebAssembly memory holding the bytes of a plain one.
function inMemory(p, channels) {
  const w = allocate(p.width, p.height, { channels });
  w.data.set(p.data);
  return w;
}

// Each channel of RGBA bytes as a plane of its own.
function plane(rgba, c) {
  const out = new Uint8Array(rgba.length / 4);
  for (let i = 0; i < out.length; ++i) out[i] = rgba[i * 4 + c];
  return out;
}

const calls = [
  ['gauss3', (p, o) => filter(p, 'gauss3', o), 'filter', 'gauss3', []],
  ['laplace5', (p, o) => filter(p, 'laplace5', o), 'filter', 'laplace5', []],
  ['deriv mag', (p, o) => deriv(p, 'mag', { scale: 0.7, ...o }), 'deriv', 'mag', ['--scale', '0.7']],
  ['deriv dx', (p, o) => deriv(p, 'dx', { step: [2, 3], start: [1, 1], ...o }), 'deriv', 'dx',
    ['--step', '2,3', '--from', '1,1']],
];

describe('pictures in WebAssembly memory', () => {
  const rgb = rgbPicture(45, 31, 7);
  const rgba = withAlpha(rgb);

  test('allocate gives a zeroed picture of the size and channels asked', () => {
    const a = allocate(5, 3);
    const b = allocate(5, 3, { channels: 3 });
    try {
      assert.ok(a instanceof WasmPicture);
      assert.deepEqual([a.width, a.height, a.channels, a.data.length], [5, 3, 4, 60]);
      assert.deepEqual([b.channels, b.data.length], [3, 45]);
      assert.ok(a.data instanceof Uint8Array);
      assert.ok(a.data.every((v) => v === 0));
      assert.equal(a.released, false);
    } finally {
      a.release();
      b.release();
    }
    assert.equal(a.released, true);
    assert.throws(() => a.data, { name: 'TypeError', message: 'picture: released' });
    assert.throws(() => filter(a, 'gauss3'), { name: 'TypeError', message: 'image: the picture was released' });
    a.release(); // twice does no harm
  });

  test('allocate refuses wrong sizes and channels, and what does not fit', () => {
    assert.throws(() => allocate(-1, 2), { name: 'RangeError', message: 'width must be a whole number from 0, got -1' });
    assert.throws(() => allocate(2, '2'), { name: 'TypeError', message: 'height must be a number' });
    assert.throws(() => allocate(2, 2, { channels: 2 }), { name: 'RangeError', message: 'options: channels must be 3 or 4, got 2' });
    assert.throws(() => allocate(40000, 40000), (e) => {
      assert.ok(e instanceof KelvoimgError);
      assert.equal(e.message, 'out of memory: a 40000 x 40000 RGBA picture needs 6400000000 bytes of ' +
        `WebAssembly memory, more than it can grow to (${memoryLimit} bytes in all)`);
      return true;
    });
    // Near the limit: the memory cannot grow that far beside what it holds.
    assert.throws(() => allocate(23170, 23170, { channels: 4 }), KelvoimgError);
    const p = allocate(3, 3);
    p.release();
  });

  for (const [what, call, command, name, options] of calls) {
    test(`${what}: in memory, from and to JavaScript, all as the tool`, () => {
      const want = native(rgb, command, name, options).data;
      for (const [form, p, channels] of [['RGB', rgb, 3], ['RGBA', rgba, 4]]) {
        const check = (got) => {
          if (channels === 3) assertBytes(got, want, `${what} ${form}`);
          else {
            const colours = new Uint8Array(got.length / 4 * 3);
            for (let i = 0, j = 0; i < got.length; i += 4, j += 3) colours.set(got.subarray(i, i + 3), j);
            assertBytes(colours, want, `${what} ${form}`);
            assertBytes(plane(got, 3), plane(p.data, 3), `${what} ${form} alpha`);
          }
        };
        const src = inMemory(p, channels);
        const out = allocate(p.width, p.height, { channels });
        try {
          // Memory to memory, with no copy.
          assert.equal(call(src, { out }), out);
          check(out.data);
          // A new picture in memory.
          const made = call(src, {});
          assert.ok(made instanceof WasmPicture);
          check(made.data);
          made.release();
          // JavaScript to memory, memory to JavaScript.
          out.data.fill(1);
          call(p, { out });
          check(out.data);
          const js = { data: new Uint8Array(p.data.length), width: p.width, height: p.height };
          call(src, { out: js });
          check(js.data);
          // In place.
          call(src, { out: src });
          check(src.data);
        } finally {
          src.release();
          out.release();
        }
      }
    });
  }

  test('views stay valid when the memory grows', () => {
    const p = inMemory(rgb, 3);
    const before = p.data;
    const huge = allocate(6000, 6000, { channels: 4 }); // 144 MB: the memory grows
    try {
      assert.equal(before.length, 0, 'an old view of grown memory is empty');
      assertBytes(p.data, rgb.data, 'after growth');
      const out = filter(p, 'sobel-v');
      assertBytes(out.data, native(rgb, 'filter', 'sobel-v').data, 'sobel-v after growth');
      out.release();
      huge.data.fill(9, 0, 100);
      assert.equal(huge.data[99], 9);
    } finally {
      huge.release();
      p.release();
    }
  });

  test('plain pictures whose bytes lie in WebAssembly memory are read and written there', () => {
    const src = inMemory(rgb, 3), dst = allocate(rgb.width, rgb.height, { channels: 3 });
    try {
      const view = (p) => ({ data: p.data, width: p.width, height: p.height });
      const out = view(dst);
      assert.equal(filter(view(src), 'laplace5', { out }), out);
      assertBytes(dst.data, native(rgb, 'filter', 'laplace5').data, 'views');
      const made = deriv(view(src), 'dy');
      assert.ok(!(made instanceof WasmPicture) && made.data.buffer !== src.data.buffer, 'a plain picture out');
      assertBytes(made.data, native(rgb, 'deriv', 'dy').data, 'a view in, a new picture out');
    } finally {
      src.release();
      dst.release();
    }
  });

  test('out of another size or channels is refused', () => {
    const p = allocate(5, 4, { channels: 3 });
    const q = allocate(5, 4, { channels: 4 });
    try {
      assert.throws(() => filter(p, 'gauss3', { out: q }),
        { name: 'RangeError', message: 'out: expected a 5 x 4 RGB picture, got 5 x 4 RGBA' });
      assert.throws(() => filter(rgbPicture(4, 5), 'gauss3', { out: p }),
        { name: 'RangeError', message: 'out: expected a 4 x 5 RGB picture, got 5 x 4 RGB' });
    } finally {
      p.release();
      q.release();
    }
  });
});

describe('channels of plain pictures', () => {
  test('when given, the length must match', () => {
    // 48 bytes: a 4 x 3 RGBA picture, or a 4 x 4 RGB one.
    const data = withAlpha(rgbPicture(4, 3)).data;
    assert.throws(() => filter({ data, width: 4, height: 4, channels: 4 }, 'gauss3'),
      { name: 'RangeError', message: 'image: data holds 48 bytes; a 4 x 4 RGBA picture needs 64' });
    assert.throws(() => filter({ data, width: 4, height: 3, channels: 3 }, 'gauss3'),
      { name: 'RangeError', message: 'image: data holds 48 bytes; a 4 x 3 RGB picture needs 36' });
    assert.throws(() => filter({ data, width: 4, height: 3, channels: 5 }, 'gauss3'),
      { name: 'RangeError', message: 'image: channels must be 3 or 4, got 5' });
    assert.throws(() => filter({ data, width: 4, height: 3, channels: '4' }, 'gauss3'),
      { name: 'TypeError', message: 'image: channels must be 3 or 4, got string' });
    const r = filter({ data, width: 4, height: 3, channels: 4 }, 'gauss3');
    assert.equal(r.channels, 4);
    assertBytes(r.data, filter({ data, width: 4, height: 3 }, 'gauss3').data, 'channels 4');
    // An empty RGBA picture, which no length tells from RGB.
    const empty = filter({ data: new Uint8Array(0), width: 0, height: 3, channels: 4 }, 'gauss3');
    assert.equal(empty.channels, 4);
  });

  test('a detached buffer is named', () => {
    const p = rgbPicture(6, 5);
    structuredClone(p.data.buffer, { transfer: [p.data.buffer] });
    assert.throws(() => filter(p, 'gauss3'), {
      name: 'TypeError',
      message: "image: data's buffer is detached (transferred, to a worker say); pass a picture whose bytes are still here",
    });
    const out = rgbPicture(6, 5);
    structuredClone(out.data.buffer, { transfer: [out.data.buffer] });
    assert.throws(() => filter(rgbPicture(6, 5), 'gauss3', { out }), { name: 'TypeError', message: /^out: data's buffer is detached/ });
  });
});

describe('the alpha rule', () => {
  const rgb = rgbPicture(40, 27, 12);
  const rgba = withAlpha(rgb, 5);
  // The grey picture whose three channels all equal the alpha.
  const alphaGrey = { data: new Uint8Array(rgb.data.length), width: rgb.width, height: rgb.height };
  for (let i = 0; i < rgb.width * rgb.height; ++i) alphaGrey.data.fill(rgba.data[i * 4 + 3], i * 3, i * 3 + 3);

  for (const [what, call, command, name, options] of calls) {
    test(`${what}: filter gives the alpha plane its own operation, copy keeps it`, () => {
      const want = native(alphaGrey, command, name, options).data;
      const wantAlpha = new Uint8Array(want.length / 3);
      for (let i = 0; i < wantAlpha.length; ++i) wantAlpha[i] = want[i * 3];
      const colours = call(rgba, {}).data;
      for (const make of [(p) => p, (p) => inMemory(p, 4)]) {
        const src = make(rgba);
        const filtered = call(src, { alpha: 'filter' });
        assertBytes(plane(filtered.data, 3), wantAlpha, `${what} alpha filtered`);
        for (const c of [0, 1, 2]) assertBytes(plane(filtered.data, c), plane(colours, c), `${what} colour ${c}`);
        assertBytes(plane(call(src, { alpha: 'copy' }).data, 3), plane(rgba.data, 3), `${what} alpha copied`);
        // In place, and into a result in memory.
        const out = allocate(rgba.width, rgba.height, { channels: 4 });
        call(src, { alpha: 'filter', out });
        assertBytes(out.data, filtered.data, `${what} into memory`);
        out.release();
        const copy = src instanceof WasmPicture ? src : { ...src, data: src.data.slice() };
        call(copy, { alpha: 'filter', out: copy });
        assertBytes(copy.data, filtered.data, `${what} in place`);
        if (src instanceof WasmPicture) src.release();
      }
      // RGB pictures have no alpha: the rule changes nothing.
      assertBytes(call(rgb, { alpha: 'filter' }).data, call(rgb, {}).data, `${what} RGB`);
    });
  }

  test('a wrong rule is refused', () => {
    assert.throws(() => filter(rgba, 'gauss3', { alpha: 'keep' }),
      { name: 'RangeError', message: "alpha: expected 'copy' or 'filter', got 'keep'" });
    assert.throws(() => deriv(rgba, 'dx', { alpha: true }),
      { name: 'TypeError', message: "alpha: expected 'copy' or 'filter', got boolean" });
  });
});
