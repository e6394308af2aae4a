#!/usr/bin/env node
'use strict';
// Reclamation while handlers of the closed sensors still run: boards are
// plugged, burst threads deliver their attach handlers again and again,
// and the boards are unplugged meanwhile, so that a detach closes and
// retires a sensor while the burst's handlers of it are starting or
// running, and the main thread reclaims it. With the simulator's
// closeWithoutWaiting, nothing but the add-on's own counting keeps a
// sensor from being deleted under a running handler. Exits 0 when every
// detach arrived once, with its board's texts, and 1 otherwise.
//
//   node test/stress/reclaim.js [--rounds 20] [--boards 8] [--threads 4]
//     [--events 20000]
// CALORIX_BUILD_DIR selects the build, as for the tests.
const path = require('node:path');

const packageDir = path.join(__dirname, '..', '..');

function parseArgs(argv) {
  const knobs = { rounds: 20, boards: 8, threads: 4, events: 20000 };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in knobs) || !Number.isInteger(Number(argv[i + 1]))) throw new Error(`unknown or incomplete argument ${argv[i]}`);
    knobs[name] = Number(argv[i + 1]);
  }
  return knobs;
}

const pause = (wait) => new Promise((resolve) => wait(resolve));

async function main() {
  const knobs = parseArgs(process.argv.slice(2));
  const calorix = require(packageDir);
  const sim = require(path.join(packageDir, 'lib', 'simulator.js'));
  sim.closeWithoutWaiting(true);
  const attached = new Set();
  const detached = [];
  const problems = [];
  const deviceName = sim.defaultBoard.deviceName;
  calorix({
    onAttached: (devices) => devices.forEach((device) => attached.add(device.serialNumber)),
    onDetached: (devices) => {
      for (const device of devices) {
        if (device.deviceName !== deviceName) problems.push(`detach of ${device.serialNumber} named ${JSON.stringify(device.deviceName)}`);
        detached.push(device.serialNumber);
      }
    },
    onError() {},
  });
  const end = Date.now() + 60000;
  for (let round = 0; round < knobs.rounds && problems.length === 0; round++) {
    const serials = Array.from({ length: knobs.boards }, (_, i) => 5000 + round * knobs.boards + i);
    serials.forEach((serialNumber) => sim.plug({ serialNumber }));
    while (!serials.every((serial) => attached.has(serial)) && Date.now() < end) await pause((resolve) => setTimeout(resolve, 1));
    sim.instruments.burst({ threads: knobs.threads, eventsPerThread: knobs.events });
    serials.forEach((serialNumber) => sim.unplug(serialNumber));
    const wanted = (round + 1) * knobs.boards;
    while ((!sim.instruments.burstDone() || detached.length < wanted) && Date.now() < end) await pause(setImmediate);
    sim.instruments.burstWait();
    if (detached.length !== wanted) problems.push(`round ${round}: ${detached.length} of ${wanted} detaches`);
  }
  const expected = Array.from({ length: knobs.rounds * knobs.boards }, (_, i) => 5000 + i);
  if (problems.length === 0 && JSON.stringify([...detached].sort((a, b) => a - b)) !== JSON.stringify(expected)) {
    problems.push(`detaches ${detached.length}, not each board once`);
  }
  process.stdout.write(`${JSON.stringify({ ...knobs, detached: detached.length })}\n`);
  for (const problem of problems.slice(0, 20)) process.stderr.write(`reclaim: ${problem}\n`);
  process.exit(problems.length === 0 ? 0 : 1);
}

main();
