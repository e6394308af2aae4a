'use strict';
// A logger that survives unplugging: every period it reads input 0 of each
// attached board. A board unplugged between two periods, or even between
// listing and reading, is skipped until it attaches again.
//
//   node examples/survive-unplug.js [periods]     (default 12; 0 runs until Ctrl-C)
//
// On the simulated sensor library it plugs two boards, re-plugs one at once
// (its new attach then arrives before its old detach), unplugs the other
// after a few periods and plugs it back three periods after it has gone.
const calorix = require('calorix');
const sim = require('calorix/simulator');

const PERIOD_MS = 100;
const periods = Number(process.argv[2] ?? 12);

// Attach and detach events arrive in batches of their own, so a board
// unplugged and plugged straight back can show its new attach before its old
// detach: attach, attach, detach. A set of serials would then lose a board
// that is there. Counting per serial is right in any order: a board is
// attached while it has had more attaches than detaches.
const attachCount = new Map();
function count(serialNumber, change) {
  const total = (attachCount.get(serialNumber) ?? 0) + change;
  if (total === 0) attachCount.delete(serialNumber);
  else attachCount.set(serialNumber, total);
}
const attachedSerials = () => [...attachCount].filter(([, total]) => total > 0).map(([serial]) => serial);

let period = 0;
let goneAt = null; // the period in which the simulated board 3002 left
const api = calorix({
  onAttached(devices) {
    for (const { serialNumber } of devices) {
      count(serialNumber, +1);
      console.log(`attached ${serialNumber}`);
    }
  },
  onDetached(devices) {
    for (const { serialNumber } of devices) {
      count(serialNumber, -1);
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
  for (const serialNumber of attachedSerials().sort((a, b) => a - b)) {
    const reading = readOrSkip(serialNumber);
    if (reading === null) continue;
    values.push(`${serialNumber}=${'err' in reading ? `err ${reading.err}` : reading.temperature.toFixed(1)}`);
  }
  console.log(`period ${period}: ${values.join(' ') || 'no boards'}`);
  if (sim.available && period === 2) {
    sim.replugOnUnplug(3001); // out and straight back in, before its detach is told
    sim.unplug(3001);
  }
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
