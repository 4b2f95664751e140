// The package's types where no DOM library and no Node types are declared
// (a worker or a runtime of its own): compiled with --strict by
// types.test.js, and every @ts-expect-error line must be refused.
import { KelvoimgError, allocate, deriv, filter, init } from '../../index.js';
import type { AnyPicture, Picture, WasmPicture } from '../../index.js';

export async function use(bytes: Uint8Array): Promise<void> {
  await init({ wasm: bytes });
  await init({ wasm: new ArrayBuffer(8) });
  await init({ wasm: 'kelvoimg.wasm' });
  const rgb: Picture = { data: new Uint8Array(12), width: 2, height: 2, channels: 3 };
  const smooth: Picture = filter(rgb, 'gauss3');
  const inMemory: WasmPicture = allocate(2, 2, { channels: 3 });
  const edges: WasmPicture = deriv(rgb, 'mag', { out: inMemory, scale: 2 });
  const any: AnyPicture = filter(edges, 'sobel-h');
  try {
    filter(rgb, 'gauss5');
  } catch (e) {
    if (e instanceof KelvoimgError) void e.report;
  }
  // @ts-expect-error no module can be given as an object of another kind
  await init({ wasm: { bytes } });
  // @ts-expect-error without DOM or Node types, no Response exists to give
  await init({ wasm: { ok: true, status: 200, url: '', arrayBuffer: async () => bytes.buffer } });
  void smooth;
  void any;
}
