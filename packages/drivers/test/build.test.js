'use strict';
// The build script: warnings are errors in development trees only, and a
// build for the vendor's library stops before compiling when the library is
// not where it will be linked from. Each case runs in a copy of what the
// published package holds, so the package's own build stays untouched.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { findNodeGyp, localNodeDir, isStrict, gypArguments } = require('../scripts/build');

const packageDir = path.join(__dirname, '..');
// node-gyp, python and make are no node children of a test: no sanitizer
// runtime preloaded into them.
const { LD_PRELOAD: _preload, ...toolEnv } = process.env;

function withPackageCopy({ development }, run) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-build-'));
  try {
    for (const entry of ['binding.gyp', 'src', 'scripts']) {
      fs.cpSync(path.join(packageDir, entry), path.join(dir, entry), { recursive: true });
    }
    if (development) fs.mkdirSync(path.join(dir, 'test'));
    return run(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const strictCases = {
  'a development tree': { development: true, env: {}, strict: true },
  'a development tree, CALORIX_WERROR=0': { development: true, env: { CALORIX_WERROR: '0' }, strict: false },
  "a user's install": { development: false, env: {}, strict: false },
  "a user's install on a CI machine": { development: false, env: { CI: 'true' }, strict: false },
  "a user's install, CALORIX_WERROR=1": { development: false, env: { CALORIX_WERROR: '1' }, strict: true },
};

test('warnings are errors in the generated build of development trees only', async (t) => {
  for (const [name, { development, env, strict }] of Object.entries(strictCases)) {
    await t.test(name, () => {
      withPackageCopy({ development }, (dir) => {
        const args = gypArguments({ vendor: false, strict: isStrict(env, dir), nodeDir: localNodeDir() });
        const configured = spawnSync(process.execPath, [findNodeGyp(), 'configure', ...args], {
          cwd: dir,
          encoding: 'utf8',
          env: toolEnv,
        });
        assert.equal(configured.status, 0, configured.stderr);
        const makefile = fs.readFileSync(path.join(dir, 'build', 'calorix.target.mk'), 'utf8');
        assert.match(makefile, /-Wall/);
        assert.equal(/-Werror\b/.test(makefile), strict);
      });
    });
  }
});

function buildVendor(dir, env) {
  return spawnSync(process.execPath, ['scripts/build.js', '--vendor'], {
    cwd: dir,
    encoding: 'utf8',
    env: { ...toolEnv, ...env },
  });
}

test('a vendor build without the vendor library stops before compiling and says where to put it', () => {
  withPackageCopy({ development: false }, (dir) => {
    const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-nolib-'));
    try {
      const result = buildVendor(dir, { CALORIX_PHIDGET21_DIR: empty });
      assert.equal(result.status, 1);
      assert.equal(
        result.stderr,
        `calorix: the vendor's sensor library (libphidget21.so) was not found: CALORIX_PHIDGET21_DIR is ${empty}, ` +
          'which holds no libphidget21.so.\nInstall the vendor\'s phidget21 library there, or set CALORIX_PHIDGET21_DIR ' +
          'to the folder that holds libphidget21.so.\n',
      );
      assert.equal(fs.existsSync(path.join(dir, 'build')), false, 'nothing was configured or compiled');
    } finally {
      fs.rmSync(empty, { recursive: true, force: true });
    }
  });
});

const standardHasLibrary = ['/usr/local/lib', '/usr/lib', '/usr/lib/x86_64-linux-gnu'].some((dir) =>
  fs.existsSync(path.join(dir, 'libphidget21.so')),
);

test(
  'without CALORIX_PHIDGET21_DIR the message lists the standard folders',
  { skip: (process.platform !== 'linux' && 'Linux folders') || (standardHasLibrary && 'the vendor library is installed') },
  () => {
    withPackageCopy({ development: false }, (dir) => {
      const { CALORIX_PHIDGET21_DIR: _dir, ...env } = toolEnv;
      const result = spawnSync(process.execPath, ['scripts/build.js', '--vendor'], { cwd: dir, encoding: 'utf8', env });
      assert.equal(result.status, 1);
      assert.match(result.stderr, /\(libphidget21\.so\) was not found: looked in .*\/usr\/local\/lib, \/usr\/lib/);
      assert.match(result.stderr, /set CALORIX_PHIDGET21_DIR/);
      assert.equal(fs.existsSync(path.join(dir, 'build')), false);
    });
  },
);

// A vendor build, linked against a stand-in for the vendor's library (a copy
// of the simulated one under its name): the add-on it makes says "vendor",
// names no failure code, and builds neither the simulated library nor the
// simulator's control add-on.
test('a vendor build tells script it runs on the vendor library', { skip: process.platform !== 'linux' && 'Linux build' }, () => {
  const buildDir = process.env.CALORIX_BUILD_DIR || path.join(packageDir, 'build', 'Release');
  withPackageCopy({ development: true }, (dir) => {
    const vendorDir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-vendor-'));
    try {
      fs.copyFileSync(path.join(buildDir, 'libphidget21.so'), path.join(vendorDir, 'libphidget21.so'));
      const result = buildVendor(dir, { CALORIX_PHIDGET21_DIR: vendorDir });
      assert.equal(result.status, 0, result.stderr);
      const built = path.join(dir, 'build', 'Release');
      assert.deepEqual(
        ['calorix_simulator.node', 'libphidget21.so'].filter((file) => fs.existsSync(path.join(built, file))),
        [],
      );
      const loaded = spawnSync(
        process.execPath,
        ['-e', `const c = require(${JSON.stringify(packageDir)});
          console.log(JSON.stringify({ sensorLibrary: c.sensorLibrary, failureNames: { ...c.failureNames },
            frozen: Object.isFrozen(c.failureNames) }));`],
        { encoding: 'utf8', env: { ...process.env, CALORIX_BUILD_DIR: built } },
      );
      assert.equal(loaded.status, 0, loaded.stderr);
      assert.deepEqual(JSON.parse(loaded.stdout), { sensorLibrary: 'vendor', failureNames: {}, frozen: true });
    } finally {
      fs.rmSync(vendorDir, { recursive: true, force: true });
    }
  });
});
