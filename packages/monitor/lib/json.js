'use strict';
// NDJSON lines of the monitor: one object per reading or event, each with
// the ISO time first and the type second, so that lines read well in a log.

function line(type, fields, now = new Date()) {
  return `${JSON.stringify({ time: now.toISOString(), type, ...fields })}\n`;
}

// A reading as the add-on gives it: {input, temperature} or {input, err}. A
// failure code that has a name gets it beside the number, as errName.
function withErrorName(value, errorName) {
  const name = 'err' in value && errorName ? errorName(value.err) : undefined;
  return name === undefined ? value : { ...value, errName: name };
}

function reading(serialNumber, value, now, errorName) {
  return line('reading', { serialNumber, ...withErrorName(value, errorName) }, now);
}

function ambient(serialNumber, value, now, errorName) {
  return line('ambient', { serialNumber, ...withErrorName(value, errorName) }, now);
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

module.exports = { line, reading, ambient, deviceEvent, error, notice };
