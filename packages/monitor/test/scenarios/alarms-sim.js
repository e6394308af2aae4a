'use strict';
// Runs alarm cases against the simulated sensor library, in a process of its
// own (once started, the add-on keeps its process alive). Reads go through
// the add-on and the simulator; the clock is the case's, so that "longer
// than T" needs no waiting.
//
// stdin: [{ name, config, board, steps }], each step one of
//   { at: seconds, set: [input, °C] }        setTemperature, then a read
//   { at, read: true }                       just a read
//   { at, unplug: true } / { at, plug: true }
//   { at, ambient: °C }                      setAmbient, then a read
//   { at, fail: input | 'ambient', times }   the next reads of it fail
// stdout: one JSON line { name, alarms: [[at, state, kind, input, value or
// error code]] } per case, then { codes } with the simulator's error codes.
const calorix = require('calorix');
const sim = require('calorix/simulator');
const { createLoop } = require('../../lib/loop');
const { parseConfig } = require('../../lib/config');
const { createAlarms } = require('../../lib/alarms');
const { readBoards } = require('../../lib/loop');

const OPERATIONS = {
  ambient: 'CPhidgetTemperatureSensor_getAmbientTemperature',
  input: 'CPhidgetTemperatureSensor_getTemperature',
};

async function main() {
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const cases = JSON.parse(input);
  let loop = null;
  const api = calorix({
    onAttached: (devices) => loop.attached(devices),
    onDetached: (devices) => loop.detached(devices),
    onError: () => {},
  });
  loop = createLoop(api);
  const settled = async (predicate) => {
    if (!sim.settle(5000)) throw new Error('the simulator did not settle');
    for (let i = 0; i < 500 && !predicate(); i++) await new Promise((resolve) => setTimeout(resolve, 10));
  };

  for (const { name, config: raw, board, steps } of cases) {
    const parsed = parseConfig(raw);
    if (parsed.error) throw new Error(parsed.error);
    const alarms = createAlarms(parsed.config);
    const start = Date.UTC(2026, 0, 1);
    const seen = [];
    const serial = board.serialNumber;
    sim.plug(board);
    await settled(() => loop.state.isOpen(serial));
    let plugged = true;
    for (const step of steps) {
      if (step.unplug) plugged = false;
      if (step.plug) plugged = true;
      if (step.set) sim.setTemperature(serial, step.set[0], step.set[1]);
      if (step.ambient !== undefined) sim.setAmbient(serial, step.ambient);
      if (step.unplug) sim.unplug(serial);
      if (step.plug) sim.plug(board);
      if (step.fail !== undefined) {
        const where = step.fail === 'ambient' ? {} : { input: step.fail };
        const op = step.fail === 'ambient' ? OPERATIONS.ambient : OPERATIONS.input;
        sim.fail(op, { serialNumber: serial, ...where, code: sim.errorCodes.UNKNOWN_VALUE, times: step.times });
      }
      await settled(() => loop.state.isOpen(serial) === plugged);
      const time = new Date(start + step.at * 1000);
      if (step.unplug) alarms.detached(serial, time);
      for (const record of alarms.update(readBoards(api, loop.state), time)) {
        seen.push([step.at, record.state, record.kind, record.input, record.value ?? record.error]);
      }
    }
    sim.unplug(serial);
    await settled(() => !loop.state.isOpen(serial));
    process.stdout.write(`${JSON.stringify({ name, alarms: seen })}\n`);
  }
  process.stdout.write(`${JSON.stringify({ codes: sim.errorCodes })}\n`);
  process.exit(0);
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
