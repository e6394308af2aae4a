'use strict';
// What `npm pack` puts in each package's tarball: its README and LICENSE,
// every file its package.json points at, and none of the development files.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const packagesDir = path.join(__dirname, '..', '..');

// npm is no node child of a test: it gets no sanitizer runtime preloaded.
const { LD_PRELOAD: _preload, ...npmEnv } = process.env;

function packedFiles(dir) {
  const result = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], {
    cwd: dir,
    encoding: 'utf8',
    env: npmEnv,
  });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout)[0].files.map((file) => file.path);
}

// The files a package.json points at: main, types, exports targets, bins.
function pointedAt(manifest) {
  const targets = [manifest.main, manifest.types, ...Object.values(manifest.bin || {})];
  const walk = (value) => {
    if (typeof value === 'string') targets.push(value);
    else if (value && typeof value === 'object') Object.values(value).forEach(walk);
  };
  walk(manifest.exports);
  return [...new Set(targets.filter(Boolean).map((target) => path.posix.normalize(target)))];
}

const packages = {
  calorix: {
    dir: 'drivers',
    // Some of what a build from the tarball needs, the factories' script,
    // its layout and the step that makes headers of them among it.
    also: [
      'binding.gyp',
      'scripts/build.js',
      'scripts/factory-source.js',
      'src/calorix/calorix.cc',
      'src/calorix/factories.js',
      'src/calorix/result_slots.js',
      'src/calorix/sensor_library.h',
    ],
  },
  'calorix-monitor': { dir: 'monitor', also: [] },
};

for (const [name, { dir, also }] of Object.entries(packages)) {
  test(`npm pack of ${name}: README, LICENSE, what package.json points at, no development files`, () => {
    const packageDir = path.join(packagesDir, dir);
    const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
    assert.equal(manifest.name, name);
    const files = packedFiles(packageDir);
    const missing = ['README.md', 'LICENSE', 'package.json', ...pointedAt(manifest), ...also].filter(
      (file) => !files.includes(file),
    );
    assert.deepEqual(missing, []);
    const development = files.filter((file) => /^(test|bench|build|build-[^/]+|node_modules)\//.test(file));
    assert.deepEqual(development, []);
    // What the registry's page shows: its README's pictures and links come
    // from the tarball, so each relative target must be in it.
    const readme = fs.readFileSync(path.join(packageDir, 'README.md'), 'utf8');
    const targets = [...readme.matchAll(/\]\(([^)#\s]+)(?:#[^)]*)?\)/g)].map((match) => match[1]);
    const unreachable = targets
      .filter((target) => !/^[a-z]+:/.test(target))
      .map((target) => path.posix.normalize(target))
      .filter((target) => !files.includes(target));
    assert.deepEqual(unreachable, []);
  });

  test(`${name}'s package.json says where it comes from: repository with its folder, homepage, bugs, keywords`, () => {
    const manifest = JSON.parse(fs.readFileSync(path.join(packagesDir, dir, 'package.json'), 'utf8'));
    assert.equal(manifest.repository.type, 'git');
    assert.match(manifest.repository.url, /^git\+https:\/\/.+\.git$/);
    assert.equal(manifest.repository.directory, `packages/${dir}`);
    assert.match(manifest.homepage, new RegExp(`^https://.+/packages/${dir}#readme$`));
    assert.match(manifest.bugs.url, /^https:\/\/.+\/issues$/);
    assert.ok(Array.isArray(manifest.keywords) && manifest.keywords.length >= 3, 'keywords');
    assert.ok(manifest.keywords.every((keyword) => typeof keyword === 'string' && keyword === keyword.toLowerCase()));
  });
}

// What a user's tools see of the packed packages: the types resolve under
// every module setting and match the named exports Node finds at run time
// (arethetypeswrong), and the manifests point at files that are there and
// of the right format (publint).
const binDir = path.join(packagesDir, '..', 'node_modules', '.bin');

function runTool(tool, args, cwd) {
  const result = spawnSync(path.join(binDir, tool), args, { cwd, encoding: 'utf8', env: { ...npmEnv, NO_COLOR: '1' } });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

for (const [name, { dir }] of Object.entries(packages)) {
  test(`${name} passes arethetypeswrong --pack and publint --strict`, () => {
    const packageDir = path.join(packagesDir, dir);
    const attw = runTool('attw', ['--pack', '.', '--format', 'ascii'], packageDir);
    assert.equal(attw.status, 0, attw.output);
    assert.match(attw.output, /No problems found/);
    const publint = runTool('publint', ['--strict', '.'], packageDir);
    assert.equal(publint.status, 0, publint.output);
    assert.match(publint.output, /All good!/);
  });
}
