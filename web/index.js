// kelvoimg for browsers and Node: the library's fixed filters and derivative
// images, built for WebAssembly, on ImageData, { data, width, height }
// pictures of RGBA or RGB bytes, and pictures in WebAssembly memory
// (allocate()), which are computed in place. Row 0 of a picture is its top row; y counts
// from the bottom row, as in the kelvoimg tool, whose bytes the same picture
// gives here.
import createKelvoimgModule from './kelvoimg-module.js';

// What the library refused, a module that could not be loaded, or the
// module out of memory, with its report.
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
// int in JavaScript. It holds the pictures from allocate() and the bands of
// a call; what needs more fails with a KelvoimgError.
export const memoryLimit = 2 ** 31;

let wasm = null; // the module's exports once loaded
let loading = null;
const filterValues = new Map();
const derivValues = new Map();

const isNode = typeof process === 'object' && process.versions != null && process.versions.node != null;

// Node's file system, for a module given as a path or file: URL. The name is
// kept out of sight of bundlers for the browser, which would otherwise look
// for Node's module; they leave an import of a computed name alone.
const nodeFs = 'node:fs/promises';

const wasmFix = 'put kelvoimg.wasm from the package at that URL, served as application/wasm (a bundler ' +
  'that does not copy it, such as esbuild or Rollup, needs it copied beside the bundle), or give it as ' +
  'init({ wasm: URL or bytes })';

const fileFix = 'give the path of the package\'s kelvoimg.wasm as init({ wasm })';
const bytesFix = 'give the bytes of the package\'s kelvoimg.wasm';

function loadError(where, what, fix = wasmFix) {
  return new KelvoimgError(`kelvoimg: cannot load the WebAssembly module from ${where}: ${what}; ${fix}`);
}

// A WebAssembly module starts with "\0asm".
function isWasm(bytes) {
  return bytes.length >= 8 && bytes[0] === 0 && bytes[1] === 0x61 && bytes[2] === 0x73 && bytes[3] === 0x6d;
}

function describeStart(bytes) {
  if (bytes.length === 0) return 'it is empty';
  const head = Array.from(bytes.subarray(0, 4), (b) => b.toString(16).padStart(2, '0')).join(' ');
  const text = new TextDecoder().decode(bytes.subarray(0, 64)).trimStart().toLowerCase();
  if (text.startsWith('<!doctype html') || text.startsWith('<html')) {
    return `it is an HTML page (a server's page for a missing file?), not WebAssembly (it starts with ${head})`;
  }
  return `it is not WebAssembly (it starts with ${head}, not 00 61 73 6d)`;
}

// The compiled module of bytes, or a KelvoimgError that says what they are.
async function compile(bytes, where, fix = wasmFix) {
  if (!isWasm(bytes)) throw loadError(where, describeStart(bytes), fix);
  try {
    return await WebAssembly.compile(bytes);
  } catch (e) {
    throw loadError(where, `it does not compile (${e.message}); a truncated or damaged kelvoimg.wasm?`, fix);
  }
}

async function fromResponse(response, where) {
  if (!response.ok) throw loadError(where, `HTTP ${response.status}`);
  let bytes;
  try {
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch (e) {
    throw loadError(where, `reading it failed (${e.message})`);
  }
  return compile(bytes, where);
}

async function fromUrl(url) {
  const where = String(url);
  if (isNode) {
    const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(where)?.[1].toLowerCase();
    if (scheme === undefined || scheme === 'file') {
      let bytes;
      try {
        const { readFile } = await import(/* webpackIgnore: true */ /* @vite-ignore */ nodeFs);
        bytes = new Uint8Array(await readFile(scheme === undefined ? where : new URL(where)));
      } catch (e) {
        throw loadError(where, e.code === 'ENOENT' ? 'no such file' : e.message, fileFix);
      }
      return compile(bytes, where, fileFix);
    }
  }
  let response;
  try {
    response = await fetch(url);
  } catch (e) {
    throw loadError(where, `the fetch failed (${e.message})`);
  }
  return fromResponse(response, where);
}

// The compiled module that init() instantiates: the bytes, module or
// Response given, the file or URL given (in Node a path or file: URL is
// read, anything else fetched), by default kelvoimg.wasm beside this file.
async function compiled(given) {
  if (given instanceof WebAssembly.Module) return given;
  if (given instanceof ArrayBuffer) return compile(new Uint8Array(given), 'the bytes given', bytesFix);
  if (ArrayBuffer.isView(given)) {
    return compile(new Uint8Array(given.buffer, given.byteOffset, given.byteLength), 'the bytes given', bytesFix);
  }
  if (typeof Response !== 'undefined' && given instanceof Response) return fromResponse(given, given.url || 'the Response given');
  if (given !== undefined && typeof given !== 'string' && !(given instanceof URL)) {
    throw new TypeError('wasm: expected bytes, a WebAssembly.Module, a Response or a URL');
  }
  if (given !== undefined) return fromUrl(given);
  const beside = new URL('./kelvoimg.wasm', import.meta.url);
  try {
    return await fromUrl(beside);
  } catch (e) {
    // A development server that moved this file into a cache of its own
    // (Vite's node_modules/.vite/deps) has no kelvoimg.wasm there: the
    // package's own folder is node_modules/kelvoimg. (Made from the text of
    // the URL, so that bundlers take it for no file of the package.)
    const cache = /^(.*?\/)(?:node_modules\/)?\.vite\/deps(?:_[^/]*)?\/[^/]*$/.exec(beside.pathname);
    if (!cache) throw e;
    const own = new URL(`${cache[1]}node_modules/kelvoimg/kelvoimg.wasm`, beside.origin);
    return fromUrl(own).catch(() => {
      throw loadError(beside, `Vite's dependency cache holds no kelvoimg.wasm, nor does ${own.pathname}`,
        'add optimizeDeps: { exclude: [\'kelvoimg\'] } to vite.config.js');
    });
  }
}

const needed = ['_kelvoimg_web_picture', '_kelvoimg_web_filter', '_kelvoimg_web_deriv', '_kelvoimg_web_report',
  '_kelvoimg_web_filter_name', '_kelvoimg_web_deriv_name', '_malloc', '_free'];

async function load(options) {
  const compiledModule = await compiled(options.wasm);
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
    // The loader looks for nothing itself.
    locateFile: (path) => path,
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(compiledModule, imports).then((instance) => {
        try {
          done(instance);
        } catch (e) {
          failed(e);
        }
      }, (e) => failed(loadError('the module given', `it is not kelvoimg's module of this version (${e.message})`,
        'use the kelvoimg.wasm of the same package as index.js')));
      return {};
    },
  });
  const module = await Promise.race([ready, failure]).catch((e) => {
    throw e instanceof KelvoimgError ? e : loadError('the module given', e.message,
      'use the kelvoimg.wasm of the same package as index.js');
  });
  const missing = needed.filter((name) => typeof module[name] !== 'function');
  if (missing.length > 0) {
    throw loadError('the module given', `it lacks ${missing.join(', ')}`,
      'use the kelvoimg.wasm of the same package as index.js');
  }
  return module;
}

// Loads the WebAssembly module; later calls return the same promise. In Node
// it reads kelvoimg.wasm beside this file; in a browser it fetches it from
// there, unless options.wasm gives its bytes (ArrayBuffer, typed array), a
// compiled WebAssembly.Module, a Response or a URL. A failed load rejects
// with a KelvoimgError that says what went wrong and what to do, and the
// next init() tries again.
export function init(options = {}) {
  if (options === null || typeof options !== 'object') {
    return Promise.reject(new TypeError('options: expected an object'));
  }
  if (!loading) {
    loading = load(options).then((module) => {
      const names = { filters: [], derivatives: [] };
      const values = { filters: new Map(), derivatives: new Map() };
      readNames(module, module._kelvoimg_web_filter_name, names.filters, values.filters);
      readNames(module, module._kelvoimg_web_deriv_name, names.derivatives, values.derivatives);
      filters.push(...names.filters);
      derivatives.push(...names.derivatives);
      for (const [k, v] of values.filters) filterValues.set(k, v);
      for (const [k, v] of values.derivatives) derivValues.set(k, v);
      wasm = {
        module,
        heap: () => module.HEAPU8,
        picture: module._kelvoimg_web_picture,
        filter: module._kelvoimg_web_filter,
        deriv: module._kelvoimg_web_deriv,
        report: () => module.UTF8ToString(module._kelvoimg_web_report() >>> 0),
      };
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
  if (!wasm) throw new Error('kelvoimg: call `await init()` before filter(), deriv() or allocate()');
  return wasm;
}

// --- Pictures in WebAssembly memory -------------------------------------------

const formName = (channels) => (channels === 4 ? 'RGBA' : 'RGB');

// A picture whose bytes live in the module's memory: filter() and deriv()
// read and write it in place, with no copy. `data` is a view of its bytes,
// made again whenever the memory has grown (a view of the old memory would
// be empty): take it again after each call rather than keeping it.
let addressOf;

export class WasmPicture {
  #address;
  #view = null;

  static {
    addressOf = (p) => p.#address;
  }

  constructor(address, width, height, channels) {
    this.#address = address;
    this.width = width;
    this.height = height;
    this.channels = channels;
    Object.freeze(this);
  }

  get data() {
    if (this.#address === 0) throw new TypeError('picture: released');
    const heap = wasm.heap();
    if (this.#view === null || this.#view.buffer !== heap.buffer) {
      this.#view = new Uint8Array(heap.buffer, this.#address, this.width * this.height * this.channels);
    }
    return this.#view;
  }

  get released() {
    return this.#address === 0;
  }

  // Gives the memory back to the module; the picture is of no further use.
  release() {
    if (this.#address !== 0) wasm.module._free(this.#address);
    this.#address = 0;
    this.#view = null;
  }
}

function checkSize(n, what) {
  if (typeof n !== 'number') throw new TypeError(`${what} must be a number`);
  if (!Number.isInteger(n) || n < 0 || n > 2147483647) {
    throw new RangeError(`${what} must be a whole number from 0, got ${n}`);
  }
}

function checkChannels(channels, what) {
  if (channels !== 3 && channels !== 4) {
    if (typeof channels !== 'number') throw new TypeError(`${what}: channels must be 3 or 4, got ${typeof channels}`);
    throw new RangeError(`${what}: channels must be 3 or 4, got ${channels}`);
  }
}

// A width x height picture of `channels` (3: RGB, 4: RGBA, the default)
// bytes a pixel in the module's memory, all zero; release() it when done.
export function allocate(width, height, options = {}) {
  const w = loaded();
  const { channels = 4 } = optionsObject(options);
  checkSize(width, 'width');
  checkSize(height, 'height');
  checkChannels(channels, 'options');
  const bytes = width * height * channels;
  // One byte at least, so that every live picture has an address of its own.
  const address = bytes < memoryLimit ? callModule(() => w.module._malloc(Math.max(bytes, 1)) >>> 0) : 0;
  if (address === 0) {
    throw new KelvoimgError(`out of memory: a ${width} x ${height} ${formName(channels)} picture needs ` +
      `${bytes} bytes of WebAssembly memory, more than it can grow to (${memoryLimit} bytes in all)`);
  }
  w.heap().fill(0, address, address + bytes);
  return new WasmPicture(address, width, height, channels);
}

// --- Arguments ---------------------------------------------------------------

const hasImageData = typeof ImageData === 'function';

function isBytes(data) {
  return data instanceof Uint8Array || data instanceof Uint8ClampedArray;
}

// { data, bytes, width, height, channels, imageData, address } of a picture
// argument; address is its place in the module's memory, else 0.
function picture(value, what) {
  if (value === null || typeof value !== 'object') {
    throw new TypeError(`${what}: expected an ImageData, { data, width, height } or a picture from allocate()`);
  }
  if (value instanceof WasmPicture) {
    if (value.released) throw new TypeError(`${what}: the picture was released`);
    const data = value.data;
    const { width, height, channels } = value;
    return { data, bytes: data, width, height, channels, imageData: false, address: addressOf(value), value };
  }
  const { data, width, height, channels: given } = value;
  if (!isBytes(data)) {
    throw new TypeError(`${what}: data must be a Uint8Array or Uint8ClampedArray`);
  }
  for (const [name, n] of [['width', width], ['height', height]]) checkSize(n, `${what}: ${name}`);
  const imageData = hasImageData && value instanceof ImageData;
  const pixels = width * height;
  if (pixels > 0 && data.length === 0 && data.buffer.byteLength === 0) {
    throw new TypeError(`${what}: data's buffer is detached (transferred, to a worker say); ` +
      'pass a picture whose bytes are still here');
  }
  let channels;
  if (given !== undefined) {
    checkChannels(given, what);
    if (data.length !== pixels * given) {
      throw new RangeError(`${what}: data holds ${data.length} bytes; a ${width} x ${height} ` +
        `${formName(given)} picture needs ${pixels * given}`);
    }
    channels = given;
  } else if (data.length === pixels * 4 && (pixels > 0 || imageData)) channels = 4;
  else if (data.length === pixels * 3) channels = 3;
  else {
    throw new RangeError(
      `${what}: data holds ${data.length} bytes; a ${width} x ${height} picture needs ` +
        `${pixels * 4} (RGBA) or ${pixels * 3} (RGB)`,
    );
  }
  // A plain byte view: copies between typed arrays of one kind are memcpy.
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data.buffer, data.byteOffset, data.length);
  // Bytes that lie in the module's memory (a view of a picture from
  // allocate(), say) are read and written there, in place: a view of them
  // would be emptied when the memory grows during the call.
  const address = wasm !== null && data.buffer === wasm.heap().buffer && pixels > 0 ? data.byteOffset : 0;
  return { data, bytes, width, height, channels, imageData, address, value };
}

// The result picture: `out` checked against the picture, or a new one of the
// picture's form (in the module's memory for a picture there).
function outPicture(out, image) {
  if (out === undefined) {
    let target;
    if (image.value instanceof WasmPicture) target = allocate(image.width, image.height, { channels: image.channels });
    else if (image.imageData) target = new ImageData(image.width, image.height);
    else {
      target = { data: new image.data.constructor(image.data.length), width: image.width, height: image.height };
      if (image.value.channels !== undefined) target.channels = image.channels;
    }
    return picture(target, 'out');
  }
  const o = picture(out, 'out');
  if (o.width !== image.width || o.height !== image.height || o.channels !== image.channels) {
    const form = (p) => `${p.width} x ${p.height} ${formName(p.channels)}`;
    throw new RangeError(`out: expected a ${form(image)} picture, got ${form(o)}`);
  }
  return o;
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

function alphaRule(alpha) {
  if (alpha === undefined || alpha === 'copy') return false;
  if (alpha === 'filter') return true;
  if (typeof alpha !== 'string') throw new TypeError(`alpha: expected 'copy' or 'filter', got ${typeof alpha}`);
  throw new RangeError(`alpha: expected 'copy' or 'filter', got '${alpha}'`);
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

// Runs a call into the module. The module throws no JavaScript errors of its
// own: what comes out of it (a failed allocation that C++ throws as a
// number) is the module running out of memory. Its stack is put back as it
// was, so the module goes on working.
function callModule(call) {
  const { module } = wasm;
  const stack = module.stackSave?.();
  try {
    return call();
  } catch (e) {
    if (stack !== undefined) module.stackRestore(stack);
    if (e instanceof WebAssembly.RuntimeError) throw new KelvoimgError(`the module failed: ${e.message}`);
    if (e instanceof Error) throw e;
    throw new KelvoimgError('out of memory: WebAssembly memory cannot grow to what the call needs');
  }
}

function overlaps(a, b) {
  return a.buffer === b.buffer && a.byteOffset < b.byteOffset + b.length &&
    b.byteOffset < a.byteOffset + a.length;
}

// Runs call() on the picture into the result. For a picture or a result in
// the module's memory the module reads or writes it in place; for one in
// JavaScript's memory it asks for the rows of each band of the picture and
// gives back the band's result rows, each coming into WebAssembly memory
// once and going out once, while the band is in the cache. A result that
// shares memory with the picture gets the result of a copy of the picture,
// as if the picture were read first.
function run(image, out, alpha, call) {
  const w = loaded();
  const filtered = alphaRule(alpha);
  const result = outPicture(out, image);
  if (image.width === 0 || image.height === 0) return result.value;
  let source = image.bytes, inAddress = image.address;
  if (overlaps(image.bytes, result.bytes)) {
    source = image.bytes.slice();
    inAddress = 0;
  }
  const row = image.width * image.channels;
  const bytes = () => (result.address === 0 ? result.bytes : null);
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
    const heap = w.heap(), to = bytes();
    if (stride === row) {
      to.set(heap.subarray(at, at + count * row), first * row);
      return;
    }
    for (let i = 0; i < count; ++i) {
      to.set(heap.subarray(at + i * stride, at + i * stride + row), (first + i) * row);
    }
  };
  w.module.kelvoimgAlphaOut = (first, count, at) => {
    const heap = w.heap(), to = bytes();
    const n = count * image.width;
    for (let i = 0, j = first * row + 3; i < n; ++i, j += 4) to[j] = heap[at + i];
  };
  const failed = callModule(() => {
    w.picture(image.width, image.height, image.channels, inAddress, result.address, filtered ? 1 : 0);
    return call() !== 0;
  });
  if (failed) {
    if (out === undefined && result.value instanceof WasmPicture) result.value.release();
    throw new KelvoimgError(w.report() || 'the call failed');
  }
  return result.value;
}

// The fixed filter `name` (prewitt-v, prewitt-h, sobel-v, sobel-h, laplace3,
// laplace5, gauss3, gauss5, highpass3, highpass5, sharpen3) of the picture:
// a new picture of the same form, or `out` filled and returned. An RGBA
// picture's alpha is copied through (alpha: 'copy', the default) or filtered
// as a grey picture of its own (alpha: 'filter').
export function filter(image, name, options = {}) {
  loaded();
  const { out, alpha } = optionsObject(options);
  const p = picture(image, 'image');
  const value = named(filterValues, name, 'name', filters);
  return run(p, out, alpha, () => wasm.filter(value));
}

// The derivative image `kind` (dx, dy, magsqr, mag, lap) of the picture, as
// `kelvoimg deriv KIND` makes it: step (a number, or [x, y]; default 1) is
// the grid step, scale (default 1) the factor applied before storing, start
// and end ([x, y], default [0, 0] and [width - 1, height - 1]) the corners,
// as --from and --to. Points off the grid are 0; alpha as for filter().
export function deriv(image, kind, options = {}) {
  loaded();
  const { step = 1, scale = 1, start, end, out, alpha } = optionsObject(options);
  const p = picture(image, 'image');
  const value = named(derivValues, kind, 'kind', derivatives);
  const [sx, sy] = typeof step === 'number' ? [integer(step, 'step'), step] : point(step, 'step');
  if (sx < 1 || sy < 1) throw new RangeError(`step: expected at least 1, got ${sx}, ${sy}`);
  if (typeof scale !== 'number') throw new TypeError(`scale: expected a number, got ${typeof scale}`);
  const [fx, fy] = start === undefined ? [0, 0] : point(start, 'start');
  const [tx, ty] = end === undefined ? [p.width - 1, p.height - 1] : point(end, 'end');
  return run(p, out, alpha, () => wasm.deriv(value, sx, sy, fx, fy, tx, ty, scale));
}
