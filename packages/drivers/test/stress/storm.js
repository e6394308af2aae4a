#!/usr/bin/env node
'use strict';
// Storm scenario: the simulator's storm threads plug, raise errors on and
// unplug many boards while the main thread queries them and the callbacks
// run. Exits 0 when every event was delivered exactly once and in the order
// of its queue, and every query either answered or threw
// SERIAL_NUMBER_NOT_VALID; prints the problems and exits 1 otherwise.
//
//   node test/stress/storm.js [--threads 4] [--boards 4] [--cycles 50]
//     [--error-every 0] [--serial-base 10000] [--query-in-callbacks]
//     [--exit-after-events N] [--workers 0] [--replug-every 0] [--timeout-ms 120000]
//     [--close-without-waiting]
//
// --exit-after-events ends the process with process.exit(0) once N events
// have arrived, while the storm still runs (delivery so far is checked).
// --replug-every N makes every N-th cycle's unplugs re-plug their boards
// before the old sensors' detach handlers run (the simulator's
// replugOnUnplug); each queue still sees the same events in the same order.
// --close-without-waiting turns on the simulator's closeWithoutWaiting: a
// close returns while handlers of its handle may still be starting or
// running, and handlers pause before they start.
// --workers N loads calorix in N worker threads, a few at a time, during
// the storm; each tries to start it (NOT_MAIN_THREAD) and ends. None of that
// may disturb delivery or the teardown.
// CALORIX_BUILD_DIR selects the build, as for the tests.
//
// Storm thread t owns the serials base + t * boards + k, k < boards; each
// cycle c = 1..cycles it plugs them in k order, raises an error on each when
// c is a multiple of error-every, then unplugs them in k order. So restricted
// to one thread's serials, each queue's deliveries are fully determined.
const path = require('node:path');
const { startInWorkerSource } = require('../scenario');

const packageDir = path.join(__dirname, '..', '..');
const DEVICE_ERROR = 109;

function stormErrorText(cycle, serialNumber) {
  return `simulated storm error ${cycle} on board ${serialNumber}`;
}

// The events storm thread `t` causes, in the order it causes them.
function expectedEvents(t, { boards, cycles, errorEvery, serialBase }) {
  const first = serialBase + t * boards;
  const serials = Array.from({ length: boards }, (_, k) => first + k);
  const attached = [];
  const errors = [];
  for (let cycle = 1; cycle <= cycles; cycle++) {
    attached.push(...serials);
    if (errorEvery > 0 && cycle % errorEvery === 0) {
      for (const serialNumber of serials) {
        errors.push({ serialNumber, code: DEVICE_ERROR, description: stormErrorText(cycle, serialNumber) });
      }
    }
  }
  return { attached, detached: attached.slice(), errors };
}

function ownerOf(serialNumber, { threads, boards, serialBase }) {
  const t = Math.floor((serialNumber - serialBase) / boards);
  return serialNumber >= serialBase && t < threads ? t : -1;
}

const sameEvent = (a, b) =>
  typeof a === 'number' ? a === b : a.serialNumber === b.serialNumber && a.code === b.code && a.description === b.description;

// Compares one queue's deliveries of one thread with what it caused: equal
// when complete, a prefix when the process is ending early.
function compareStream(name, t, seen, expected, complete, problems) {
  const length = Math.min(seen.length, expected.length);
  for (let i = 0; i < length; i++) {
    if (!sameEvent(seen[i], expected[i])) {
      problems.push(`${name} of thread ${t}: delivery ${i} is ${JSON.stringify(seen[i])}, expected ${JSON.stringify(expected[i])}`);
      return;
    }
  }
  if (seen.length > expected.length) {
    problems.push(`${name} of thread ${t}: ${seen.length} deliveries, only ${expected.length} caused`);
  } else if (complete && seen.length < expected.length) {
    problems.push(`${name} of thread ${t}: ${seen.length} of ${expected.length} delivered`);
  }
}

// events: { attached: [serial], detached: [serial], errors: [{serialNumber, code, description}] }
// in delivery order. Returns a list of problems, empty when delivery is right.
function checkDelivery(events, knobs, { complete = true } = {}) {
  const problems = [];
  const perThread = Array.from({ length: knobs.threads }, () => ({ attached: [], detached: [], errors: [] }));
  for (const queue of ['attached', 'detached', 'errors']) {
    for (const event of events[queue]) {
      const serialNumber = typeof event === 'number' ? event : event.serialNumber;
      const t = ownerOf(serialNumber, knobs);
      if (t < 0) {
        problems.push(`${queue}: serial ${serialNumber} belongs to no storm thread`);
      } else {
        perThread[t][queue].push(event);
      }
    }
  }
  perThread.forEach((seen, t) => {
    const expected = expectedEvents(t, knobs);
    for (const queue of ['attached', 'detached', 'errors']) {
      compareStream(queue, t, seen[queue], expected[queue], complete, problems);
    }
  });
  return problems;
}

const DEVICE_KEYS = require('../../src/calorix/result_slots').deviceKeys.join(',');

// Storm boards are the simulator's default board. A device's texts are
// read after its sensor may have been deleted: they must be its own.
let expectedTexts = null;

function checkDevice(device, where) {
  if (Object.keys(device).join(',') !== DEVICE_KEYS) {
    throw new Error(`${where}: device keys ${Object.keys(device)}`);
  }
  if (expectedTexts !== null) {
    const { deviceName, libraryVersion } = expectedTexts;
    if (device.deviceName !== deviceName || !libraryVersion.test(device.libraryVersion)) {
      throw new Error(`${where}: texts ${JSON.stringify([device.deviceName, device.libraryVersion])} of ${device.serialNumber}`);
    }
  }
}

function checkReading(reading, input, where) {
  const keys = Object.keys(reading).join(',');
  const ok =
    reading.input === input &&
    ((keys === 'input,temperature' && typeof reading.temperature === 'number') ||
      (keys === 'input,err' && Number.isInteger(reading.err) && reading.err !== 0));
  if (!ok) throw new Error(`${where}: malformed reading ${JSON.stringify(reading)}`);
}

// One round of queries on one serial. A serial that is not open throws
// SERIAL_NUMBER_NOT_VALID; anything else thrown is a failure.
function querySerial(api, serialNumber, counts) {
  const sensor = api.TemperatureSensor;
  const calls = [
    () => checkReading(sensor.getTemperature(serialNumber, 1), 1, 'getTemperature'),
    () => {
      const readings = sensor.getTemperature(serialNumber, [0, 3, 7, -1]);
      [0, 3, 7, -1].forEach((input, i) => checkReading(readings[i], input, 'getTemperature[]'));
    },
    () => {
      const ambient = sensor.getAmbient(serialNumber);
      const keys = Object.keys(ambient).join(',');
      if (keys !== 'temperature' && keys !== 'err') throw new Error(`getAmbient: ${JSON.stringify(ambient)}`);
    },
    () => {
      const details = sensor.getDetails(serialNumber);
      if (details.serialNumber !== serialNumber && details.serialNumber !== 0) {
        throw new Error(`getDetails: serial ${details.serialNumber} for ${serialNumber}`);
      }
      if (Object.keys(details.inputs).length !== Math.max(details.numberOfInputs, 0)) {
        throw new Error(`getDetails: ${details.numberOfInputs} inputs, listed ${Object.keys(details.inputs)}`);
      }
    },
  ];
  for (const call of calls) {
    try {
      call();
      counts.answered++;
    } catch (error) {
      if (error.constructor !== Error || error.message !== 'SERIAL_NUMBER_NOT_VALID') throw error;
      counts.notValid++;
    }
  }
}

function parseArgs(argv) {
  const knobs = {
    threads: 4,
    boards: 4,
    cycles: 50,
    errorEvery: 0,
    serialBase: 10000,
    queryInCallbacks: false,
    closeWithoutWaiting: false,
    exitAfterEvents: 0,
    workers: 0,
    replugEvery: 0,
    timeoutMs: 120000,
  };
  const names = {
    '--threads': 'threads',
    '--boards': 'boards',
    '--cycles': 'cycles',
    '--error-every': 'errorEvery',
    '--serial-base': 'serialBase',
    '--exit-after-events': 'exitAfterEvents',
    '--workers': 'workers',
    '--replug-every': 'replugEvery',
    '--timeout-ms': 'timeoutMs',
  };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--query-in-callbacks') {
      knobs.queryInCallbacks = true;
    } else if (argv[i] === '--close-without-waiting') {
      knobs.closeWithoutWaiting = true;
    } else if (names[argv[i]] && Number.isInteger(Number(argv[i + 1]))) {
      knobs[names[argv[i]]] = Number(argv[++i]);
    } else {
      throw new Error(`unknown or incomplete argument ${argv[i]}`);
    }
  }
  return knobs;
}

const WORKERS_AT_ONCE = 5;

// Starts `count` workers, WORKERS_AT_ONCE at a time; outcomes collects
// what each reported, and done() tells whether all of them have exited.
function loadInWorkers(count, outcomes) {
  const { Worker } = require('node:worker_threads');
  let started = 0;
  let exited = 0;
  const startOne = () => {
    started++;
    const worker = new Worker(startInWorkerSource(), { eval: true });
    worker.on('message', (outcome) => outcomes.push(outcome));
    worker.on('error', (error) => outcomes.push(`worker error: ${error.message}`));
    worker.on('exit', () => {
      exited++;
      if (started < count) startOne();
    });
  };
  for (let i = 0; i < Math.min(count, WORKERS_AT_ONCE); i++) startOne();
  return () => exited === count;
}

function main() {
  const knobs = parseArgs(process.argv.slice(2));
  const calorix = require(packageDir);
  const sim = require(path.join(packageDir, 'lib', 'simulator.js'));
  expectedTexts = { deviceName: sim.defaultBoard.deviceName, libraryVersion: /^calorix-sim / };
  if (knobs.closeWithoutWaiting) sim.closeWithoutWaiting(true);
  const started = Date.now();
  const events = { attached: [], detached: [], errors: [] };
  const counts = { answered: 0, notValid: 0, callbackQueries: 0, batches: 0 };
  const lastSerial = knobs.serialBase + knobs.threads * knobs.boards - 1;
  let api;
  let failure = null;
  const fail = (error) => {
    failure = failure || error;
  };
  const onDevices = (queue) => (devices) => {
    counts.batches++;
    for (const device of devices) {
      checkDevice(device, queue);
      events[queue].push(device.serialNumber);
    }
    if (knobs.queryInCallbacks) {
      try {
        for (const device of devices) querySerial(api, device.serialNumber, counts);
        api.Manager.listDevices().forEach((device) => checkDevice(device, 'listDevices'));
        counts.callbackQueries++;
      } catch (error) {
        fail(error);
      }
    }
  };
  api = calorix({
    onAttached: onDevices('attached'),
    onDetached: onDevices('detached'),
    onError: (errors) => {
      counts.batches++;
      events.errors.push(...errors.map(({ serialNumber, code, description }) => ({ serialNumber, code, description })));
    },
  });
  sim.instruments.storm({
    threads: knobs.threads,
    boardsPerThread: knobs.boards,
    cycles: knobs.cycles,
    serialBase: knobs.serialBase,
    errorEvery: knobs.errorEvery,
    replugEvery: knobs.replugEvery,
  });
  const total = knobs.threads * knobs.boards * knobs.cycles * 2 + expectedErrorCount(knobs);
  const delivered = () => events.attached.length + events.detached.length + events.errors.length;
  const workerOutcomes = [];
  const workersDone = knobs.workers > 0 ? loadInWorkers(knobs.workers, workerOutcomes) : () => true;

  const finish = (complete) => {
    const problems = failure ? [`query or callback failed: ${failure.stack || failure}`] : [];
    problems.push(...checkDelivery(events, knobs, { complete }));
    const wrongOutcomes = workerOutcomes.filter((outcome) => outcome !== 'Error: NOT_MAIN_THREAD');
    if (wrongOutcomes.length > 0) problems.push(`workers: ${wrongOutcomes.join('; ')}`);
    if (complete && workerOutcomes.length !== knobs.workers) {
      problems.push(`workers: ${workerOutcomes.length} of ${knobs.workers} reported`);
    }
    const summary = {
      ...knobs,
      attached: events.attached.length,
      detached: events.detached.length,
      errors: events.errors.length,
      workersReported: workerOutcomes.length,
      ...counts,
      ms: Date.now() - started,
    };
    process.stdout.write(`${JSON.stringify(summary)}\n`);
    for (const problem of problems.slice(0, 20)) process.stderr.write(`storm: ${problem}\n`);
    process.exit(problems.length === 0 ? 0 : 1);
  };

  let serial = knobs.serialBase;
  const tick = () => {
    if (failure) return finish(false);
    if (knobs.exitAfterEvents > 0 && delivered() >= knobs.exitAfterEvents) return finish(false);
    if (sim.instruments.stormDone() && delivered() >= total && workersDone()) return finish(true);
    if (Date.now() - started > knobs.timeoutMs) {
      fail(new Error(`timed out after ${knobs.timeoutMs} ms with ${delivered()} of ${total} events`));
      return finish(false);
    }
    try {
      for (let i = 0; i < 8; i++) {
        querySerial(api, serial, counts);
        serial = serial >= lastSerial ? knobs.serialBase : serial + 1;
      }
      api.Manager.listDevices().forEach((device) => checkDevice(device, 'listDevices'));
    } catch (error) {
      fail(error);
    }
    setImmediate(tick);
  };
  setImmediate(tick);
}

function expectedErrorCount({ threads, boards, cycles, errorEvery }) {
  return errorEvery > 0 ? threads * boards * Math.floor(cycles / errorEvery) : 0;
}

module.exports = { checkDelivery, expectedEvents, expectedErrorCount, stormErrorText };

if (require.main === module) {
  main();
}
