// How an app uses the package's types: compiled with --strict by
// types.test.js, and every @ts-expect-error line must be refused.
import { KelvoimgError, WasmPicture, allocate, deriv, derivatives, filter, filters, init, memoryLimit } from '../../index.js';
import type { DerivKind, FilterName, Picture } from '../../index.js';

export async function use(canvas: HTMLCanvasElement): Promise<void> {
  await init();
  await init({ wasm: new Uint8Array(8) });
  await init({ wasm: new URL('https://example.invalid/kelvoimg.wasm') });
  await init({ wasm: await fetch('/kelvoimg.wasm') });
  await init({ wasm: await WebAssembly.compile(new Uint8Array(8)) });
  // Pictures in the module's memory, in and out, with ImageData.
  const inMemory: WasmPicture = allocate(4, 4, { channels: 4 });
  const made: WasmPicture = filter(inMemory, 'gauss3', { alpha: 'filter' });
  const view: Uint8Array = made.data;
  const intoMemory: WasmPicture = deriv(canvas.getContext('2d')!.getImageData(0, 0, 4, 4), 'mag', { out: inMemory });
  const back: ImageData = filter(inMemory, 'sobel-v', { out: new ImageData(4, 4) });
  const channels: 3 | 4 = inMemory.channels;
  made.release();
  // @ts-expect-error channels are 3 or 4
  allocate(4, 4, { channels: 2 });
  // @ts-expect-error the alpha rule is copy or filter
  filter(inMemory, 'gauss3', { alpha: 'keep' });
  // @ts-expect-error a picture in memory is made by allocate()
  new WasmPicture();
  // @ts-expect-error its data is read-only
  inMemory.data = new Uint8Array(4);
  void view;
  void intoMemory;
  void back;
  void channels;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const picture = ctx.getImageData(0, 0, canvas.width, canvas.height);
  const smooth: ImageData = filter(picture, 'gauss3');
  ctx.putImageData(smooth, 0, 0);
  const again: ImageData = filter(picture, 'sobel-v', { out: picture });
  const rgb = { data: new Uint8Array(12), width: 2, height: 2 };
  const edges: { data: Uint8Array; width: number; height: number } = deriv(rgb, 'mag', {
    step: [1, 2],
    scale: 0.5,
    start: [0, 0],
    end: [1, 1],
  });
  const clamped: Picture = { data: new Uint8ClampedArray(16), width: 2, height: 2 };
  deriv(clamped, 'lap', { step: 2, out: clamped });
  const rgbOut: { data: Uint8Array; width: number; height: number } = filter(picture, 'gauss3', { out: rgb });
  void rgbOut;
  const names: readonly FilterName[] = filters;
  const kinds: readonly DerivKind[] = derivatives;
  const limit: number = memoryLimit;
  try {
    filter(rgb, names[0]);
  } catch (e) {
    if (e instanceof KelvoimgError) {
      const report: string = e.report;
      void report;
    }
  }
  // @ts-expect-error an unknown filter
  filter(picture, 'blur');
  // @ts-expect-error an unknown kind
  deriv(picture, 'dxx');
  // @ts-expect-error step is a number or [x, y]
  deriv(picture, 'dx', { step: '2' });
  // @ts-expect-error data must be bytes
  filter({ data: [1, 2, 3], width: 1, height: 1 }, 'gauss3');
  // @ts-expect-error out is a picture
  filter(picture, 'gauss3', { out: rgb.data });
  // @ts-expect-error a plain picture's channels are 3 or 4
  filter({ data: new Uint8Array(3), width: 1, height: 1, channels: 1 }, 'gauss3');
  void again;
  void edges;
  void kinds;
  void limit;
}
