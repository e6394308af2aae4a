'use strict';
// Loads the add-on: the package's value is exactly the function that
// calorix.node exports. CALORIX_BUILD_DIR selects another build of it
// (the sanitizer builds of the test suite).
const path = require('node:path');

const buildDir = process.env.CALORIX_BUILD_DIR || path.join(__dirname, '..', 'build', 'Release');

module.exports = require(path.join(buildDir, 'calorix.node'));
