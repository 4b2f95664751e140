// The package as web developers build with it: an app importing 'kelvoimg'
// built by esbuild, Vite (build and dev server, of versions 5, 6, 7 and 8),
// webpack 5 and Rollup, and served as it is through an import map, with a
// module worker; each loaded in headless Chromium, the bytes checked
// against the native tool. Each build takes the lines docs/web.md gives for
// it, and no other configuration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, serve } from './browser.js';
import { firstDifference, native, rgbPicture, webDir } from './helpers.js';

const picture = rgbPicture(23, 17, 3);
let want, chromium, dir, app;

// The app: two calls on the main thread, one in a module worker where asked.
const mainJs = (worker) => `import { init, filter, deriv } from 'kelvoimg';
const rgbPicture = ${rgbPicture.toString()};
const done = (result) => { window.kelvoimgResult = result; };
init().then(() => {
  const p = rgbPicture(23, 17, 3);
  const result = { gauss3: Array.from(filter(p, 'gauss3').data), mag: Array.from(deriv(p, 'mag').data) };
  ${worker ? `const w = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  w.onmessage = (e) => done({ ...result, ...e.data });
  w.onerror = (e) => done({ error: 'worker: ' + e.message });` : 'done(result);'}
}, (e) => done({ error: e.name + ': ' + e.message }));
`;
const workerJs = (from) => `import { init, filter } from '${from}';
const rgbPicture = ${rgbPicture.toString()};
init().then(() => postMessage({ 'sobel-v': Array.from(filter(rgbPicture(23, 17, 3), 'sobel-v').data) }),
  (e) => postMessage({ error: 'worker: ' + e.name + ': ' + e.message }));
`;
const page = (script, head = '') =>
  `<!doctype html><html><head><meta charset="utf-8">${head}</head><body><script type="module" src="${script}"></script></body></html>\n`;

// A folder with the package installed as npm installs it: the files that
// package.json lists.
function makeApp(name) {
  const folder = join(dir, name);
  const into = join(folder, 'node_modules', 'kelvoimg');
  mkdirSync(into, { recursive: true });
  const { files } = JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8'));
  for (const f of [...files, 'package.json']) cpSync(join(webDir, f), join(into, f), { recursive: true });
  writeFileSync(join(folder, 'package.json'), JSON.stringify({ name: name, private: true, type: 'module' }));
  writeFileSync(join(folder, 'main.js'), mainJs(false));
  writeFileSync(join(folder, 'index.html'), page('/main.js'));
  return folder;
}

// Opens url in Chromium and returns what the app computed.
async function load(url) {
  const tab = await chromium.browser.newPage();
  const problems = [], requests = [];
  tab.on('pageerror', (e) => problems.push(e.message));
  tab.on('request', (r) => requests.push(new URL(r.url()).pathname));
  try {
    await tab.goto(url);
    await tab.waitForFunction(() => window.kelvoimgResult, { timeout: 30_000 });
    const result = await tab.evaluate(() => window.kelvoimgResult);
    assert.deepEqual(problems, []);
    return { ...result, requests };
  } finally {
    await tab.close();
  }
}

async function check(url, ops = ['gauss3', 'mag']) {
  const result = await load(url);
  assert.equal(result.error, undefined);
  for (const op of ops) {
    assert.equal(firstDifference(Uint8Array.from(result[op]), want[op]), null, op);
  }
  return result.requests;
}

async function served(folder, body) {
  const server = await serve(folder);
  try {
    await body(server.url);
  } finally {
    await server.close();
  }
}

before(async () => {
  want = {
    gauss3: native(picture, 'filter', 'gauss3').data,
    mag: native(picture, 'deriv', 'mag').data,
    'sobel-v': native(picture, 'filter', 'sobel-v').data,
  };
  dir = mkdtempSync(join(tmpdir(), 'kelvoimg-bundlers-'));
  chromium = await launch();
});

after(async () => {
  await chromium?.close();
  rmSync(dir, { recursive: true, force: true });
});

test('a page with an import map, and a module worker', { timeout: 120_000 }, async () => {
  app = makeApp('importmap');
  writeFileSync(join(app, 'main.js'), mainJs(true));
  writeFileSync(join(app, 'worker.js'), workerJs('/node_modules/kelvoimg/index.js'));
  writeFileSync(join(app, 'index.html'), page('/main.js',
    '<script type="importmap">{ "imports": { "kelvoimg": "/node_modules/kelvoimg/index.js" } }</script>'));
  await served(app, (url) => check(`${url}/index.html`, ['gauss3', 'mag', 'sobel-v']));
});

test('esbuild --bundle, with the .wasm copied beside the bundle', { timeout: 120_000 }, async () => {
  const esbuild = await import('esbuild');
  app = makeApp('esbuild');
  await esbuild.build({ entryPoints: [join(app, 'main.js')], bundle: true, format: 'esm',
    outfile: join(app, 'dist', 'main.js'), logLevel: 'silent' });
  writeFileSync(join(app, 'dist', 'index.html'), page('/main.js'));
  await served(join(app, 'dist'), async (url) => {
    // Without the .wasm, the page is told where it belongs.
    assert.equal((await load(`${url}/index.html`)).error, 'KelvoimgError: kelvoimg: cannot load the WebAssembly ' +
      `module from ${url}/kelvoimg.wasm: HTTP 404; put kelvoimg.wasm from the package at that URL, served as ` +
      'application/wasm (a bundler that does not copy it, such as esbuild or Rollup, needs it copied beside the ' +
      'bundle), or give it as init({ wasm: URL or bytes })');
    cpSync(join(app, 'node_modules', 'kelvoimg', 'kelvoimg.wasm'), join(app, 'dist', 'kelvoimg.wasm'));
    await check(`${url}/index.html`);
  });
});

test('webpack 5, with no configuration of its own', { timeout: 120_000 }, async () => {
  const { default: webpack } = await import('webpack');
  app = makeApp('webpack');
  const stats = await new Promise((resolve, reject) => {
    webpack({ mode: 'production', context: app, entry: './main.js', output: { path: join(app, 'dist') } },
      (e, s) => (e ? reject(e) : resolve(s)));
  });
  assert.equal(stats.hasErrors(), false, stats.toString('errors-only'));
  writeFileSync(join(app, 'dist', 'index.html'), page('/main.js'));
  await served(join(app, 'dist'), (url) => check(`${url}/index.html`));
});

test('Rollup, resolving node_modules, with the .wasm copied beside the bundle', { timeout: 120_000 }, async () => {
  const { rollup } = await import('rollup');
  app = makeApp('rollup');
  // What @rollup/plugin-node-resolve does for this one package.
  const resolve = { name: 'resolve', resolveId: (id) => (id === 'kelvoimg' ? join(app, 'node_modules', 'kelvoimg', 'index.js') : null) };
  const bundle = await rollup({ input: join(app, 'main.js'), plugins: [resolve], onwarn() {} });
  await bundle.write({ file: join(app, 'dist', 'main.js'), format: 'es', inlineDynamicImports: true });
  cpSync(join(app, 'node_modules', 'kelvoimg', 'kelvoimg.wasm'), join(app, 'dist', 'kelvoimg.wasm'));
  writeFileSync(join(app, 'dist', 'index.html'), page('/main.js'));
  await served(join(app, 'dist'), (url) => check(`${url}/index.html`));
});

for (const [name, version] of [['vite5', 5], ['vite6', 6], ['vite', 7], ['vite8', 8]]) {
  test(`Vite ${version}: the dev server, with its dependency cache`, { timeout: 120_000 }, async () => {
    const vite = await import(name);
    app = makeApp(`vite${version}-dev`);
    const server = await vite.createServer({ root: app, configFile: false, logLevel: 'silent',
      server: { port: 0, host: '127.0.0.1', strictPort: false } });
    await server.listen();
    try {
      const { port } = server.httpServer.address();
      const requests = await check(`http://127.0.0.1:${port}/`);
      // The page took the package from the dependency cache.
      assert.ok(requests.some((r) => r.startsWith('/node_modules/.vite/deps/kelvoimg')), requests.join(' '));
    } finally {
      await server.close();
    }
  });
}

for (const [name, version] of [['vite5', 5], ['vite6', 6], ['vite', 7], ['vite8', 8]]) {
  test(`Vite ${version}: vite build`, { timeout: 120_000 }, async () => {
    const vite = await import(name);
    app = makeApp(`vite${version}-build`);
    await vite.build({ root: app, configFile: false, logLevel: 'silent' });
    await served(join(app, 'dist'), (url) => check(`${url}/index.html`));
  });
}
