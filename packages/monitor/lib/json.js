'use strict';
// NDJSON lines of the monitor: one object per reading or event, each with
// the ISO time first and the type second, so that lines read well in a log.
// Temperatures are in Celsius, and the records that hold one say so.
const { isFailed } = require('./readings');

function line(type, fields, now = new Date()) {
  return `${JSON.stringify({ time: now.toISOString(), type, ...fields })}\n`;
}

// A reading as the add-on gives it: {input, temperature} or {input, err}. A
// failure code that has a name gets it beside the number, as errName.
function withErrorName(value, errorName) {
  const name = isFailed(value) && errorName ? errorName(value.err) : undefined;
  return name === undefined ? value : { ...value, errName: name };
}

// A reading with the label of its input, when the config gives one.
function temperatureLine(type, serialNumber, value, now, { errorName, label } = {}) {
  const unit = 'temperature' in value ? { unit: 'celsius' } : {};
  const named = label ? { label } : {};
  return line(type, { serialNumber, ...named, ...withErrorName(value, errorName), ...unit }, now);
}

function reading(serialNumber, value, now, options) {
  return temperatureLine('reading', serialNumber, value, now, options);
}

function ambient(serialNumber, value, now, options) {
  return temperatureLine('ambient', serialNumber, value, now, options);
}

function deviceEvent(type, device, now) {
  return line(type, { device }, now);
}

function error(value, now) {
  return line('error', { serialNumber: value.serialNumber, code: value.code, description: value.description }, now);
}

function notice(message, now) {
  return line('notice', { message }, now);
}

// An alarm record of lib/alarms.js, as it is: it has its own time and type.
function alarm(record) {
  return `${JSON.stringify(record)}\n`;
}

module.exports = { line, reading, ambient, deviceEvent, error, notice, alarm };
