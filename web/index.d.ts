// kelvoimg for browsers and Node: fixed filters and derivative images in
// WebAssembly.

/** A picture: RGBA (4 bytes a pixel) or RGB (3 bytes a pixel), row 0 the top row. */
export interface Picture {
  data: Uint8Array | Uint8ClampedArray;
  width: number;
  height: number;
}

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

export interface InitOptions {
  /**
   * The module's bytes, a compiled module, a Response or a URL (in Node also
   * a file path). Default: the kelvoimg.wasm beside the package's index.js
   * (read in Node, fetched in a browser).
   */
  wasm?: ArrayBuffer | ArrayBufferView | WebAssembly.Module | Response | URL | string;
}

export interface FilterOptions<P> {
  /** A picture of the same size and form to fill and return. */
  out?: P;
}

export interface DerivOptions<P> extends FilterOptions<P> {
  /** The grid step, one number for both or [x, y]; at least 1. Default 1. */
  step?: number | [number, number];
  /** The factor applied before storing. Default 1. */
  scale?: number;
  /** The first corner and grid anchor, x from the left and y from the bottom row. Default [0, 0]. */
  start?: [number, number];
  /** The last corner, included. Default [width - 1, height - 1]. */
  end?: [number, number];
}

/** What the library refused, with its report. */
export class KelvoimgError extends Error {
  readonly name: 'KelvoimgError';
  readonly report: string;
}

/** Loads the WebAssembly module; idempotent (later calls return the same promise). */
export function init(options?: InitOptions): Promise<void>;

/** The filter names and derivative kinds, in the tool's order, once init() has run. */
export const filters: readonly FilterName[];
export const derivatives: readonly DerivKind[];

/** The WebAssembly memory limit in bytes (2 GiB), which the bands of a call must fit. */
export const memoryLimit: number;

/**
 * The fixed filter `name` of the picture, as `kelvoimg filter NAME` gives it:
 * a new picture of the same form (an ImageData for an ImageData), or `out`
 * filled and returned. Alpha is copied through unchanged.
 */
export function filter<P extends Picture>(image: P, name: FilterName, options?: FilterOptions<P>): P;

/**
 * The derivative image `kind` of the picture, as `kelvoimg deriv KIND` gives
 * it with --step, --scale, --from and --to. Points off the grid are 0; alpha
 * is copied through unchanged.
 */
export function deriv<P extends Picture>(image: P, kind: DerivKind, options?: DerivOptions<P>): P;
