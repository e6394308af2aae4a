#!/usr/bin/env node
'use strict';
// What a folder of Node.js headers is: the Node.js release it belongs to, and
// the C++ standard the add-on is compiled with against it. binding.gyp asks
// for the standard, so that every build (node-gyp run directly, as
// @electron/rebuild does, included) uses the one the headers need:
//
//   node scripts/headers.js cxx-standard <node_root_dir>   prints 17 or 20
//   node scripts/headers.js version <node_root_dir>        prints e.g. v22.24.0
//
// A folder is an installed prefix (<dir>/include/node/…, as node-gyp
// downloads them and as Node.js installs them) or a source tree (<dir>/src/
// and <dir>/deps/v8/include/).
const fs = require('node:fs');
const path = require('node:path');

function firstExisting(candidates) {
  return candidates.find((candidate) => fs.existsSync(candidate)) ?? null;
}

function defines(file, names) {
  const text = fs.readFileSync(file, 'utf8');
  const values = {};
  for (const name of names) {
    const match = text.match(new RegExp(`^#define ${name} (\\d+)\\s*$`, 'm'));
    if (!match) throw new Error(`${file} defines no ${name}`);
    values[name] = Number(match[1]);
  }
  return values;
}

// { version: 'v22.24.0', major: 22, file } of the headers in dir, or null
// when dir holds no node_version.h.
function nodeVersion(dir) {
  const file = firstExisting([path.join(dir, 'include', 'node', 'node_version.h'), path.join(dir, 'src', 'node_version.h')]);
  if (!file) return null;
  const found = defines(file, ['NODE_MAJOR_VERSION', 'NODE_MINOR_VERSION', 'NODE_PATCH_VERSION']);
  const major = found.NODE_MAJOR_VERSION;
  return { version: `v${major}.${found.NODE_MINOR_VERSION}.${found.NODE_PATCH_VERSION}`, major, file };
}

// { major, minor } of the V8 whose headers are in dir.
function v8Version(dir) {
  const file = firstExisting([
    path.join(dir, 'include', 'node', 'v8-version.h'),
    path.join(dir, 'deps', 'v8', 'include', 'v8-version.h'),
  ]);
  if (!file) throw new Error(`no v8-version.h in ${dir}`);
  const found = defines(file, ['V8_MAJOR_VERSION', 'V8_MINOR_VERSION']);
  return { major: found.V8_MAJOR_VERSION, minor: found.V8_MINOR_VERSION };
}

// C++20 from V8 12.4 on: Node.js 22 (V8 12.4) has its headers compiled as
// C++20 by MSVC, and the v8config.h of Node.js 24 (V8 13.6) refuses anything
// older. Older headers stay on C++17, the standard Node.js 20 is built with.
function cxxStandard(dir) {
  const { major, minor } = v8Version(dir);
  return major > 12 || (major === 12 && minor >= 4) ? 20 : 17;
}

function main(argv) {
  const [what, dir] = argv;
  if (!dir || (what !== 'cxx-standard' && what !== 'version')) {
    console.error('usage: node scripts/headers.js cxx-standard|version <node headers folder>');
    return 2;
  }
  if (what === 'cxx-standard') {
    console.log(cxxStandard(dir));
    return 0;
  }
  const found = nodeVersion(dir);
  if (!found) {
    console.error(`no node_version.h in ${dir}`);
    return 1;
  }
  console.log(found.version);
  return 0;
}

if (require.main === module) {
  process.exitCode = main(process.argv.slice(2));
}

module.exports = { nodeVersion, v8Version, cxxStandard };
