'use strict';
// Temperature units of what people read: the table and the plain text can
// show Fahrenheit. Everything machines read (NDJSON, logs, metrics, MQTT)
// stays in Celsius, and so do the alarm thresholds of the config.

const UNITS = Object.freeze({
  C: Object.freeze({ name: 'C', symbol: '°C', fromCelsius: (value) => value }),
  F: Object.freeze({ name: 'F', symbol: '°F', fromCelsius: (value) => (value * 9) / 5 + 32 }),
});

// The unit named by a flag or config value (C, F, celsius, fahrenheit, in
// any case), or null.
function parseUnit(text) {
  if (typeof text !== 'string') return null;
  const name = { c: 'C', celsius: 'C', f: 'F', fahrenheit: 'F' }[text.trim().toLowerCase()];
  return name ? UNITS[name] : null;
}

module.exports = { UNITS, parseUnit };
