// The playground in headless Chromium: a PNG made by netpbm's pnmtopng,
// gauss3, sobel-v and deriv mag applied, and the result canvas compared with
// the native tool's bytes for the same picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, opaqueRgb, playground, serve } from './browser.js';
import { firstDifference, native, ppm, readPpm, rgbPicture, webDir } from './helpers.js';

let chromium, server, dir;
const picture = rgbPicture(61, 47, 9);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kelvoimg-browser-'));
  writeFileSync(join(dir, 'in.ppm'), ppm(picture));
  writeFileSync(join(dir, 'in.png'), execFileSync('pnmtopng', [join(dir, 'in.ppm')], { stdio: ['ignore', 'pipe', 'ignore'] }));
  chromium = await launch();
  server = await serve(webDir);
});

after(async () => {
  await chromium?.close();
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

test('the playground gives the tool\'s bytes for gauss3, sobel-v and deriv mag, and saves them', { timeout: 120_000 }, async () => {
  const { options, results, problems, saved } = await playground(chromium.browser,
    `${server.url}/playground/index.html`, join(dir, 'in.png'), ['gauss3', 'sobel-v', 'mag'], dir);
  assert.deepEqual(problems, []);
  assert.deepEqual(options, ['prewitt-v', 'prewitt-h', 'sobel-v', 'sobel-h', 'laplace3', 'laplace5',
    'gauss3', 'gauss5', 'highpass3', 'highpass5', 'sharpen3', 'dx', 'dy', 'magsqr', 'mag', 'lap']);
  for (const [op, command] of [['gauss3', 'filter'], ['sobel-v', 'filter'], ['mag', 'deriv']]) {
    const r = results[op];
    assert.deepEqual([r.width, r.height], [61, 47]);
    assert.match(r.status, new RegExp(`^${command === 'deriv' ? 'deriv ' : ''}${op} of 61 × 47: \\d+\\.\\d ms$`));
    assert.equal(firstDifference(opaqueRgb(r.data), native(picture, command, op).data), null, op);
  }
  // The saved PNG, read back by netpbm's pngtopnm.
  const back = readPpm(execFileSync('pngtopnm', [saved], { stdio: ['ignore', 'pipe', 'ignore'] }));
  assert.deepEqual([back.width, back.height], [61, 47]);
  assert.equal(firstDifference(back.data, native(picture, 'deriv', 'mag').data), null, 'saved');
});
