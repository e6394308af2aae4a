'use strict';
// Loads the add-on: the package's value is the function that calorix.node
// exports, with sensorLibrary, failureNames and temperatureDeviceIds beside
// it, which the add-on defines itself. CALORIX_BUILD_DIR selects another build of it (the
// sanitizer builds of the test suite).
//
// Nothing else is loaded here, and nothing is added to the function: a
// reload (a cleared require cache, a test runner's fresh module registry)
// then costs one small module and a new function, and finds nothing to
// define again on a function the add-on's cache still holds.
const path = require('node:path');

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
      `calorix: the add-on was never built: ${addonPath} is missing. Its install script did not run: ` +
      `npm skips it with --ignore-scripts, and blocks it in a project that has not allowed it ` +
      `("npm install-scripts approve calorix" allows it). Build it now with: npm rebuild calorix`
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

module.exports = loadAddon();
// The names ES modules may import, for Node's scan of this file's source;
// never run.
0 && (module.exports = { failureNames, sensorLibrary, temperatureDeviceIds });
