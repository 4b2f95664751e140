// The package's TypeScript types (index.d.ts) as apps compile them with
// --strict, by TypeScript 5 and 7: with the DOM library (types/usage.ts),
// with neither DOM nor Node types (types/no-dom.ts), and in a Node project
// that imports 'kelvoimg' with Node's module resolution and @types/node.
// Every misuse there is refused (@ts-expect-error).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { webDir } from './helpers.js';

const here = dirname(fileURLToPath(import.meta.url));
// TypeScript 5 (tsc in JavaScript) and 7 (the native compiler), as apps
// have them today.
const compilers = [
  ['TypeScript 5', createRequire(import.meta.url).resolve('typescript/bin/tsc')],
  ['TypeScript 7', join(here, 'node_modules', 'typescript7', 'bin', 'tsc')],
];

function compile(tsc, project) {
  const run = spawnSync(process.execPath, [tsc, '-p', project], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
}

for (const [typescript, tsc] of compilers) {
  test(`${typescript}: index.d.ts compiles with --strict and the DOM library, and refuses misuse`, { timeout: 120_000 }, () => {
    compile(tsc, join(here, 'types', 'tsconfig.json'));
  });

  test(`${typescript}: index.d.ts compiles with --strict and neither DOM nor Node types`, { timeout: 120_000 }, () => {
    compile(tsc, join(here, 'types', 'tsconfig.nodom.json'));
  });

  test(`${typescript}: index.d.ts compiles in a Node project (nodenext, @types/node, no DOM)`, { timeout: 120_000 }, () => {
    const dir = mkdtempSync(join(tmpdir(), 'kelvoimg-types-'));
    try {
      const pkg = join(dir, 'node_modules', 'kelvoimg');
      mkdirSync(join(dir, 'node_modules', '@types'), { recursive: true });
      for (const f of ['package.json', 'index.d.ts', 'index.js']) cpSync(join(webDir, f), join(pkg, f));
      symlinkSync(join(here, 'node_modules', '@types', 'node'), join(dir, 'node_modules', '@types', 'node'));
      writeFileSync(join(dir, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
      writeFileSync(join(dir, 'tsconfig.json'), JSON.stringify({
        compilerOptions: { target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext', lib: ['es2022'],
          types: ['node'], strict: true, noEmit: true, skipLibCheck: false },
        files: ['app.ts'],
      }));
      writeFileSync(join(dir, 'app.ts'), `import { readFile } from 'node:fs/promises';
  import { allocate, filter, init, type Picture } from 'kelvoimg';
  await init();
  await init({ wasm: await readFile('kelvoimg.wasm') });
  await init({ wasm: new URL('file:///kelvoimg.wasm') });
  await init({ wasm: await fetch('https://example.invalid/kelvoimg.wasm') });
  const p: Picture = { data: new Uint8Array(12), width: 2, height: 2 };
  const q = allocate(2, 2, { channels: 3 });
  filter(p, 'laplace5', { out: q });
  q.release();
  // @ts-expect-error an unknown filter
  filter(p, 'blur');
  `);
      compile(tsc, join(dir, 'tsconfig.json'));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
