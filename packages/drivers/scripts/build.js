#!/usr/bin/env node
'use strict';
// Builds the add-on (and, unless the vendor's library is chosen, the
// simulated sensor library and its control add-on) with node-gyp.
//
// node-gyp cannot download the host's headers on a machine without network
// access, so when the headers ship beside the running node
// (<prefix>/include/node) they are passed with --nodedir.
//
//   node scripts/build.js            simulated sensor library (default)
//   node scripts/build.js --vendor   link the vendor's installed phidget21
//   CALORIX_SENSOR_LIBRARY=vendor    the same, for npm install
//   CALORIX_PHIDGET21_DIR=<dir>      the folder that holds the vendor library,
//                                    when it is in no standard folder
//   CALORIX_WERROR=1 or 0            warnings are errors, or not (default:
//                                    errors in a development tree only)
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..');

function findNodeGyp() {
  if (process.env.npm_config_node_gyp && fs.existsSync(process.env.npm_config_node_gyp)) {
    return process.env.npm_config_node_gyp;
  }
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch {
    // Not installed as a package: use the copy that ships with npm.
  }
  const prefix = path.dirname(path.dirname(process.execPath));
  const candidates = [
    path.join(prefix, 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
    path.join(path.dirname(process.execPath), 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
  ];
  const found = candidates.find((candidate) => fs.existsSync(candidate));
  if (!found) {
    throw new Error('node-gyp not found: install it with "npm install -g node-gyp"');
  }
  return found;
}

function localNodeDir() {
  const prefix = path.dirname(path.dirname(process.execPath));
  return fs.existsSync(path.join(prefix, 'include', 'node', 'common.gypi')) ? prefix : null;
}

// A rebuild for another runtime (npm rebuild --target=… --dist-url=…, as for
// Electron) leaves the headers to node-gyp, which fetches that runtime's.
function isForOtherRuntime(env = process.env) {
  return Boolean(env.npm_config_target || env.npm_config_nodedir || env.npm_config_dist_url || env.npm_config_disturl);
}

// Warnings are errors in a development tree (one with the tests, which the
// published package leaves out; CI builds such a tree) and never in a
// user's install, where a compiler newer than ours may warn about sound code.
function isStrict(env = process.env, dir = packageDir) {
  if (env.CALORIX_WERROR === '1' || env.CALORIX_WERROR === '0') return env.CALORIX_WERROR === '1';
  return fs.existsSync(path.join(dir, 'test'));
}

const MULTIARCH = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu', ia32: 'i386-linux-gnu' };

// The file the linker needs and the folders it is looked for in.
function vendorLibrary(env, platform, arch) {
  const dir = env.CALORIX_PHIDGET21_DIR;
  if (platform === 'win32') {
    const programFiles = env.ProgramFiles || 'C:\\Program Files';
    const folder = path.win32.join(programFiles, 'Phidgets', ...(arch === 'ia32' ? [] : ['x64']));
    return { file: 'phidget21.lib', dirs: [dir || folder] };
  }
  if (platform === 'darwin') {
    return { file: 'Phidget21.framework', dirs: [dir || '/Library/Frameworks'] };
  }
  const multiarch = MULTIARCH[arch] ? [`/usr/lib/${MULTIARCH[arch]}`, `/lib/${MULTIARCH[arch]}`] : [];
  const searched = (env.LIBRARY_PATH || '').split(path.delimiter).filter(Boolean);
  const standard = [...searched, '/usr/local/lib', '/usr/lib', ...multiarch, '/usr/lib64', '/lib'];
  return { file: 'libphidget21.so', dirs: dir ? [dir] : standard };
}

// Checked before anything is compiled, since the linker would fail late and
// obscurely: { dir } where the vendor's library is, or { message } saying
// where to put it.
function findVendorLibrary(env = process.env, platform = process.platform, arch = process.arch) {
  const { file, dirs } = vendorLibrary(env, platform, arch);
  const dir = dirs.find((candidate) => fs.existsSync(path.join(candidate, file)));
  if (dir) return { dir };
  const where = env.CALORIX_PHIDGET21_DIR
    ? `CALORIX_PHIDGET21_DIR is ${env.CALORIX_PHIDGET21_DIR}, which holds no ${file}`
    : `looked in ${dirs.join(', ')}`;
  return {
    message:
      `calorix: the vendor's sensor library (${file}) was not found: ${where}.\n` +
      `Install the vendor's phidget21 library there, or set CALORIX_PHIDGET21_DIR to the folder that holds ${file}.`,
  };
}

function gypArguments({ vendor, strict, debug, nodeDir, libraryDir }) {
  const args = [];
  if (nodeDir) args.push(`--nodedir=${nodeDir}`);
  if (debug) args.push('--debug');
  args.push('--', `-Dcalorix_vendor_library=${vendor ? 1 : 0}`, `-Dcalorix_werror=${strict ? 1 : 0}`);
  if (libraryDir) args.push(`-Dcalorix_library_dir=${libraryDir}`);
  return args;
}

function main() {
  const vendor = process.argv.includes('--vendor') || process.env.CALORIX_SENSOR_LIBRARY === 'vendor';
  let libraryDir = null;
  if (vendor) {
    const library = findVendorLibrary();
    if (library.message) {
      console.error(library.message);
      process.exit(1);
    }
    if (process.env.CALORIX_PHIDGET21_DIR) libraryDir = library.dir;
  }
  const args = gypArguments({
    vendor,
    strict: isStrict(),
    debug: process.env.CALORIX_DEBUG_BUILD === '1',
    nodeDir: isForOtherRuntime() ? null : localNodeDir(),
    libraryDir,
  });
  const result = spawnSync(process.execPath, [findNodeGyp(), 'rebuild', ...args], { cwd: packageDir, stdio: 'inherit' });
  process.exit(result.status ?? 1);
}

if (require.main === module) {
  main();
}

module.exports = { findNodeGyp, localNodeDir, isStrict, findVendorLibrary, gypArguments };
