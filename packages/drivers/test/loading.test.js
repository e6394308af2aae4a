'use strict';
// Loading the package when the add-on cannot load: the error says how to
// build it instead of only naming a missing file or a version number.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { runScenario, scenariosOf, packageDir } = require('./harness');

// Run as `node loading.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, { loadPackage });
if (!scenario) return;

const { localNodeDir } = require('../scripts/build');
const { cxxStandard } = require('../scripts/headers');

// Loads the package (against the build its CALORIX_BUILD_DIR names);
// reports the error's message, code and whether the original error is its
// cause.
function loadPackage() {
  try {
    require(packageDir);
    console.log(JSON.stringify({ loaded: true }));
  } catch (error) {
    console.log(JSON.stringify({ message: error.message, code: error.code, cause: error.cause && error.cause.message }));
  }
}

// Loads the package in a child against the build in buildDir.
async function loadWith(buildDir) {
  const result = await runScenario(scenario.loadPackage, { env: { CALORIX_BUILD_DIR: buildDir }, journal: false });
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.reports.length, 1, result.stderr);
  return result.reports[0];
}

async function withTempDir(run) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-load-'));
  try {
    return await run(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('an add-on that was never built: the error says so and how to build it', async () => {
  await withTempDir(async (dir) => {
    const outcome = await loadWith(dir);
    const addon = path.join(dir, 'calorix.node');
    assert.equal(outcome.code, 'MODULE_NOT_FOUND');
    assert.match(outcome.message, /the add-on was never built/);
    assert.ok(outcome.message.includes(`${addon} is missing`), outcome.message);
    assert.match(outcome.message, /--ignore-scripts/);
    assert.match(outcome.message, /npm rebuild calorix/);
    assert.match(outcome.cause, /Cannot find module/);
  });
});

const nodeDir = localNodeDir();
// The compiler never gets a sanitizer runtime preloaded into node.
const { LD_PRELOAD: _preload, ...compilerEnv } = process.env;
const hasCompiler = spawnSync('c++', ['--version'], { env: compilerEnv }).status === 0;

test(
  'an add-on built for another Node.js: the error says to rebuild and keeps the engine message',
  { skip: (!nodeDir && 'no Node.js headers beside node') || (!hasCompiler && 'no C++ compiler') },
  async () => {
    await withTempDir(async (dir) => {
      const built = spawnSync(
        'c++',
        // The standard the add-on's own build uses with these headers.
        [`-std=c++${cxxStandard(nodeDir)}`, '-shared', '-fPIC', '-isystem', path.join(nodeDir, 'include', 'node'),
          '-o', path.join(dir, 'calorix.node'), path.join(__dirname, 'fixtures', 'older_abi.cc')],
        { encoding: 'utf8', env: compilerEnv },
      );
      assert.equal(built.status, 0, built.stderr);
      const outcome = await loadWith(dir);
      assert.match(outcome.message, new RegExp(`built for another version of Node.js than ${process.version}`));
      assert.match(outcome.message, /npm rebuild calorix/);
      assert.match(outcome.message, /NODE_MODULE_VERSION/);
      assert.equal(outcome.code, 'ERR_DLOPEN_FAILED');
    });
  },
);

test('other load failures pass through unchanged', async () => {
  await withTempDir(async (dir) => {
    fs.writeFileSync(path.join(dir, 'calorix.node'), 'not a shared library');
    const outcome = await loadWith(dir);
    assert.equal(outcome.cause, undefined);
    assert.equal(outcome.code, 'ERR_DLOPEN_FAILED');
    assert.doesNotMatch(outcome.message, /npm rebuild/);
  });
});
