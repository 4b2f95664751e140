// How an app uses the package's types: compiled with --strict by
// types.test.js, and every @ts-expect-error line must be refused.
import { KelvoimgError, deriv, derivatives, filter, filters, init, memoryLimit } from '../../index.js';
import type { DerivKind, FilterName, Picture } from '../../index.js';

export async function use(canvas: HTMLCanvasElement): Promise<void> {
  await init();
  await init({ wasm: new Uint8Array(8) });
  await init({ wasm: new URL('https://example.invalid/kelvoimg.wasm') });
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
  // @ts-expect-error out has the picture's form
  filter(picture, 'gauss3', { out: rgb });
  void again;
  void edges;
  void kinds;
  void limit;
}
