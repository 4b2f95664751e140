// init() in Node on what is not the package's module: a wrong path, an HTML
// page, a truncated module, a WebAssembly module of another program. Each
// rejects with a KelvoimgError that names kelvoimg and the fix, nothing
// crashes or prints, and the right module then loads. Each run is a process
// of its own, where init() has not run yet. (The same in Chromium, with
// URLs: browser.test.js.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { webDir } from './helpers.js';

function runInNode(body) {
  const script = `
    import { readFileSync } from 'node:fs';
    import { init, filter, KelvoimgError } from ${JSON.stringify(join(webDir, 'index.js'))};
    const say = (e) => process.stdout.write((e instanceof KelvoimgError ? 'KelvoimgError' : e.name) + ': ' + e.message + '\\n');
    ${body}
    process.stdout.write(String(filter({ data: new Uint8Array(3).fill(9), width: 1, height: 1 }, 'gauss3').data));`;
  return spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8', timeout: 60_000 });
}

test('init() refuses what is not the module, then loads the right one', () => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvoimg-init-'));
  try {
    const module = readFileSync(join(webDir, 'kelvoimg.wasm'));
    writeFileSync(join(dir, 'page.wasm'), '<!DOCTYPE html>\n<html><body>Not found</body></html>\n');
    writeFileSync(join(dir, 'cut.wasm'), module.subarray(0, module.length >> 1));
    // The smallest WebAssembly module: valid, but not kelvoimg's.
    writeFileSync(join(dir, 'other.wasm'), Buffer.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]));
    const tries = ['missing.wasm', 'page.wasm', 'cut.wasm', 'other.wasm']
      .map((f) => `await init({ wasm: ${JSON.stringify(join(dir, f))} }).then(() => say({ name: 'loaded', message: '' }), say);`);
    const run = runInNode(`${tries.join('\n')}
      await init({ wasm: new Uint8Array(0) }).catch(say);
      await init({ wasm: readFileSync(${JSON.stringify(join(webDir, 'kelvoimg.wasm'))}) });`);
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    const lines = run.stdout.split('\n');
    const fix = "give the path of the package's kelvoimg.wasm as init({ wasm })";
    assert.equal(lines[0], `KelvoimgError: kelvoimg: cannot load the WebAssembly module from ${join(dir, 'missing.wasm')}: ` +
      "no such file; give the path of the package's kelvoimg.wasm as init({ wasm })");
    assert.equal(lines[1], `KelvoimgError: kelvoimg: cannot load the WebAssembly module from ${join(dir, 'page.wasm')}: ` +
      `it is an HTML page (a server's page for a missing file?), not WebAssembly (it starts with 3c 21 44 4f); ${fix}`);
    assert.match(lines[2], new RegExp(`^KelvoimgError: kelvoimg: cannot load the WebAssembly module from ${join(dir, 'cut.wasm')}: ` +
      "it does not compile \\(.+\\); a truncated or damaged kelvoimg.wasm\\?; give the path of the package's kelvoimg.wasm as init\\(\\{ wasm \\}\\)$"));
    assert.match(lines[3], /^KelvoimgError: kelvoimg: cannot load the WebAssembly module from the module given: .+; use the kelvoimg.wasm of the same package as index.js$/);
    assert.equal(lines[4], "KelvoimgError: kelvoimg: cannot load the WebAssembly module from the bytes given: it is empty; give the bytes of the package's kelvoimg.wasm");
    assert.equal(lines[5], '9,9,9');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('init() resolves once: later calls, whatever they give, return the same promise', () => {
  const run = runInNode(`
    const first = init();
    const second = init({ wasm: 'elsewhere.wasm' });
    process.stdout.write(String(first === second) + ' ');
    await first;
    process.stdout.write(String(init() === first) + ' ');
    await init(null).catch(say);`);
  assert.equal(run.stderr, '');
  assert.equal(run.stdout, 'true true TypeError: options: expected an object\n9,9,9');
});

test('a file: URL and a URL object are read in Node', () => {
  const url = new URL(`file://${join(webDir, 'kelvoimg.wasm')}`);
  for (const given of [JSON.stringify(url.href), `new URL(${JSON.stringify(url.href)})`]) {
    const run = runInNode(`await init({ wasm: ${given} });`);
    assert.equal(run.stderr, '');
    assert.equal(run.stdout, '9,9,9');
  }
});
