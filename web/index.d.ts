// kelvoimg for browsers and Node: fixed filters and derivative images in
// WebAssembly. These types need no DOM library: what the environment's own
// declarations give (WebAssembly.Module, Response, URL) is taken from them
// where they exist.

/** A picture in JavaScript's memory: RGBA (4 bytes a pixel) or RGB (3 bytes a pixel), rows packed, row 0 the top row. An `ImageData` is one. */
export interface Picture {
  data: Uint8Array | Uint8ClampedArray;
  width: number;
  height: number;
  /** The bytes a pixel; when given, `data.length` must be `width * height * channels`. Default: from the length. */
  channels?: 3 | 4;
}

/**
 * A picture in the module's memory, from `allocate()`: `filter()` and
 * `deriv()` read and write it in place, with no copy.
 */
export class WasmPicture {
  private constructor();
  readonly width: number;
  readonly height: number;
  readonly channels: 3 | 4;
  /** A view of its bytes, made again when the memory has grown: take it again after each call. Throws once released. */
  readonly data: Uint8Array;
  /** Whether release() has run. */
  readonly released: boolean;
  /** Gives its memory back to the module; the picture is of no further use. */
  release(): void;
}

/** What filter() and deriv() take: a picture in JavaScript's memory or in the module's. */
export type AnyPicture = Picture | WasmPicture;

/** The tool's filter names. */
export type FilterName =
  | 'prewitt-v'
  | 'prewitt-h'
  | 'sobel-v'
  | 'sobel-h'
  | 'laplace3'
  | 'laplace5'
  | 'gauss3'
  | 'gauss5'
  | 'highpass3'
  | 'highpass5'
  | 'sharpen3';

/** The tool's derivative kinds. */
export type DerivKind = 'dx' | 'dy' | 'magsqr' | 'mag' | 'lap';

type Declared<Name extends string, Else = never> = typeof globalThis extends { [K in Name]: { prototype: infer T } }
  ? T
  : Else;

/** WebAssembly.Module, where the environment declares it. */
export type CompiledModule = typeof globalThis extends { WebAssembly: { Module: { prototype: infer M } } } ? M : never;
/** The fetch API's Response, where the environment declares it. */
export type FetchResponse = Declared<'Response'>;
/** URL, where the environment declares it. */
export type WebURL = Declared<'URL'>;

export interface InitOptions {
  /**
   * The module's bytes, a compiled module, a Response or a URL (in Node also
   * a file path). Default: the kelvoimg.wasm beside the package's index.js
   * (read in Node, fetched in a browser).
   */
  wasm?: ArrayBuffer | ArrayBufferView | CompiledModule | FetchResponse | WebURL | string;
}

export interface FilterOptions<O extends AnyPicture = AnyPicture> {
  /** A picture of the same size and channels to fill and return; may be the picture itself. */
  out?: O;
  /** An RGBA picture's alpha: copied through unchanged (default), or filtered as a grey picture of its own. */
  alpha?: 'copy' | 'filter';
}

export interface DerivOptions<O extends AnyPicture = AnyPicture> extends FilterOptions<O> {
  /** The grid step, one number for both or [x, y]; at least 1. Default 1. */
  step?: number | [number, number];
  /** The factor applied before storing. Default 1. */
  scale?: number;
  /** The first corner and grid anchor, x from the left and y from the bottom row. Default [0, 0]. */
  start?: [number, number];
  /** The last corner, included. Default [width - 1, height - 1]. */
  end?: [number, number];
}

export interface AllocateOptions {
  /** 3 (RGB) or 4 (RGBA, the default). */
  channels?: 3 | 4;
}

/** What the library refused, what the module could not load, or the module out of memory, with its report. */
export class KelvoimgError extends Error {
  constructor(report: string);
  readonly name: 'KelvoimgError';
  readonly report: string;
}

/**
 * Loads the WebAssembly module; later calls return the same promise. Rejects
 * with a KelvoimgError saying what went wrong and what to do; the next call
 * then tries again.
 */
export function init(options?: InitOptions): Promise<void>;

/** The filter names and derivative kinds, in the tool's order, once init() has run. */
export const filters: readonly FilterName[];
export const derivatives: readonly DerivKind[];

/** The WebAssembly memory limit in bytes (2 GiB), which pictures from allocate() and the bands of a call share. */
export const memoryLimit: number;

/** A width x height picture in the module's memory, all zero; throws a KelvoimgError when it does not fit. */
export function allocate(width: number, height: number, options?: AllocateOptions): WasmPicture;

/**
 * The fixed filter `name` of the picture, as `kelvoimg filter NAME` gives it:
 * `out` filled and returned, or a new picture of the same form (an ImageData
 * for an ImageData, a WasmPicture for a WasmPicture, to be released).
 */
export function filter<O extends AnyPicture>(image: AnyPicture, name: FilterName,
  options: FilterOptions<O> & { out: O }): O;
export function filter<P extends AnyPicture>(image: P, name: FilterName, options?: FilterOptions<never>): P;

/**
 * The derivative image `kind` of the picture, as `kelvoimg deriv KIND` gives
 * it with --step, --scale, --from and --to. Points off the grid are 0.
 */
export function deriv<O extends AnyPicture>(image: AnyPicture, kind: DerivKind,
  options: DerivOptions<O> & { out: O }): O;
export function deriv<P extends AnyPicture>(image: P, kind: DerivKind, options?: DerivOptions<never>): P;
