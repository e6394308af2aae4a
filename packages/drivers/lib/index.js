'use strict';
// Loads the add-on: the package's value is the function that calorix.node
// exports, with one addition, failureNames. CALORIX_BUILD_DIR selects another
// build of it (the sanitizer builds of the test suite).
const path = require('node:path');
const simulator = require('./simulator');

const buildDir = process.env.CALORIX_BUILD_DIR || path.join(__dirname, '..', 'build', 'Release');
const addonPath = path.join(buildDir, 'calorix.node');
const packageDir = path.join(__dirname, '..');

// What to do about the ways loading fails that a user can fix: the add-on was
// never built (install scripts skipped), or it was built for another Node.js
// (an upgrade across a major since the install).
function loadFailureHint(error) {
  const rebuild = `Build it with "npm rebuild calorix" (or "node scripts/build.js" in ${packageDir}).`;
  if (error.code === 'MODULE_NOT_FOUND' && String(error.message).includes(addonPath)) {
    return (
      `calorix: the add-on is not built: ${addonPath} is missing. ` +
      `Its install script builds it; it does not run when scripts were skipped (--ignore-scripts). ${rebuild}`
    );
  }
  if (/NODE_MODULE_VERSION/.test(error.message)) {
    return `calorix: the add-on was built for another version of Node.js than ${process.version}. ${rebuild}\n${error.message}`;
  }
  return null;
}

function loadAddon() {
  try {
    return require(addonPath);
  } catch (error) {
    const hint = loadFailureHint(error);
    if (hint === null) throw error;
    const failure = new Error(hint, { cause: error });
    failure.code = error.code;
    throw failure;
  }
}

// The name of each failure code that a read can report, for logs and
// displays: the codes of the simulated library when the add-on is built on
// it. The vendor library's codes have no names here: there the table is
// empty and a code shows as its number only.
function failureNamesOf(sim) {
  const names = {};
  if (sim.available) {
    for (const [name, code] of Object.entries(sim.errorCodes)) names[code] = name;
  }
  return Object.freeze(names);
}

module.exports = loadAddon();
// An own property of the exported function, beside it rather than on the
// API object the function returns, whose keys are fixed.
Object.defineProperty(module.exports, 'failureNames', { enumerable: true, value: failureNamesOf(simulator) });
