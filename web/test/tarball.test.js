// The package as users get it: `npm pack` in web/ gives kelvoimg-VERSION.tgz,
// which installs into an empty folder and works there in Node and, through
// its playground, in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, opaqueRgb, playground, serve } from './browser.js';
import { firstDifference, native, ppm, rgbPicture, root, webDir } from './helpers.js';

const version = /project\(kelvoimg VERSION ([0-9.]+)/.exec(readFileSync(join(root, 'CMakeLists.txt'), 'utf8'))[1];
let dir, app, tarball;

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'kelvoimg-tarball-'));
  const packed = execFileSync('npm', ['pack', '--pack-destination', dir], { cwd: webDir, encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'] });
  tarball = packed.trim().split('\n').pop();
  app = join(dir, 'app');
  execFileSync('mkdir', [app]);
  execFileSync('npm', ['install', '--no-audit', '--no-fund', join(dir, tarball)], { cwd: app, stdio: 'ignore' });
});

after(() => rmSync(dir, { recursive: true, force: true }));

test('npm pack gives kelvoimg-VERSION.tgz with the package and nothing else', () => {
  assert.equal(tarball, `kelvoimg-${version}.tgz`);
  const files = execFileSync('tar', ['tzf', join(dir, tarball)], { encoding: 'utf8' }).trim().split('\n').sort();
  assert.deepEqual(files, ['package/LICENSE', 'package/README.md', 'package/index.d.ts', 'package/index.js',
    'package/kelvoimg-module.js', 'package/kelvoimg.wasm', 'package/package.json',
    'package/playground/index.html']);
});

test('the installed package works in Node', () => {
  const p = rgbPicture(29, 17, 4);
  writeFileSync(join(app, 'in.bin'), p.data);
  writeFileSync(join(app, 'check.mjs'), `
    import { readFileSync } from 'node:fs';
    import { init, filter, deriv } from 'kelvoimg';
    await init();
    const p = { data: new Uint8Array(readFileSync('in.bin')), width: 29, height: 17 };
    process.stdout.write(Buffer.concat([filter(p, 'sobel-h').data, deriv(p, 'dy', { step: [2, 1], scale: -2 }).data]));`);
  const got = execFileSync(process.execPath, ['check.mjs'], { cwd: app });
  const want = Buffer.concat([native(p, 'filter', 'sobel-h').data,
    native(p, 'deriv', 'dy', ['--step', '2,1', '--scale', '-2']).data]);
  assert.equal(firstDifference(got, want), null);
});

// require() of an ES module: Node 20.19, 22.12 and later.
const [major, minor] = process.versions.node.split('.').map(Number);
const requireEsm = major > 22 || (major === 22 && minor >= 12) || (major === 20 && minor >= 19);
test('the installed package works from CommonJS', { skip: !requireEsm && 'this Node cannot require() an ES module' }, () => {
  writeFileSync(join(app, 'check.cjs'), `
    const { init, filter, allocate } = require('kelvoimg');
    init().then(() => {
      const p = allocate(3, 1, { channels: 3 });
      p.data.set([9, 9, 9, 9, 9, 9, 9, 9, 9]);
      process.stdout.write(String(filter(p, 'gauss3').data));
    });`);
  const got = execFileSync(process.execPath, ['check.cjs'], { cwd: app, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  assert.equal(got, '9,9,9,9,9,9,9,9,9');
});

test('the installed package works in Chromium', { timeout: 120_000 }, async () => {
  const p = rgbPicture(33, 20, 6);
  writeFileSync(join(dir, 'in.ppm'), ppm(p));
  writeFileSync(join(dir, 'in.png'), execFileSync('pnmtopng', [join(dir, 'in.ppm')], { stdio: ['ignore', 'pipe', 'ignore'] }));
  const chromium = await launch();
  const server = await serve(app);
  try {
    const { results, problems } = await playground(chromium.browser,
      `${server.url}/node_modules/kelvoimg/playground/index.html`, join(dir, 'in.png'), ['gauss3', 'sobel-v', 'mag']);
    assert.deepEqual(problems, []);
    for (const [op, command] of [['gauss3', 'filter'], ['sobel-v', 'filter'], ['mag', 'deriv']]) {
      assert.equal(firstDifference(opaqueRgb(results[op].data), native(p, command, op).data), null, op);
    }
  } finally {
    await chromium.close();
    await server.close();
  }
});

