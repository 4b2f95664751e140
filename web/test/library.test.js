// The library's own unit tests (tests/*_test.cpp), built for WebAssembly by
// `scripts/build-web --tests` and run in Node: all but those that capture the
// standard descriptors or feed a FIFO, which Emscripten's file system cannot
// do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root } from './helpers.js';

const binary = join(root, 'build-web', 'kelvoimg_wasm_tests.js');

// What Emscripten cannot do: swap the standard descriptors, a FIFO.
const unsupported = /OutputCapture|FifoFeed|mkfifo/;

// The top-level definitions of a test file (tests and helper functions):
// from a line at the left margin that opens a brace to the "}" that closes
// it there.
function definitions(text) {
  const found = [];
  let current = null;
  for (const line of text.split('\n')) {
    if (current) {
      current.body += line + '\n';
      if (line === '}') {
        found.push(current);
        current = null;
      }
    } else {
      const m = /^(?:TEST(_F|_P)?\((\w+),\s*(\w+)\)\s*|[\w:<>*&, ]*?\b(\w+)\(.*)\{\s*$/.exec(line);
      if (m && !line.startsWith(' ')) {
        current = m[2] ? { test: m[1] === '_P' ? `*/${m[2]}.${m[3]}/*` : `${m[2]}.${m[3]}` }
                       : { helper: m[4] };
        current.body = line + '\n';
      }
    }
  }
  return found;
}

// Suite.Name of every test that does what Emscripten cannot, itself or
// through a helper of its file.
function excludedTests() {
  const excluded = [];
  const dir = join(root, 'tests');
  for (const file of readdirSync(dir).filter((f) => f.endsWith('_test.cpp')).sort()) {
    const defs = definitions(readFileSync(join(dir, file), 'utf8'));
    const bad = new Set();
    for (let grown = true; grown; ) {
      grown = false;
      for (const d of defs) {
        if (!d.helper || bad.has(d.helper)) continue;
        const uses = unsupported.test(d.body) || [...bad].some((h) => new RegExp(`\\b${h}\\(`).test(d.body));
        if (uses) {
          bad.add(d.helper);
          grown = true;
        }
      }
    }
    for (const d of defs) {
      if (d.test && (unsupported.test(d.body) ||
                     [...bad].some((h) => new RegExp(`\\b${h}\\(`).test(d.body)))) {
        excluded.push(d.test);
      }
    }
  }
  return excluded;
}

test('the library unit tests pass in WebAssembly', { timeout: 600_000 }, (t) => {
  assert.ok(existsSync(binary), `${binary} is missing: run scripts/build-web --tests`);
  const excluded = excludedTests();
  assert.ok(excluded.length > 0);
  const work = mkdtempSync(join(tmpdir(), 'kelvoimg-wasm-tests-'));
  try {
    const run = spawnSync(process.execPath, [binary, `--gtest_filter=-${excluded.join(':')}`], {
      cwd: work,
      env: { ...process.env, KELVOIMG_TEST_SOURCE_DIR: root, TMPDIR: work },
      encoding: 'utf8',
      maxBuffer: 64 << 20,
    });
    const failed = run.stdout.split('\n').filter((line) => line.startsWith('[  FAILED  ]'));
    assert.equal(run.status, 0, `exit ${run.status}\n${failed.join('\n')}\n${run.stderr.slice(-4000)}`);
    const passed = /\[ {2}PASSED {2}\] (\d+) test/.exec(run.stdout);
    assert.ok(passed && Number(passed[1]) > 0, 'no test ran');
    t.diagnostic(`${passed[1]} library tests passed in WebAssembly; ${excluded.length} are left to the native run`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
