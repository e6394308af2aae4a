'use strict';
// Reads every input and the ambient temperature of each temperature board
// once, then exits.
//
//   node examples/read-once.js
//
// On the simulated sensor library it plugs two boards first; on the vendor's
// library it reads the boards that are plugged in.
const calorix = require('calorix');
const sim = require('calorix/simulator');

const WAIT_MS = 2000; // how long boards have to attach

function format(value) {
  if ('err' in value) return `error ${value.err}${calorix.failureNames[value.err] ? ` ${calorix.failureNames[value.err]}` : ''}`;
  return `${value.temperature.toFixed(2)} °C`;
}

const boards = new Set();
const api = calorix({
  onAttached(devices) {
    for (const device of devices) boards.add(device.serialNumber);
  },
  onDetached(devices) {
    for (const device of devices) boards.delete(device.serialNumber);
  },
  onError() {},
});

if (sim.available) {
  sim.plug({ serialNumber: 1001, inputs: [{ temperature: 21.5 }, { temperature: 180 }] });
  sim.plug({ serialNumber: 1002, deviceId: 60, inputs: [{ temperature: 37, thermocoupleType: 2 }] });
}

// Boards attach on the library's threads and are announced on this thread:
// wait until the simulated ones are in, or for the vendor's a fixed time.
const expected = sim.available ? 2 : Infinity;
const started = Date.now();
const timer = setInterval(() => {
  if (boards.size < expected && Date.now() - started < WAIT_MS) return;
  clearInterval(timer);
  for (const serialNumber of [...boards].sort((a, b) => a - b)) {
    const details = api.TemperatureSensor.getDetails(serialNumber);
    const inputs = Object.values(details.inputs).map((input) => input.input);
    console.log(`${details.deviceName} ${serialNumber}: ambient ${format(api.TemperatureSensor.getAmbient(serialNumber))}`);
    for (const reading of api.TemperatureSensor.getTemperature(serialNumber, inputs)) {
      console.log(`  input ${reading.input} (${details.inputs[reading.input].thermocoupleType}): ${format(reading)}`);
    }
  }
  if (boards.size === 0) console.log('no temperature board attached');
  // The module keeps the event loop alive: the program ends itself.
  process.exit(0);
}, 10);
