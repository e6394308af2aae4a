'use strict';
// What a reading is, in the one place the monitor says it: a read that
// failed, the ambient sensor's input id, and which devices are temperature
// boards. Every output asks here rather than testing the shapes itself.
//
// A reading is { input, temperature } or, when the library failed the read,
// { input, err } with the library's code and no temperature; an ambient
// read is { temperature } or { err }. The ambient sensor is input 'ambient'
// wherever an input id is a number or the ambient sensor (labels, alarms,
// log rows).

const AMBIENT = 'ambient';

// Whether the library failed this read (its code is then value.err).
function isFailed(value) {
  return 'err' in value;
}

function isAmbient(input) {
  return input === AMBIENT;
}

// The add-on's own list: the boards it opens are the ones it names. Loaded
// on first use, so that requiring the monitor's modules loads no add-on.
let deviceIds = null;

function temperatureDeviceIds() {
  if (deviceIds === null) deviceIds = require('calorix').temperatureDeviceIds;
  return deviceIds;
}

function isTemperatureBoard(device) {
  return temperatureDeviceIds().includes(device.deviceId);
}

module.exports = { AMBIENT, isFailed, isAmbient, isTemperatureBoard, temperatureDeviceIds };
