// kelvoimg for browsers and Node: the library's fixed filters and derivative
// images, built for WebAssembly, on ImageData or { data, width, height }
// pictures of RGBA or RGB bytes. Row 0 of a picture is its top row; y counts
// from the bottom row, as in the kelvoimg tool, whose bytes the same picture
// gives here.
import createKelvoimgModule from './kelvoimg-module.js';

// What the library refused, with its report.
export class KelvoimgError extends Error {
  constructor(report) {
    super(report);
    this.name = 'KelvoimgError';
    this.report = report;
  }
}

// The names, in the tool's order, once init() has run.
export const filters = [];
export const derivatives = [];

// WebAssembly memory is capped at 2 GiB, where every address is a positive
// int in JavaScript. It holds the bands of a call only; a band that needs
// more fails with a KelvoimgError.
export const memoryLimit = 2 ** 31;

let wasm = null; // the module's exports once loaded
let loading = null;
const filterValues = new Map();
const derivValues = new Map();

const isNode = typeof process === 'object' && process.versions != null && process.versions.node != null;

// What init() instantiates: the bytes, module or Response given, or the
// file or URL given (in Node a path or file: URL is read, anything else
// fetched), by default kelvoimg.wasm beside this module.
async function wasmSource(given) {
  if (given instanceof ArrayBuffer || ArrayBuffer.isView(given) || given instanceof WebAssembly.Module ||
      (typeof Response !== 'undefined' && given instanceof Response)) {
    return given;
  }
  if (given !== undefined && typeof given !== 'string' && !(given instanceof URL)) {
    throw new TypeError('wasm: expected bytes, a WebAssembly.Module, a Response or a URL');
  }
  const url = given ?? new URL('./kelvoimg.wasm', import.meta.url);
  if (isNode) {
    const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(String(url))?.[1].toLowerCase();
    if (scheme === undefined || scheme === 'file') {
      // Bundlers for the browser leave Node's module alone.
      const { readFile } = await import(/* webpackIgnore: true */ /* @vite-ignore */ 'node:fs/promises');
      return readFile(scheme === undefined ? url : new URL(url));
    }
  }
  return fetch(url);
}

async function instantiate(source, imports) {
  if (source instanceof WebAssembly.Module) return WebAssembly.instantiate(source, imports);
  if (typeof Response !== 'undefined' && source instanceof Response) {
    if (!source.ok) throw new Error(`kelvoimg: cannot load ${source.url}: HTTP ${source.status}`);
    if (WebAssembly.instantiateStreaming &&
        (source.headers.get('content-type') || '').startsWith('application/wasm')) {
      return WebAssembly.instantiateStreaming(source, imports);
    }
    source = await source.arrayBuffer();
  }
  return WebAssembly.instantiate(source, imports);
}

async function load(options) {
  const source = await wasmSource(options.wasm);
  // The loader waits for instantiateWasm's callback and never hears of a
  // failure: that comes through this promise instead.
  let failed;
  const failure = new Promise((resolve, reject) => {
    failed = reject;
  });
  const ready = createKelvoimgModule({
    // The library's reports come through kelvoimg_web_report(); nothing prints.
    print() {},
    printErr() {},
    instantiateWasm(imports, done) {
      instantiate(source, imports).then((result) => done(result.instance ?? result), failed);
      return {};
    },
  });
  return Promise.race([ready, failure]);
}

// Loads the WebAssembly module; later calls return the same promise. In Node
// it reads kelvoimg.wasm beside this file; in a browser it fetches it from
// there, unless options.wasm gives its bytes (ArrayBuffer, typed array), a
// compiled WebAssembly.Module, a Response or a URL.
export function init(options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError('options: expected an object');
  }
  if (!loading) {
    loading = load(options).then((module) => {
      const heap = () => module.HEAPU8;
      const exports = {
        module,
        heap,
        picture: module._kelvoimg_web_picture,
        filter: module._kelvoimg_web_filter,
        deriv: module._kelvoimg_web_deriv,
        report: () => module.UTF8ToString(module._kelvoimg_web_report() >>> 0),
      };
      readNames(module, module._kelvoimg_web_filter_name, filters, filterValues);
      readNames(module, module._kelvoimg_web_deriv_name, derivatives, derivValues);
      wasm = exports;
    }, (error) => {
      loading = null;
      throw error;
    });
  }
  return loading;
}

function readNames(module, nameAt, list, values) {
  const value = module._malloc(4);
  for (let i = 0; ; ++i) {
    const name = nameAt(i, value) >>> 0;
    if (!name) break;
    list.push(module.UTF8ToString(name));
    values.set(list[list.length - 1], module.HEAP32[value >> 2]);
  }
  module._free(value);
}

function loaded() {
  if (!wasm) throw new Error('kelvoimg: call `await init()` before filter() or deriv()');
  return wasm;
}

// --- Arguments ---------------------------------------------------------------

const hasImageData = typeof ImageData === 'function';

function isBytes(data) {
  return data instanceof Uint8Array || data instanceof Uint8ClampedArray;
}

// { data, width, height, channels, imageData } of a picture argument.
function picture(value, what) {
  if (value === null || typeof value !== 'object') {
    throw new TypeError(`${what}: expected an ImageData or { data, width, height }`);
  }
  const { data, width, height } = value;
  if (!isBytes(data)) {
    throw new TypeError(`${what}: data must be a Uint8Array or Uint8ClampedArray`);
  }
  for (const [name, n] of [['width', width], ['height', height]]) {
    if (typeof n !== 'number') throw new TypeError(`${what}: ${name} must be a number`);
    if (!Number.isInteger(n) || n < 0 || n > 2147483647) {
      throw new RangeError(`${what}: ${name} must be a whole number from 0, got ${n}`);
    }
  }
  const imageData = hasImageData && value instanceof ImageData;
  const pixels = width * height;
  let channels;
  if (data.length === pixels * 4 && (pixels > 0 || imageData)) channels = 4;
  else if (data.length === pixels * 3) channels = 3;
  else {
    throw new RangeError(
      `${what}: data holds ${data.length} bytes; a ${width} x ${height} picture needs ` +
        `${pixels * 4} (RGBA) or ${pixels * 3} (RGB)`,
    );
  }
  // A plain byte view: copies between typed arrays of one kind are memcpy.
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data.buffer, data.byteOffset, data.length);
  return { data, bytes, width, height, channels, imageData };
}

function outPicture(out, image) {
  if (out === undefined) {
    if (image.imageData) {
      const target = new ImageData(image.width, image.height);
      return { target, bytes: new Uint8Array(target.data.buffer, target.data.byteOffset, target.data.length) };
    }
    const data = new image.data.constructor(image.data.length);
    const target = { data, width: image.width, height: image.height };
    return { target, bytes: new Uint8Array(data.buffer, data.byteOffset, data.length) };
  }
  const o = picture(out, 'out');
  if (o.width !== image.width || o.height !== image.height || o.channels !== image.channels) {
    const form = (p) => `${p.width} x ${p.height} ${p.channels === 4 ? 'RGBA' : 'RGB'}`;
    throw new RangeError(`out: expected a ${form(image)} picture, got ${form(o)}`);
  }
  return { target: out, bytes: o.bytes };
}

function integer(value, what) {
  if (typeof value !== 'number') {
    throw new TypeError(`${what}: expected a number, got ${typeof value}`);
  }
  if (!Number.isInteger(value) || value < -2147483648 || value > 2147483647) {
    throw new RangeError(`${what}: expected a whole number within 32 bits, got ${value}`);
  }
  return value;
}

function point(value, what) {
  if (!Array.isArray(value) || value.length !== 2) {
    throw new TypeError(`${what}: expected [x, y]`);
  }
  return [integer(value[0], `${what}[0]`), integer(value[1], `${what}[1]`)];
}

function optionsObject(options) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError('options: expected an object');
  }
  return options;
}

function named(values, name, what, list) {
  if (typeof name !== 'string') throw new TypeError(`${what}: expected a string, got ${typeof name}`);
  const value = values.get(name);
  if (value === undefined) {
    throw new RangeError(`${what}: unknown ${what === 'name' ? 'filter' : 'derivative kind'} ` +
      `'${name}' (one of ${list.join(', ')})`);
  }
  return value;
}

// --- Calls -------------------------------------------------------------------

function overlaps(a, b) {
  return a.buffer === b.buffer && a.byteOffset < b.byteOffset + b.length &&
    b.byteOffset < a.byteOffset + a.length;
}

// Runs call() on the picture into the result. The module asks for the rows
// of each band of the picture and gives back the band's result rows; each
// comes into WebAssembly memory once and goes out once, while the band is in
// the cache. A result that shares memory with the picture gets the result of
// a copy of the picture, as if the picture were read first.
function run(image, out, call) {
  const w = loaded();
  const result = outPicture(out, image);
  const { bytes } = result;
  if (image.width === 0 || image.height === 0) return result.target;
  const source = overlaps(image.bytes, bytes) ? image.bytes.slice() : image.bytes;
  const row = image.width * image.channels;
  // first .. first + count - 1 between the picture and memory at `at`,
  // rows `stride` bytes apart there (negative: bottom up).
  w.module.kelvoimgRowsIn = (first, count, at, stride) => {
    const heap = w.heap();
    if (stride === row) {
      heap.set(source.subarray(first * row, (first + count) * row), at);
      return;
    }
    for (let i = 0; i < count; ++i) {
      heap.set(source.subarray((first + i) * row, (first + i + 1) * row), at + i * stride);
    }
  };
  w.module.kelvoimgRowsOut = (first, count, at, stride) => {
    const heap = w.heap();
    if (stride === row) {
      bytes.set(heap.subarray(at, at + count * row), first * row);
      return;
    }
    for (let i = 0; i < count; ++i) {
      bytes.set(heap.subarray(at + i * stride, at + i * stride + row), (first + i) * row);
    }
  };
  w.picture(image.width, image.height, image.channels);
  if (call() !== 0) throw new KelvoimgError(w.report() || 'the call failed');
  return result.target;
}

// The fixed filter `name` (prewitt-v, prewitt-h, sobel-v, sobel-h, laplace3,
// laplace5, gauss3, gauss5, highpass3, highpass5, sharpen3) of the picture:
// a new picture of the same form, or `out` filled and returned.
export function filter(image, name, options = {}) {
  loaded();
  const { out } = optionsObject(options);
  const p = picture(image, 'image');
  const value = named(filterValues, name, 'name', filters);
  return run(p, out, () => wasm.filter(value));
}

// The derivative image `kind` (dx, dy, magsqr, mag, lap) of the picture, as
// `kelvoimg deriv KIND` makes it: step (a number, or [x, y]; default 1) is
// the grid step, scale (default 1) the factor applied before storing, start
// and end ([x, y], default [0, 0] and [width - 1, height - 1]) the corners,
// as --from and --to. Points off the grid are 0 (alpha is kept).
export function deriv(image, kind, options = {}) {
  loaded();
  const { step = 1, scale = 1, start, end, out } = optionsObject(options);
  const p = picture(image, 'image');
  const value = named(derivValues, kind, 'kind', derivatives);
  const [sx, sy] = typeof step === 'number' ? [integer(step, 'step'), step] : point(step, 'step');
  if (sx < 1 || sy < 1) throw new RangeError(`step: expected at least 1, got ${sx}, ${sy}`);
  if (typeof scale !== 'number') throw new TypeError(`scale: expected a number, got ${typeof scale}`);
  const [fx, fy] = start === undefined ? [0, 0] : point(start, 'start');
  const [tx, ty] = end === undefined ? [p.width - 1, p.height - 1] : point(end, 'end');
  return run(p, out, () => wasm.deriv(value, sx, sy, fx, fy, tx, ty, scale));
}
