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

function main() {
  const useVendor = process.argv.includes('--vendor') || process.env.CALORIX_SENSOR_LIBRARY === 'vendor';
  const args = [findNodeGyp(), 'rebuild'];
  const nodeDir = localNodeDir();
  if (nodeDir) {
    args.push(`--nodedir=${nodeDir}`);
  }
  if (process.env.CALORIX_DEBUG_BUILD === '1') {
    args.push('--debug');
  }
  args.push('--', `-Dcalorix_vendor_library=${useVendor ? 1 : 0}`);
  const result = spawnSync(process.execPath, args, { cwd: packageDir, stdio: 'inherit' });
  process.exit(result.status ?? 1);
}

if (require.main === module) {
  main();
}

module.exports = { findNodeGyp, localNodeDir };
