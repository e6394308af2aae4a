'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, scenariosOf, assertClean } = require('./harness');
const { deviceKeys } = require('../src/calorix/result_slots');

// Run as `node events.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, {
  oneBatchInAttachOrder,
  thousandsInAttachOrder,
  burstsFromManyThreads,
  detachAsItWas,
  callbackScope,
  callbackException,
  sensorErrors,
  stormExactlyOnce,
  textsOwnedByRecords,
  backlogOfPlainObjects,
});
if (!scenario) return;

async function oneBatchInAttachOrder({ calorix, sim, report, waitFor, board, noop }) {
  const calls = [];
  calorix({ onAttached: (devices) => calls.push(devices), onDetached: noop, onError: noop });
  for (const serial of [300, 100, 200]) sim.plug(board(serial, { deviceName: `board ${serial}` }));
  sim.settle(); // blocks the main thread until the library's threads are idle
  await waitFor(() => calls.length > 0);
  await new Promise((resolve) => setTimeout(resolve, 50));
  report(calls);
  process.exit(0);
}

test('boards attached while the main thread is blocked arrive as one batch, in attach order', async () => {
  const result = await runScenario(scenario.oneBatchInAttachOrder);
  assertClean(result);
  const [calls] = result.reports;
  assert.equal(calls.length, 1, 'one callback call for the three events');
  assert.deepEqual(
    calls[0].map((d) => [d.serialNumber, d.deviceName]),
    [
      [300, 'board 300'],
      [100, 'board 100'],
      [200, 'board 200'],
    ],
  );
  assert.deepEqual(Object.keys(calls[0][0]), deviceKeys);
});

// More records than a queue holds before it first grows, several times
// over: the queue goes on in new sequences, which the drain joins.
async function thousandsInAttachOrder({ calorix, sim, report, waitFor, board, noop }) {
  const calls = [];
  calorix({ onAttached: (devices) => calls.push(devices.map((d) => d.serialNumber)), onDetached: noop, onError: noop });
  const serials = Array.from({ length: 3000 }, (_, i) => 20000 + ((i * 7919) % 3000));
  for (const serial of serials) sim.plug(board(serial));
  sim.settle();
  await waitFor(() => calls.flat().length === serials.length);
  report({ calls: calls.length, inOrder: calls[0].join() === serials.join() });
  process.exit(0);
}

test('thousands of boards attached while the main thread is blocked arrive as one batch, in attach order', async () => {
  const result = await runScenario(scenario.thousandsInAttachOrder);
  assertClean(result);
  assert.deepEqual(result.reports[0], { calls: 1, inOrder: true });
});

// Library threads appending at once leave their records to whichever of
// them holds the queue's lock. A burst thread of four raises attaches on
// two boards in turn, so each thread's order shows as two serials that
// alternate throughout the batches; records from different threads
// interleave as they come. First with the main thread draining as they
// come, then with it blocked while eight threads fill the queue past what
// it holds, so that appenders wait while room is made.
async function burstsFromManyThreads({ calorix, sim, report, waitFor, board, noop }) {
  let records = [];
  calorix({ onAttached: (devices) => records.push(...devices.map((d) => d.serialNumber)), onDetached: noop, onError: noop });
  const serials = [730, 731, 732, 733, 734, 735, 736, 737];
  for (const serial of serials) sim.plug(board(serial));
  await waitFor(() => records.length === serials.length);
  sim.settle();
  const outcome = (perThread, threads) => {
    const count = (serial) => records.filter((s) => s === serial).length;
    const alternate = (a, b) => {
      const both = records.filter((s) => s === a || s === b);
      return both.length > 0 && both.every((s, i) => s === (i % 2 === 0 ? both[0] : both[0] === a ? b : a));
    };
    return {
      total: records.length,
      perSerial: serials.map(count),
      expected: (threads * perThread) / serials.length,
      withPartner: serials.map((a) => serials.some((b) => b !== a && alternate(a, b))),
    };
  };
  records = [];
  sim.instruments.burst({ threads: 4, eventsPerThread: 4000 });
  await waitFor(() => records.length >= 4 * 4000);
  sim.instruments.burstWait();
  await new Promise((resolve) => setTimeout(resolve, 20));
  const draining = outcome(4000, 4);
  records = [];
  sim.instruments.burst({ threads: 8, eventsPerThread: 6000 });
  sim.instruments.burstWait();
  await waitFor(() => records.length >= 8 * 6000);
  await new Promise((resolve) => setTimeout(resolve, 20));
  report({ draining, blocked: outcome(6000, 8) });
  process.exit(0);
}

test('attaches from many library threads at once each arrive once, in the order each thread raised them', async () => {
  const result = await runScenario(scenario.burstsFromManyThreads);
  assertClean(result);
  const { draining, blocked } = result.reports[0];
  for (const run of [draining, blocked]) {
    assert.equal(run.total, run.expected * 8);
    assert.deepEqual(run.perSerial, Array(8).fill(run.expected));
  }
  assert.deepEqual(draining.withPartner, Array(8).fill(true), "each thread's two boards alternate");
});

// A backlog is made by one call into script and handed over as one array;
// with indexed properties on the prototypes that arrays meet, it is made
// another way, with the same result.
async function backlogOfPlainObjects({ calorix, sim, report, waitFor, board, noop }, environments) {
  const calls = [];
  calorix({ onAttached: (devices) => calls.push(devices), onDetached: noop, onError: noop });
  const serials = [710, 711, 712, 713, 714, 715, 716, 717];
  for (const serial of serials) sim.plug(board(serial, { deviceName: `backlog board ${serial}`, deviceVersion: serial - 700 }));
  await waitFor(() => calls.flat().length === serials.length);
  sim.settle();
  // A longer backlog first: the backlogs below are shorter than the
  // longest one met, as a long-running process's are, and each after the
  // first has the same length as the one before it.
  calls.length = 0;
  sim.instruments.burst({ threads: 8, eventsPerThread: 200 });
  sim.instruments.burstWait();
  await waitFor(() => calls.flat().length === 8 * 200);
  const outcomes = {};
  for (const environment of environments) {
    if (environment === 'setter on Array.prototype[600]') {
      Object.defineProperty(Array.prototype, '600', { configurable: true, set() {} });
    } else if (environment === 'element on Object.prototype[3]') {
      Object.prototype[3] = 'hostile';
    } else if (environment === 'setter on Object.prototype.deviceName') {
      Object.defineProperty(Object.prototype, 'deviceName', { configurable: true, set() {} });
    }
    calls.length = 0;
    // Blocked until every burst thread is done: one drain takes them all.
    sim.instruments.burst({ threads: 8, eventsPerThread: 160 });
    sim.instruments.burstWait();
    await waitFor(() => calls.flat().length === 8 * 160);
    const [devices] = calls;
    outcomes[environment] = {
      calls: calls.length,
      length: devices.length,
      perSerial: serials.map((serial) => devices.filter((d) => d.serialNumber === serial).length),
      allPlain: devices.every(
        (d) =>
          Object.getPrototypeOf(d) === Object.prototype &&
          Object.keys(d).join() === deviceKeys.join() &&
          d.deviceName === `backlog board ${d.serialNumber}` &&
          d.deviceVersion === d.serialNumber - 700 &&
          d.deviceId === 50 &&
          Object.prototype.hasOwnProperty.call(d, 'deviceName'),
      ),
      ownElements: Object.keys(devices).length,
      libraryVersions: [...new Set(devices.map((d) => d.libraryVersion))].length,
    };
    delete Array.prototype[600];
    delete Object.prototype[3];
    delete Object.prototype.deviceName;
  }
  report(outcomes);
  process.exit(0);
}

test('a backlog of many records arrives as one array of plain device objects, whatever the prototypes hold', async (t) => {
  const environments = ['plain', 'setter on Array.prototype[600]', 'element on Object.prototype[3]', 'setter on Object.prototype.deviceName'];
  const result = await runScenario(scenario.backlogOfPlainObjects, { args: [environments] });
  assertClean(result);
  const [outcomes] = result.reports;
  for (const environment of environments) {
    await t.test(environment, () =>
      assert.deepEqual(
        outcomes[environment],
        { calls: 1, length: 1280, perSerial: Array(8).fill(160), allPlain: true, ownElements: 1280, libraryVersions: 1 },
        environment,
      ),
    );
  }
});

async function detachAsItWas({ calorix, sim, report, waitFor, board, noop }) {
  const attached = [];
  const detached = [];
  const api = calorix({
    onAttached: (devices) => attached.push(...devices),
    onDetached: (devices) => detached.push(...devices),
    onError: noop,
  });
  sim.plug(board(42, { deviceName: 'probe', deviceVersion: 7 }));
  await waitFor(() => attached.length === 1);
  sim.unplug(42);
  await waitFor(() => detached.length === 1);
  await waitFor(() => sim.settle(100));
  let afterDetach;
  try {
    api.TemperatureSensor.getAmbient(42);
  } catch (error) {
    afterDetach = `${error.constructor.name}: ${error.message}`;
  }
  sim.plug(board(42, { deviceName: 'probe', deviceVersion: 7 }));
  await waitFor(() => attached.length === 2);
  const ambient = api.TemperatureSensor.getAmbient(42);
  const opens = sim.journal.read().filter((e) => e.op === 'CPhidget_open' && e.serial === 42);
  report({ attached, detached, afterDetach, ambient, opens: opens.length, handles: new Set(opens.map((e) => e.handle)).size });
  process.exit(0);
}

test('a detach reports the device as it was, removes the serial, and a re-plug is opened afresh', async () => {
  const result = await runScenario(scenario.detachAsItWas);
  assertClean(result);
  const [r] = result.reports;
  assert.deepEqual(r.detached[0], r.attached[0], 'the detach record was captured before the handle was closed');
  assert.equal(r.detached[0].deviceName, 'probe');
  assert.equal(r.detached[0].deviceVersion, 7);
  assert.equal(r.afterDetach, 'Error: SERIAL_NUMBER_NOT_VALID');
  assert.deepEqual(r.attached[1], r.attached[0]);
  assert.equal(typeof r.ambient.temperature, 'number');
  assert.equal(r.opens, 2, 'the re-plugged board was opened again');
  assert.equal(r.handles, 2, 'with a new handle');
});

async function callbackScope({ calorix, sim, report, waitFor, board, noop }) {
  const order = [];
  let receiver = 'unset';
  calorix({
    onAttached(devices) {
      'use strict';
      receiver = this;
      order.push(`attached:${devices.length}`);
      process.nextTick(() => order.push('tick'));
      Promise.resolve().then(() => order.push('promise'));
      return 'ignored';
    },
    onDetached(devices) {
      order.push(`detached:${devices.length}`);
    },
    onError: noop,
  });
  // Attach and detach both queued before the loop turns: both drains run
  // in the same turn, attached first.
  sim.plug(board(7));
  sim.settle();
  sim.unplug(7);
  sim.settle();
  await waitFor(() => order.some((entry) => entry.startsWith('detached')));
  await new Promise((resolve) => setTimeout(resolve, 20));
  report({ order, receiver });
  process.exit(0);
}

test('callbacks: receiver null, inside the host callback scope, results ignored', async () => {
  const result = await runScenario(scenario.callbackScope);
  assertClean(result);
  assert.deepEqual(result.reports[0], {
    order: ['attached:1', 'tick', 'promise', 'detached:1'],
    receiver: null,
  });
});

async function callbackException({ calorix, sim, report, waitFor, board, noop }) {
  const caught = [];
  const attached = [];
  process.on('uncaughtException', (error) => caught.push(error.message));
  calorix({
    onAttached(devices) {
      attached.push(...devices.map((d) => d.serialNumber));
      if (attached.length === 1) throw new Error('callback failed');
    },
    onDetached: noop,
    onError: noop,
  });
  sim.plug(board(1));
  await waitFor(() => caught.length === 1);
  sim.plug(board(2));
  await waitFor(() => attached.length === 2);
  report({ caught, attached });
  process.exit(0);
}

test('an exception thrown by a callback reaches uncaughtException and later events still arrive', async () => {
  const result = await runScenario(scenario.callbackException);
  assertClean(result);
  assert.deepEqual(result.reports[0], { caught: ['callback failed'], attached: [1, 2] });
});

async function sensorErrors({ calorix, sim, report, waitFor, board, noop }) {
  const errors = [];
  const attached = [];
  calorix({ onAttached: (d) => attached.push(...d), onDetached: noop, onError: (e) => errors.push(...e) });
  sim.plug(board(9));
  await waitFor(() => attached.length === 1);
  sim.raiseError(9, 13, 'thermocouple open circuit');
  sim.raiseError(9, 4, 'ümlaut überhitzt');
  await waitFor(() => errors.length === 2);
  report(errors);
  process.exit(0);
}

test('sensor errors reach onError with serial, code and text', async () => {
  const result = await runScenario(scenario.sensorErrors);
  assertClean(result);
  assert.deepEqual(result.reports[0], [
    { serialNumber: 9, code: 13, description: 'thermocouple open circuit' },
    { serialNumber: 9, code: 4, description: 'ümlaut überhitzt' },
  ]);
});

async function stormExactlyOnce({ calorix, sim, report, waitFor }, threads, boardsPerThread, cycles, errorEvery) {
  const counts = new Map();
  const bump = (kind, serial) => {
    const key = `${kind}:${serial}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  };
  let queries = 0;
  const api = calorix({
    onAttached: (devices) => devices.forEach((d) => bump('attached', d.serialNumber)),
    onDetached: (devices) => devices.forEach((d) => bump('detached', d.serialNumber)),
    onError: (errors) => errors.forEach((e) => bump('error', e.serialNumber)),
  });
  sim.instruments.storm({ threads, boardsPerThread, cycles, serialBase: 1000, errorEvery });
  // Query the storm's boards while they come and go.
  while (!sim.instruments.stormDone()) {
    for (let serial = 1000; serial < 1000 + threads * boardsPerThread; serial++) {
      try {
        const reading = api.TemperatureSensor.getTemperature(serial, [0, 1]);
        if (reading.length !== 2) throw new Error('bad reading');
        queries += 1;
      } catch (error) {
        if (error.message !== 'SERIAL_NUMBER_NOT_VALID') throw error;
      }
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
  sim.settle();
  const total = threads * boardsPerThread * cycles;
  const sum = (kind) => [...counts].filter(([k]) => k.startsWith(kind)).reduce((a, [, n]) => a + n, 0);
  await waitFor(() => sum('attached') >= total && sum('detached') >= total);
  await new Promise((resolve) => setTimeout(resolve, 50));
  report({ counts: Object.fromEntries(counts), queries, tableEmpty: api.Manager.listDevices().length });
  process.exit(0);
}

test('a storm of attaches, detaches and errors from several library threads: every event exactly once', async () => {
  const result = await runScenario(scenario.stormExactlyOnce, { args: [4, 8, 40, 5], journal: false });
  assertClean(result);
  const [{ counts, tableEmpty }] = result.reports;
  for (let serial = 1000; serial < 1032; serial++) {
    assert.equal(counts[`attached:${serial}`], 40, `attaches of ${serial}`);
    assert.equal(counts[`detached:${serial}`], 40, `detaches of ${serial}`);
    assert.equal(counts[`error:${serial}`], 8, `errors of ${serial}`);
  }
  assert.equal(Object.keys(counts).length, 32 * 3, 'no event for a board that was not in the storm');
  assert.equal(tableEmpty, 0, 'every storm board is unplugged at the end');
});

// A record's texts are read on the main thread, after its sensor may have
// been deleted; the simulated library frees (and overwrites) a handle's
// texts on delete, so a record that kept the library's pointers shows
// them garbled, or ASan reports the read.
async function textsOwnedByRecords({ calorix, sim, report, waitFor, board, noop }, cases) {
  const attached = [];
  const detached = [];
  calorix({
    onAttached: (devices) => attached.push(...devices.map((d) => [d.serialNumber, d.deviceName, d.libraryVersion])),
    onDetached: (devices) => detached.push(...devices.map((d) => [d.serialNumber, d.deviceName, d.libraryVersion])),
    onError: noop,
  });
  // Each board is plugged and unplugged before the loop turns: its detach
  // is queued while the attach drain reclaims sensors closed before.
  for (const { serialNumber, deviceName } of cases) {
    sim.plug(board(serialNumber, { deviceName }));
    sim.unplug(serialNumber);
    sim.settle();
    await new Promise((resolve) => setImmediate(resolve));
  }
  await waitFor(() => detached.length === cases.length);
  report({ attached, detached });
  process.exit(0);
}

// The module copies each distinct text once into a table of the process
// (64 entries, texts of up to 119 bytes) and a record points at that copy;
// a longer text, or any new one once the table is full, is the record's
// own copy. The cases fill the table (the library's version takes one
// entry) and go past it, meet a text of the table again once it is full,
// and hold texts on both sides of the longest an entry takes.
test('attach and detach records keep their texts after the sensor is deleted, each with its own board', async () => {
  const long = `Board with a long name ${'x'.repeat(80)}`;
  const name = (length, mark) => `${mark} `.padEnd(length, 'y');
  const cases = [
    { serialNumber: 801, deviceName: 'Simulated Temperature Sensor' },
    { serialNumber: 802, deviceName: long },
    { serialNumber: 803, deviceName: null },
    { serialNumber: 804, deviceName: '' },
    { serialNumber: 805, deviceName: name(119, 'longest interned') },
    { serialNumber: 806, deviceName: name(120, 'one past the longest') },
    { serialNumber: 807, deviceName: name(300, 'far past the longest') },
    ...Array.from({ length: 80 }, (_, i) => ({ serialNumber: 810 + i, deviceName: `Board ${810 + i}` })),
    { serialNumber: 900, deviceName: 'Simulated Temperature Sensor' },
    { serialNumber: 901, deviceName: name(119, 'longest, table full') },
    { serialNumber: 902, deviceName: `Board ${810}` },
  ];
  const result = await runScenario(scenario.textsOwnedByRecords, { args: [cases] });
  assertClean(result);
  const { attached, detached } = result.reports[0];
  const libraryVersion = attached[0][2];
  assert.match(libraryVersion, /^calorix-sim /);
  const expected = cases.map(({ serialNumber, deviceName }) => [serialNumber, deviceName ?? '', libraryVersion]);
  assert.deepEqual(attached, expected);
  assert.deepEqual(detached, expected);
});
