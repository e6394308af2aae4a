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
const { scenariosOf, scenarioArguments } = require('./harness');
const { findNodeGyp, localNodeDir, isStrict, gypArguments } = require('../scripts/build');

const packageDir = path.join(__dirname, '..');
// node-gyp, python and make are no node children of a test: no sanitizer
// runtime preloaded into them.
const { LD_PRELOAD: _preload, ...toolEnv } = process.env;

// Run as `node build.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, { reportLibrary });
if (!scenario) return;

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

// Loads the package (against the build its CALORIX_BUILD_DIR names) and
// reports which sensor library it says it runs on.
function reportLibrary() {
  const c = require(packageDir);
  console.log(
    JSON.stringify({ sensorLibrary: c.sensorLibrary, failureNames: { ...c.failureNames }, frozen: Object.isFrozen(c.failureNames) }),
  );
}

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
      const loaded = spawnSync(process.execPath, scenarioArguments(scenario.reportLibrary), {
        encoding: 'utf8',
        env: { ...process.env, CALORIX_BUILD_DIR: built },
      });
      assert.equal(loaded.status, 0, loaded.stderr);
      assert.deepEqual(JSON.parse(loaded.stdout), { sensorLibrary: 'vendor', failureNames: {}, frozen: true });
    } finally {
      fs.rmSync(vendorDir, { recursive: true, force: true });
    }
  });
});

// ---- The headers, the standard, and a build that is already there --------

const { cxxStandard } = require('../scripts/headers');

function writeHeaders(dir, { node, v8 }) {
  const include = path.join(dir, 'include', 'node');
  fs.mkdirSync(include, { recursive: true });
  if (node) {
    const [major, minor, patch] = node.split('.');
    fs.writeFileSync(
      path.join(include, 'node_version.h'),
      `#define NODE_MAJOR_VERSION ${major}\n#define NODE_MINOR_VERSION ${minor}\n#define NODE_PATCH_VERSION ${patch}\n`,
    );
  }
  if (v8) {
    const [major, minor] = v8.split('.');
    fs.writeFileSync(path.join(include, 'v8-version.h'), `#define V8_MAJOR_VERSION ${major}\n#define V8_MINOR_VERSION ${minor}\n`);
  }
  return dir;
}

function withTempDir(run) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-headers-'));
  try {
    return run(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the C++ standard follows the headers: 17 up to V8 12.3, 20 from V8 12.4', async (t) => {
  const cases = { '11.3': 17, '12.3': 17, '12.4': 20, '13.6': 20, '14.6': 20 };
  for (const [v8, standard] of Object.entries(cases)) {
    await t.test(`V8 ${v8}: C++${standard}`, () =>
      withTempDir((dir) => assert.equal(cxxStandard(writeHeaders(dir, { v8 })), standard, `V8 ${v8}`)),
    );
  }
});

test(
  'the generated build states that standard once: no -std of node-gyp or of the headers is left',
  { skip: !localNodeDir() && 'no Node.js headers beside node' },
  () => {
    withPackageCopy({ development: true }, (dir) => {
      const args = gypArguments({ vendor: false, strict: true, nodeDir: localNodeDir() });
      const configured = spawnSync(process.execPath, [findNodeGyp(), 'configure', ...args], {
        cwd: dir,
        encoding: 'utf8',
        env: { ...toolEnv, npm_config_nodedir: localNodeDir() },
      });
      assert.equal(configured.status, 0, configured.stderr);
      for (const target of ['calorix', 'phidget21', 'calorix_simulator']) {
        const makefile = fs.readFileSync(path.join(dir, 'build', `${target}.target.mk`), 'utf8');
        const standards = new Set(makefile.match(/-std=\S+/g));
        assert.deepEqual([...standards], [`-std=c++${cxxStandard(localNodeDir())}`], target);
        assert.match(makefile, /-DV8_IMMINENT_DEPRECATION_WARNINGS=1/, target);
      }
    });
  },
);

// Xcode takes the standard from CLANG_CXX_LANGUAGE_STANDARD, which the
// headers' common.gypi sets too: gyp's Xcode generator (it runs anywhere)
// shows which one the project ends with.
const hasPython = spawnSync('python3', ['--version'], { env: toolEnv }).status === 0;

test(
  'the Xcode project states the same standard, not the one of the headers',
  { skip: (!localNodeDir() && 'no Node.js headers beside node') || (!hasPython && 'no python3') },
  () => {
    withPackageCopy({ development: true }, (dir) => {
      const nodeDir = localNodeDir();
      const nodeGypDir = path.dirname(path.dirname(findNodeGyp()));
      const args = gypArguments({ vendor: false, strict: true, nodeDir });
      const env = { ...toolEnv, npm_config_nodedir: nodeDir };
      const configured = spawnSync(process.execPath, [findNodeGyp(), 'configure', ...args], { cwd: dir, encoding: 'utf8', env });
      assert.equal(configured.status, 0, configured.stderr);
      const generated = spawnSync(
        'python3',
        [path.join(nodeGypDir, 'gyp', 'gyp_main.py'), 'binding.gyp', '-f', 'xcode', '-DOS=mac', '--depth=.',
          '--generator-output=xcode', '-I', 'build/config.gypi', '-I', path.join(nodeGypDir, 'addon.gypi'),
          '-I', path.join(nodeDir, 'include', 'node', 'common.gypi'), `-Dnode_root_dir=${nodeDir}`,
          `-Dnode_gyp_dir=${nodeGypDir}`, '-Dnode_lib_file=node.lib', `-Dmodule_root_dir=${dir}`, '-Dnode_engine=v8',
          '-Dcalorix_vendor_library=1', '-Dcalorix_werror=1'],
        { cwd: dir, encoding: 'utf8', env },
      );
      assert.equal(generated.status, 0, generated.stderr);
      const project = fs.readFileSync(path.join(dir, 'xcode', 'binding.xcodeproj', 'project.pbxproj'), 'utf8');
      const standards = new Set([...project.matchAll(/CLANG_CXX_LANGUAGE_STANDARD = "?([^";]+)"?;/g)].map((m) => m[1]));
      assert.deepEqual([...standards], [`c++${cxxStandard(nodeDir)}`]);
      assert.doesNotMatch(project, /-std=/);
    });
  },
);

// A stand-in for node-gyp: records each call and leaves the files a build
// of the simulated library leaves.
const fakeNodeGyp = `
const fs = require('node:fs');
const path = require('node:path');
fs.appendFileSync(process.env.CALORIX_TEST_GYP_LOG, JSON.stringify({ args: process.argv.slice(2), nodedir: process.env.npm_config_nodedir }) + '\\n');
const out = path.join(process.cwd(), 'build', 'Release');
fs.mkdirSync(out, { recursive: true });
for (const name of ['calorix.node', 'libphidget21.so', 'calorix_simulator.node', 'calorix_probe.node']) fs.writeFileSync(path.join(out, name), '');
`;

function withFakeNodeGyp(run) {
  withTempDir((tools) => {
    const gyp = path.join(tools, 'node-gyp.js');
    const log = path.join(tools, 'calls');
    fs.writeFileSync(gyp, fakeNodeGyp);
    const { npm_config_nodedir: _nodedir, npm_package_config_node_gyp_nodedir: _own, ...env } = toolEnv;
    const build = (dir, extraEnv = {}, args = []) => {
      fs.rmSync(log, { force: true });
      const result = spawnSync(process.execPath, ['scripts/build.js', ...args], {
        cwd: dir,
        encoding: 'utf8',
        env: { ...env, npm_config_node_gyp: gyp, CALORIX_TEST_GYP_LOG: log, ...extraEnv },
      });
      const calls = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').map((line) => JSON.parse(line)) : [];
      return { ...result, calls };
    };
    run(build);
  });
}

test('headers of another Node.js stop the build before node-gyp runs, in one line saying which and what to do', () => {
  withFakeNodeGyp((build) => {
    withPackageCopy({ development: false }, (dir) => {
      withTempDir((headers) => {
        const cases = {
          'npm_config_nodedir, another release': { key: 'npm_config_nodedir', node: '19.8.1', found: 'are of Node.js v19.8.1' },
          'npm_config_nodedir, no node_version.h': { key: 'npm_config_nodedir', node: null, found: 'hold no node_version.h' },
          "the package's node-gyp nodedir": { key: 'npm_package_config_node_gyp_nodedir', node: '18.20.8', found: 'are of Node.js v18.20.8' },
        };
        for (const [name, { key, node, found }] of Object.entries(cases)) {
          fs.rmSync(headers, { recursive: true, force: true });
          writeHeaders(headers, { node, v8: '11.3' });
          const result = build(dir, { [key]: headers });
          assert.equal(result.status, 1, name);
          assert.deepEqual(result.calls, [], `${name}: node-gyp did not run`);
          const lines = result.stderr.trim().split('\n');
          assert.equal(lines.length, 1, `${name}: ${result.stderr}`);
          assert.ok(lines[0].startsWith(`calorix: the Node.js headers in ${headers}, named by `), lines[0]);
          assert.ok(lines[0].includes(`${found}, but this is Node.js ${process.version} (${process.execPath})`), lines[0]);
          assert.match(lines[0], /set it to the folder of v[\d.]+'s headers/);
        }
      });
    });
  });
});

test(
  "the running Node.js's headers named by npm_config_nodedir go to node-gyp, as its argument and its setting",
  { skip: !localNodeDir() && 'no Node.js headers beside node' },
  () => {
    withFakeNodeGyp((build) => {
      withPackageCopy({ development: false }, (dir) => {
        const result = build(dir, { npm_config_nodedir: localNodeDir() });
        assert.equal(result.status, 0, result.stderr);
        assert.equal(result.calls.length, 1);
        assert.equal(result.calls[0].nodedir, localNodeDir());
        assert.ok(result.calls[0].args.includes(`--nodedir=${localNodeDir()}`), result.calls[0].args.join(' '));
      });
    });
  },
);

test('a build that is there is kept: built again only when sources, library, ABI change, or with --force', () => {
  withFakeNodeGyp((build) => {
    withPackageCopy({ development: false }, (dir) => {
      withTempDir((libraryDir) => {
        fs.writeFileSync(path.join(libraryDir, 'libphidget21.so'), '');
        const stamp = path.join(dir, 'build', 'calorix-build.json');
        const steps = [
          ['the first build', () => {}, {}, [], true],
          ['nothing changed', () => {}, {}, [], false],
          ['a source changed', () => fs.appendFileSync(path.join(dir, 'src', 'calorix', 'engine.h'), '\n'), {}, [], true],
          ['nothing changed since', () => {}, {}, [], false],
          ['binding.gyp changed', () => fs.appendFileSync(path.join(dir, 'binding.gyp'), '\n'), {}, [], true],
          ['the vendor library chosen', () => {}, { CALORIX_SENSOR_LIBRARY: 'vendor', CALORIX_PHIDGET21_DIR: libraryDir }, [], true],
          ['the vendor library again', () => {}, { CALORIX_SENSOR_LIBRARY: 'vendor', CALORIX_PHIDGET21_DIR: libraryDir }, [], false],
          ['the simulated library again', () => {}, {}, [], true],
          [
            'built for another Node.js ABI',
            () => fs.writeFileSync(stamp, JSON.stringify({ ...JSON.parse(fs.readFileSync(stamp, 'utf8')), abi: '1' })),
            {},
            [],
            true,
          ],
          ['the add-on removed', () => fs.rmSync(path.join(dir, 'build', 'Release', 'calorix.node')), {}, [], true],
          ['--force', () => {}, {}, ['--force'], true],
          ['up to date once more', () => {}, {}, [], false],
          ['the tests and their probe beside it', () => {
            fs.mkdirSync(path.join(dir, 'test', 'probe'), { recursive: true });
            fs.writeFileSync(path.join(dir, 'test', 'probe', 'probe.cc'), '// probe\n');
          }, {}, [], true],
          ['the probe changed', () => fs.appendFileSync(path.join(dir, 'test', 'probe', 'probe.cc'), '\n'), {}, [], true],
          ['the probe removed from the build', () => fs.rmSync(path.join(dir, 'build', 'Release', 'calorix_probe.node')), {}, [], true],
          ['all there again', () => {}, {}, [], false],
        ];
        for (const [name, change, env, args, rebuilds] of steps) {
          change();
          const result = build(dir, env, args);
          assert.equal(result.status, 0, `${name}: ${result.stderr}`);
          assert.equal(result.calls.length, rebuilds ? 1 : 0, name);
          if (rebuilds) assert.equal(result.calls[0].args[0], 'rebuild', name);
          else assert.match(result.stdout, /^calorix: build\/Release is up to date .*not built again/, name);
        }
      });
    });
  });
});
