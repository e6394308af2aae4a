'use strict';
// A logger that survives unplugging: every period it reads input 0 of each
// attached board. A board unplugged between two periods, or even between
// listing and reading, is skipped until it attaches again.
//
//   node examples/survive-unplug.js [periods]     (default 12; 0 runs until Ctrl-C)
//
// On the simulated sensor library it plugs two boards, unplugs one after a
// few periods and plugs it back three periods after it has gone.
const calorix = require('calorix');
const sim = require('calorix/simulator');

const PERIOD_MS = 100;
const periods = Number(process.argv[2] ?? 12);

const attached = new Set();
let period = 0;
let goneAt = null; // the period in which the simulated board 3002 left
const api = calorix({
  onAttached(devices) {
    for (const { serialNumber } of devices) {
      attached.add(serialNumber);
      console.log(`attached ${serialNumber}`);
    }
  },
  onDetached(devices) {
    for (const { serialNumber } of devices) {
      attached.delete(serialNumber);
      if (serialNumber === 3002) goneAt = period;
      console.log(`detached ${serialNumber}`);
    }
  },
  onError() {},
});

// The board can go between the detach event and our read: the module then
// throws SERIAL_NUMBER_NOT_VALID, which only means "not here any more".
function readOrSkip(serialNumber) {
  try {
    return api.TemperatureSensor.getTemperature(serialNumber, 0);
  } catch (error) {
    if (error.code === 'SERIAL_NUMBER_NOT_VALID') return null;
    throw error;
  }
}

setInterval(() => {
  period += 1;
  const values = [];
  for (const serialNumber of [...attached].sort((a, b) => a - b)) {
    const reading = readOrSkip(serialNumber);
    if (reading === null) continue;
    values.push(`${serialNumber}=${'err' in reading ? `err ${reading.err}` : reading.temperature.toFixed(1)}`);
  }
  console.log(`period ${period}: ${values.join(' ') || 'no boards'}`);
  if (sim.available && period === 4) sim.unplug(3002);
  if (sim.available && goneAt !== null && period === goneAt + 3) {
    sim.plug({ serialNumber: 3002, inputs: [{ temperature: 30 }] });
  }
  if (period === periods) process.exit(0);
}, PERIOD_MS);

if (sim.available) {
  sim.plug({ serialNumber: 3001, inputs: [{ temperature: 20 }] });
  sim.plug({ serialNumber: 3002, inputs: [{ temperature: 30 }] });
}
process.on('SIGINT', () => process.exit(0));
