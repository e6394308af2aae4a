'use strict';
// Loading the package when the add-on cannot load: the error says how to
// build it instead of only naming a missing file or a version number.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { packageDir } = require('./harness');
const { localNodeDir } = require('../scripts/build');
const { cxxStandard } = require('../scripts/headers');

// Loads the package in a child against the build in buildDir; reports the
// error's message, code and whether the original error is its cause.
function loadWith(buildDir) {
  const source = `
    try {
      require(${JSON.stringify(packageDir)});
      console.log(JSON.stringify({ loaded: true }));
    } catch (error) {
      console.log(JSON.stringify({ message: error.message, code: error.code, cause: error.cause && error.cause.message }));
    }`;
  const result = spawnSync(process.execPath, ['-e', source], {
    encoding: 'utf8',
    env: { ...process.env, CALORIX_BUILD_DIR: buildDir },
  });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

function withTempDir(run) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-load-'));
  try {
    return run(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('an add-on that was never built: the error says so and how to build it', () => {
  withTempDir((dir) => {
    const outcome = loadWith(dir);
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
  () => {
    withTempDir((dir) => {
      const built = spawnSync(
        'c++',
        // The standard the add-on's own build uses with these headers.
        [`-std=c++${cxxStandard(nodeDir)}`, '-shared', '-fPIC', '-isystem', path.join(nodeDir, 'include', 'node'),
          '-o', path.join(dir, 'calorix.node'), path.join(__dirname, 'fixtures', 'older_abi.cc')],
        { encoding: 'utf8', env: compilerEnv },
      );
      assert.equal(built.status, 0, built.stderr);
      const outcome = loadWith(dir);
      assert.match(outcome.message, new RegExp(`built for another version of Node.js than ${process.version}`));
      assert.match(outcome.message, /npm rebuild calorix/);
      assert.match(outcome.message, /NODE_MODULE_VERSION/);
      assert.equal(outcome.code, 'ERR_DLOPEN_FAILED');
    });
  },
);

test('other load failures pass through unchanged', () => {
  withTempDir((dir) => {
    fs.writeFileSync(path.join(dir, 'calorix.node'), 'not a shared library');
    const outcome = loadWith(dir);
    assert.equal(outcome.cause, undefined);
    assert.equal(outcome.code, 'ERR_DLOPEN_FAILED');
    assert.doesNotMatch(outcome.message, /npm rebuild/);
  });
});
