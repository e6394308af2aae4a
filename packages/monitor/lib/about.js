'use strict';
// What runs: the monitor's version and support page, the add-on's version
// and the sensor library it was built on, and the simulator's control
// module when it is that one.


const MONITOR_PACKAGE = require('../package.json');
const MONITOR_VERSION = MONITOR_PACKAGE.version;

// The origin's support page, when the package names one.
const MONITOR_URL = MONITOR_PACKAGE.homepage;

// Which sensor library the add-on runs on: 'simulated' or 'vendor' ('unknown'
// from an add-on too old to say).
function sensorLibraryOf(calorix) {
  return calorix.sensorLibrary ?? 'unknown';
}

function addonVersion() {
  try {
    return require('calorix/package.json').version;
  } catch {
    return 'unknown';
  }
}

// The simulated library's control module, when the add-on runs on it.
function loadSimulator() {
  try {
    const sim = require('calorix/simulator');
    return sim && sim.available ? sim : null;
  } catch {
    return null;
  }
}

// Which sensor library the add-on runs on, for --version, without starting it.
function addonSensorLibrary() {
  try {
    return sensorLibraryOf(require('calorix'));
  } catch {
    return 'the add-on cannot be loaded';
  }
}

// The add-on, or null once it is said that it cannot be loaded.
function loadCalorix(io) {
  try {
    return require('calorix');
  } catch (error) {
    const reason = String(error.message).split('\n')[0];
    io.stderr.write(`calorix-monitor: cannot load the calorix add-on: ${reason}\n(build it with "npm install")\n`);
    return null;
  }
}

module.exports = { MONITOR_VERSION, MONITOR_URL, sensorLibraryOf, addonVersion, loadSimulator, addonSensorLibrary, loadCalorix };
