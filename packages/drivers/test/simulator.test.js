'use strict';

// The simulated sensor library's own contract, driven through
// lib/simulator.js and the probe (calorix_probe.node): a small C client of
// the sensor operations whose handlers record each event with the thread it
// ran on (see probe/probe.cc).

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const sim = require('../lib/simulator.js');

const buildDir = process.env.CALORIX_BUILD_DIR || path.join(__dirname, '..', 'build', 'Release');
const probe = sim.available ? require(path.join(buildDir, 'calorix_probe.node')) : null;
const skip = sim.available ? false : 'the simulator is not built';

const UNWRITTEN = -12345;
const HANDLER_KINDS = new Set(['attach', 'attachEnd', 'detach', 'error', 'managerAttach', 'closeInHandler']);

// Serials of the test, unplugged when it ends, passed or not.
let nextSerial = 1000;
function serials(t, count) {
  const start = nextSerial;
  nextSerial += count;
  const list = Array.from({ length: count }, (_, i) => start + i);
  t.after(() => {
    // Only those plugged: a change of a serial never plugged throws.
    sim.settle();
    const present = new Set(sim.boards());
    list.filter((serialNumber) => present.has(serialNumber)).forEach((serialNumber) => sim.unplug(serialNumber));
    sim.settle();
  });
  return list;
}

function openManager(t) {
  const manager = probe.probeManagerOpen();
  assert.equal(manager.rc, 0);
  t.after(() => probe.probeManagerClose(manager.id));
  return manager.id;
}

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function settle() {
  assert.equal(sim.settle(), true, 'the dispatcher settles');
}

function eventsOf(probeId) {
  return probe.probeEvents().filter((event) => event.probe === probeId);
}

function kindsOf(probeId) {
  return eventsOf(probeId).map((event) => event.kind);
}

function waitFor(predicate, what) {
  for (let i = 0; i < 2500; i++) {
    if (predicate()) {
      return;
    }
    sleep(2);
  }
  assert.fail(`timed out waiting for ${what}`);
}

function openOn(serialNumber, options) {
  const opened = probe.probeOpen(serialNumber, options);
  assert.equal(opened.rc, 0);
  return opened.id;
}

function assertOnLibraryThreads(events) {
  const handlerEvents = events.filter((event) => HANDLER_KINDS.has(event.kind));
  assert.ok(handlerEvents.length > 0);
  for (const event of handlerEvents) {
    assert.equal(event.onMainThread, false, `${event.kind} ran on the main thread`);
    assert.equal(event.insideLibraryCall, false, `${event.kind} ran inside a library call of its caller`);
  }
}

test.beforeEach(() => {
  if (sim.available) {
    sim.clearFailures();
    probe.probeClearEvents();
  }
});

test('handlers run on library threads, never inside the call that caused them', { skip }, (t) => {
  const [early, late] = serials(t, 2);
  sim.plug({ serialNumber: early });
  settle();
  const manager = openManager(t);
  const sensor = openOn(early, { readInAttach: true });
  settle();
  sim.plug({ serialNumber: late });
  sim.raiseError(early, 7, 'cold junction out of range');
  sim.unplug(early);
  sim.plug({ serialNumber: early });
  settle();

  const reported = eventsOf(manager).map((event) => [event.kind, event.serialNumber, event.rc]);
  assert.deepEqual(reported, [
    ['managerAttach', early, 0], // already present when the manager opened
    ['managerAttach', late, 0],
    ['managerAttach', early, 0], // plugged again
  ]);
  // The first attach may come before or after the open's return is recorded.
  const events = eventsOf(sensor).filter((event) => event.kind !== 'openReturned');
  assert.deepEqual(
    events.map((event) => event.kind),
    ['attach', 'error', 'detach', 'attach'],
  );
  const attaches = events.filter((event) => event.kind === 'attach');
  assert.deepEqual(
    attaches.map((event) => [event.rc, event.value]),
    [
      [0, 4],
      [0, 4],
    ],
    'readings work inside the attach handler',
  );
  const detach = events.find((event) => event.kind === 'detach');
  assert.deepEqual([detach.rc, detach.text], [0, sim.defaultBoard.deviceName], 'identity readable on detach');
  assertOnLibraryThreads([...events, ...eventsOf(manager)]);
});

test('a manager reports each present board once per open, however its scans pile up', { skip }, (t) => {
  const [busy, present] = serials(t, 2);
  sim.plug({ serialNumber: present });
  const blocker = openOn(busy, { attachDelayMs: 100 });
  sim.plug({ serialNumber: busy });
  waitFor(() => kindsOf(blocker).includes('attach'), 'the dispatcher to be busy in a handler');
  // Both scans are queued behind that handler.
  const manager = openManager(t);
  assert.equal(probe.probeManagerReopen(manager), 0);
  settle();
  const events = eventsOf(manager);
  const closedAt = events.find((event) => event.kind === 'managerClosed').seq;
  const reported = events.filter((event) => event.kind === 'managerAttach' && event.seq > closedAt);
  assert.deepEqual(
    reported.map((event) => event.serialNumber),
    [busy, present],
  );
});

test('a sensor opened from a manager handler attaches once per plug, after that handler, on the plugged board or another', { skip }, (t) => {
  const [target, other] = serials(t, 2);
  const manager = probe.probeManagerOpen({ openOnReport: target });
  assert.equal(manager.rc, 0);
  t.after(() => probe.probeManagerClose(manager.id));
  const reports = () => eventsOf(manager.id).filter((event) => event.kind === 'managerAttach');
  const opened = () => reports().map((event) => event.value);
  t.after(() =>
    opened().forEach((id) => {
      probe.probeClose(id);
      probe.probeDelete(id);
    }),
  );
  // Told of target, the manager opens a sensor on the board being plugged;
  // told of other, one more on target, which is present but not that plug's.
  sim.plug({ serialNumber: target });
  settle();
  sim.plug({ serialNumber: other });
  settle();
  sim.unplug(target);
  sim.plug({ serialNumber: target });
  settle();

  assert.deepEqual(
    reports().map((event) => event.serialNumber),
    [target, other, target],
  );
  const [first, second, third] = opened();
  assert.deepEqual(kindsOf(first), ['openReturned', 'attach', 'detach', 'attach']);
  assert.deepEqual(kindsOf(second), ['openReturned', 'attach', 'detach', 'attach']);
  assert.deepEqual(kindsOf(third), ['openReturned', 'attach']);
  for (const id of [first, second, third]) {
    for (const event of eventsOf(id)) {
      assert.equal(event.serialNumber, target);
      assert.equal(event.insideLibraryCall, false, `${event.kind} of sensor ${id} ran inside the open`);
    }
  }
});

test('close stops the handlers of its handle and waits for one running on another thread', { skip }, (t) => {
  const [slow, selfClosing, never] = serials(t, 3);

  const sensor = openOn(slow, { attachDelayMs: 150 });
  sim.plug({ serialNumber: slow });
  waitFor(() => kindsOf(sensor).includes('attach'), 'the attach handler to start');
  assert.equal(probe.probeClose(sensor), 0);
  sim.raiseError(slow, 9, 'after close');
  sim.unplug(slow);
  sim.plug({ serialNumber: slow });
  settle();
  assert.deepEqual(kindsOf(sensor), ['openReturned', 'attach', 'attachEnd', 'closeReturned']);
  assert.equal(probe.probeDelete(sensor), 0);

  const closer = openOn(selfClosing, { closeInDetach: true });
  sim.plug({ serialNumber: selfClosing });
  sim.unplug(selfClosing);
  sim.plug({ serialNumber: selfClosing });
  settle();
  const closed = eventsOf(closer);
  assert.deepEqual(
    closed.map((event) => [event.kind, event.rc]),
    [
      ['openReturned', 0],
      ['attach', 0],
      ['detach', 0],
      ['closeInHandler', 0],
    ],
    'a detach handler closes its own handle without waiting for itself',
  );

  // A handle whose open failed is closed and deleted like any other.
  sim.fail('CPhidget_open', { serialNumber: never, code: 55 });
  const unopened = probe.probeOpen(never);
  assert.equal(unopened.rc, 55);
  assert.equal(probe.probeClose(unopened.id), 0);
  assert.equal(probe.probeDelete(unopened.id), 0);
});

test('failure injection fires the given number of times, or until cleared', { skip }, async (t) => {
  const code = 4242;
  const cases = [
    { name: 'once', times: undefined, reads: [code, 0, 0] },
    { name: 'twice', times: 2, reads: [code, code, 0] },
    { name: 'until cleared', times: Infinity, reads: [code, code, code, code] },
  ];
  for (const { name, times, reads } of cases) {
    await t.test(name, (t) => {
      const [serialNumber] = serials(t, 1);
      sim.plug({ serialNumber });
      const sensor = openOn(serialNumber);
      settle();
      sim.fail('CPhidgetTemperatureSensor_getTemperature', { serialNumber, code, times });
      const results = reads.map(() => probe.probeRead(sensor, 'temperature', 0));
      assert.deepEqual(
        results.map((read) => read.rc),
        reads,
      );
      for (const read of results) {
        assert.equal(read.value, read.rc === 0 ? 20 : UNWRITTEN, 'no output on failure');
      }
      sim.clearFailures();
      assert.deepEqual(probe.probeRead(sensor, 'temperature', 0), { rc: 0, value: 20 });
    });
  }

  await t.test('filters by serial and input; the default code is UNEXPECTED', (t) => {
    const [target, other] = serials(t, 2);
    sim.plug({ serialNumber: target });
    sim.plug({ serialNumber: other });
    const onTarget = openOn(target);
    const onOther = openOn(other);
    settle();
    sim.fail('CPhidgetTemperatureSensor_getTemperature', { serialNumber: target, input: 1, times: Infinity });
    assert.equal(probe.probeRead(onTarget, 'temperature', 0).rc, 0);
    assert.equal(probe.probeRead(onTarget, 'temperature', 1).rc, sim.errorCodes.UNEXPECTED);
    assert.equal(probe.probeRead(onOther, 'temperature', 1).rc, 0);
    assert.equal(probe.probeRead(onTarget, 'ambient').rc, 0, 'an op without inputs never matches an input filter');
  });

  await t.test('a failed open opens nothing', (t) => {
    const [serialNumber] = serials(t, 1);
    sim.plug({ serialNumber });
    settle();
    sim.fail('CPhidget_open', { serialNumber, code: 31 });
    const opened = probe.probeOpen(serialNumber);
    assert.equal(opened.rc, 31);
    settle();
    assert.deepEqual(kindsOf(opened.id), ['openReturned']);
    assert.equal(probe.probeRead(opened.id, 'serialNumber').rc, sim.errorCodes.NOT_ATTACHED);
  });

  await t.test('an unknown operation is rejected', () => {
    assert.throws(() => sim.fail('CPhidget_frobnicate'), RangeError);
    assert.throws(() => sim.fail('CPhidget_open', { times: 0 }), RangeError);
  });
});

test('reads fail with the documented codes and leave the output alone', { skip }, async (t) => {
  const codes = sim.errorCodes;
  const [present, absent, nameless] = serials(t, 3);
  sim.plug({
    serialNumber: present,
    inputs: [{ temperature: 101.5, thermocoupleType: 3, temperatureMax: 900, temperatureMin: -100 }, {}],
    ambient: { temperature: 30.5 },
  });
  sim.plug({ serialNumber: nameless, deviceName: null, deviceId: 60, deviceVersion: 7 });
  const attached = openOn(present);
  const detached = openOn(absent);
  const unnamed = openOn(nameless);
  settle();
  sim.setTemperature(present, 1, NaN);
  settle();

  const cases = [
    [attached, 'temperature', 0, false, 0, 101.5],
    [attached, 'temperatureMax', 0, false, 0, 900],
    [attached, 'temperatureMin', 0, false, 0, -100],
    [attached, 'thermocoupleType', 0, false, 0, 3],
    [attached, 'inputCount', 0, false, 0, 2],
    [attached, 'ambient', 0, false, 0, 30.5],
    [attached, 'ambientMax', 0, false, 0, 85],
    [attached, 'temperature', 1, false, codes.UNKNOWN_VALUE, UNWRITTEN],
    [attached, 'temperature', 2, false, codes.OUT_OF_BOUNDS, UNWRITTEN],
    [attached, 'thermocoupleType', -1, false, codes.OUT_OF_BOUNDS, UNWRITTEN],
    [attached, 'temperature', 0, true, codes.INVALID_ARG, UNWRITTEN],
    [attached, 'serialNumber', 0, true, codes.INVALID_ARG, UNWRITTEN],
    [detached, 'temperature', 0, false, codes.NOT_ATTACHED, UNWRITTEN],
    [detached, 'deviceId', 0, false, codes.NOT_ATTACHED, UNWRITTEN],
    [detached, 'serialNumber', 0, false, 0, absent], // an open handle knows its serial
    [unnamed, 'deviceId', 0, false, 0, 60],
    [unnamed, 'deviceVersion', 0, false, 0, 7],
  ];
  for (const [sensor, what, input, nullOut, rc, value] of cases) {
    const name = `${sensor === attached ? 'attached' : sensor === detached ? 'detached' : 'unnamed'}: ${what}(${input})${nullOut ? ', null out' : ''}`;
    await t.test(name, () => assert.deepEqual(probe.probeRead(sensor, what, input, nullOut), { rc, value }, `${what}(${input})`));
  }
  assert.deepEqual(probe.probeRead(unnamed, 'deviceName'), { rc: 0, value: null });
  assert.deepEqual(probe.probeRead(attached, 'libraryVersion'), { rc: 0, value: 'calorix-sim phidget21 1.0' });
});

test('the attached-devices array is a fresh array even when empty, ascending', { skip }, (t) => {
  const manager = openManager(t);
  settle();
  assert.deepEqual(probe.probeManagerDevices(manager), { rc: 0, arrayGiven: true, serials: [] });
  const [a, b, c] = serials(t, 3);
  for (const serialNumber of [c, a, b]) {
    sim.plug({ serialNumber });
  }
  settle();
  assert.deepEqual(probe.probeManagerDevices(manager).serials, [a, b, c]);
  assert.deepEqual(sim.boards(), [a, b, c]);
  sim.unplug(b);
  settle();
  assert.deepEqual(probe.probeManagerDevices(manager).serials, [a, c]);
});

test('the journal records calls in order with handle, serial, args and thread', { skip }, (t) => {
  const [serialNumber] = serials(t, 1);
  sim.plug({ serialNumber });
  settle();
  sim.journal.clear();
  sim.journal.start();
  const sensor = openOn(serialNumber, { readInAttach: true });
  settle();
  probe.probeRead(sensor, 'temperature', 2);
  sim.unplug(serialNumber);
  settle();
  sim.journal.stop();
  probe.probeRead(sensor, 'temperature', 0);
  const entries = sim.journal.read();

  const handle = entries[0].handle;
  assert.ok(handle > 0);
  assert.deepEqual(
    entries.map(({ op, handle: id, serial, args, rc, libraryThread }) => [op, id, serial, args, rc, libraryThread]),
    [
      ['CPhidgetTemperatureSensor_create', handle, 0, ['out'], 0, false],
      ['CPhidget_set_OnAttach_Handler', handle, 0, ['handler', 'ptr'], 0, false],
      ['CPhidget_set_OnDetach_Handler', handle, 0, ['handler', 'ptr'], 0, false],
      ['CPhidget_set_OnError_Handler', handle, 0, ['handler', 'ptr'], 0, false],
      ['CPhidget_open', handle, serialNumber, [serialNumber], 0, false],
      ['CPhidgetTemperatureSensor_getTemperatureInputCount', handle, serialNumber, ['out'], 0, true],
      ['CPhidgetTemperatureSensor_getTemperature', handle, serialNumber, [2, 'out'], 0, false],
      ['CPhidget_getDeviceName', handle, serialNumber, ['out'], 0, true],
    ],
  );
  for (let i = 1; i < entries.length; i++) {
    assert.ok(entries[i].seq > entries[i - 1].seq, 'one increasing sequence');
  }
});

// The child plugs a board, opens a manager and a sensor, reads, starts a long
// storm and then ends while the storm's threads are still running.
const CHILD = `
  const path = require('node:path');
  const sim = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'simulator.js'))});
  const probe = require(path.join(process.env.CALORIX_BUILD_DIR, 'calorix_probe.node'));
  sim.plug({ serialNumber: 3001 });
  sim.settle();
  probe.probeManagerOpen();
  const sensor = probe.probeOpen(3001).id;
  sim.settle();
  probe.probeRead(sensor, 'temperature', 3);
  sim.instruments.storm({ threads: 3, boardsPerThread: 4, cycles: 1000000, serialBase: 3100, errorEvery: 3 });
  setTimeout(() => {
    if (process.argv[1] === 'throw') throw new Error('uncaught on purpose');
    process.exit(7);
  }, 50);
`;

test('the journal file is complete and readable after the process ends', { skip }, async (t) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-journal-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const endings = [
    { how: 'exit', status: 7 },
    { how: 'throw', status: 1 },
  ];
  for (const { how, status } of endings) {
    await t.test(`after ${how}`, () => {
      const file = path.join(directory, `${how}.jsonl`);
      const child = spawnSync(process.execPath, ['-e', CHILD, how], {
        env: { ...process.env, CALORIX_SIM_JOURNAL: file, CALORIX_BUILD_DIR: buildDir },
        encoding: 'utf8',
        timeout: 60000,
      });
      assert.equal(child.signal, null, `the child crashed: ${child.stderr}`);
      assert.equal(child.status, status, child.stderr);
      const entries = sim.journal.readFile(file);
      assert.deepEqual(
        entries.map((entry) => entry.seq),
        entries.map((_, i) => i + 1),
        'every call has its line, in sequence',
      );
      const ops = entries.slice(0, 2).map((entry) => entry.op);
      assert.deepEqual(ops, ['CPhidgetManager_create', 'CPhidgetManager_set_OnAttach_Handler']);
      const open = entries.find((entry) => entry.op === 'CPhidget_open');
      assert.deepEqual([open.serial, open.args, open.rc], [3001, [3001], 0]);
      const read = entries.find((entry) => entry.op === 'CPhidgetTemperatureSensor_getTemperature');
      assert.deepEqual([read.serial, read.args, read.rc, read.libraryThread], [3001, [3, 'out'], 0, false]);
      const fromStorm = entries.filter((entry) => entry.op === 'CPhidget_getSerialNumber' && entry.libraryThread);
      assert.ok(fromStorm.length > 0, 'calls from handlers on storm threads are journaled');
    });
  }
});

test('an error text is only valid while its handler runs', { skip }, (t) => {
  const [serialNumber] = serials(t, 1);
  sim.plug({ serialNumber });
  const sensor = openOn(serialNumber);
  settle();
  sim.raiseError(serialNumber, 77, 'open thermocouple on input 2');
  sim.raiseError(serialNumber);
  settle();
  const errors = eventsOf(sensor).filter((event) => event.kind === 'error');
  assert.deepEqual(
    errors.map((event) => [event.code, event.text]),
    [
      [77, 'open thermocouple on input 2'],
      [sim.errorCodes.DEVICE_ERROR, 'simulated board error'],
    ],
  );
  if (probe.errorTextsKept) {
    // Every byte overwritten with 0xDB, which reads back as U+FFFD.
    for (const event of errors) {
      assert.equal(event.textAfter, '\uFFFD'.repeat(Buffer.byteLength(event.text)), 'overwritten after the handler');
    }
  }
});

test('a storm runs to completion and delivers every handler in order', { skip }, (t) => {
  const threads = 4;
  const boardsPerThread = 8;
  const cycles = 40;
  const errorEvery = 4;
  const serialBase = 50000;
  const watched = serialBase + 5; // thread 0's sixth board
  const manager = openManager(t);
  const sensor = openOn(watched);
  settle();
  sim.instruments.handlerStats({ enable: true, reset: true });

  sim.instruments.storm({ threads, boardsPerThread, cycles, serialBase, errorEvery });
  for (let i = 0; i < 5000 && !sim.instruments.stormDone(); i++) {
    const { rc } = probe.probeRead(sensor, 'temperature', 0);
    assert.ok(rc === 0 || rc === sim.errorCodes.NOT_ATTACHED, `read during the storm returned ${rc}`);
  }
  sim.instruments.stormWait();
  assert.equal(sim.instruments.stormDone(), true);
  const stats = sim.instruments.handlerStats({ enable: false });

  const perSerial = new Map();
  for (const event of eventsOf(manager)) {
    perSerial.set(event.serialNumber, (perSerial.get(event.serialNumber) ?? 0) + 1);
  }
  assert.equal(perSerial.size, threads * boardsPerThread);
  for (const [serialNumber, count] of perSerial) {
    assert.ok(serialNumber >= serialBase && serialNumber < serialBase + threads * boardsPerThread);
    assert.equal(count, cycles, `board ${serialNumber} reported once per plug`);
  }
  const events = eventsOf(sensor).filter((event) => event.kind !== 'openReturned');
  const expected = [];
  for (let cycle = 1; cycle <= cycles; cycle++) {
    expected.push('attach', ...(cycle % errorEvery === 0 ? ['error'] : []), 'detach');
  }
  assert.deepEqual(
    events.map((event) => event.kind),
    expected,
  );
  assertOnLibraryThreads(events);
  assert.equal(new Set(events.map((event) => event.thread)).size, 1, 'one storm thread owns the board');

  const handlerCalls = threads * boardsPerThread * cycles + expected.length;
  assert.equal(stats.count, handlerCalls);
  assert.ok(stats.p50Ns <= stats.p99Ns && stats.p99Ns <= stats.maxNs && stats.maxNs > 0);
  assert.equal(sim.instruments.handlerStats({ reset: true }).count, 0);
  assert.deepEqual(sim.boards(), []);
});

test('a burst runs attach handlers of attached sensors only: threads × events, never overlapping, none after close', { skip }, (t) => {
  const [first, second, absent, closing] = serials(t, 4);
  for (const serialNumber of [first, second, closing]) sim.plug({ serialNumber });
  const fast = [first, second].map((serialNumber) => openOn(serialNumber));
  const unattached = openOn(absent);
  const slow = openOn(closing, { attachDelayMs: 5 });
  settle();
  probe.probeClearEvents();

  // Four threads over the three attached sensors: threads 0 and 3 share the
  // first, thread 1 has the second, thread 2 the slow one.
  const threads = 4;
  const eventsPerThread = 40;
  sim.instruments.handlerStats({ enable: true, reset: true });
  sim.instruments.burst({ threads, eventsPerThread });
  waitFor(() => kindsOf(slow).includes('attachEnd'), 'the slow sensor to get a burst attach');
  assert.throws(() => sim.instruments.burst({ threads: 1, eventsPerThread: 1 }), { code: sim.errorCodes.BAD_STATE });
  assert.equal(probe.probeClose(slow), 0);
  const delivered = sim.instruments.burstWait();
  assert.equal(sim.instruments.burstDone(), true);
  const stats = sim.instruments.handlerStats({ enable: false });

  // The slow sensor's attaches end before its close returns, and none
  // starts after it; its thread then has nothing left and ends early.
  const slowKinds = kindsOf(slow);
  const slowAttaches = (slowKinds.length - 1) / 2;
  assert.ok(slowAttaches >= 1 && slowAttaches < eventsPerThread, slowKinds.join());
  assert.deepEqual(slowKinds, [...Array.from({ length: slowAttaches }, () => ['attach', 'attachEnd']).flat(), 'closeReturned']);

  const attaches = fast.map((id) => eventsOf(id).filter((event) => event.kind === 'attach'));
  assert.deepEqual(
    attaches.map((events) => events.length),
    [2 * eventsPerThread, eventsPerThread],
  );
  assert.equal(delivered, 3 * eventsPerThread + slowAttaches);
  assert.deepEqual(kindsOf(unattached), [], 'a sensor whose board is absent gets nothing');
  assert.deepEqual(
    fast.map((id) => kindsOf(id).filter((kind) => kind !== 'attach')),
    [[], []],
  );
  assert.equal(stats.count, delivered, 'the burst runs no other handler');
  assertOnLibraryThreads(attaches.flat());
  assert.deepEqual(
    attaches.map((events) => new Set(events.map((event) => event.thread)).size),
    [2, 1],
  );

  fast.forEach((id) => probe.probeClose(id));
  probe.probeClose(unattached);
  assert.throws(() => sim.instruments.burst({ threads: 1, eventsPerThread: 1 }), { code: sim.errorCodes.NOT_ATTACHED });
});

test('bounceOnOpen delivers attach and detach before the open returns, once', { skip }, (t) => {
  const [serialNumber] = serials(t, 1);
  sim.plug({ serialNumber });
  settle();
  sim.bounceOnOpen(serialNumber);
  const sensor = openOn(serialNumber);
  assert.deepEqual(kindsOf(sensor), ['attach', 'detach', 'openReturned']);
  assertOnLibraryThreads(eventsOf(sensor));
  assert.deepEqual(sim.boards(), []);
  sim.plug({ serialNumber });
  settle();
  assert.deepEqual(kindsOf(sensor), ['attach', 'detach', 'openReturned', 'attach']);
  assert.deepEqual(probe.probeRead(sensor, 'temperature', 1), { rc: 0, value: sim.defaultBoard.inputs[1].temperature });
});

test('replugOnUnplug tells the managers and new sensors of the re-plug before the old sensor detaches, once', { skip }, (t) => {
  const [serialNumber] = serials(t, 1);
  sim.plug({ serialNumber });
  settle();
  const manager = openManager(t);
  const old = openOn(serialNumber);
  settle();
  sim.replugOnUnplug(serialNumber);
  // A sensor opened before the unplug is an old one: it gets the detach.
  sim.unplug(serialNumber);
  settle();
  const events = probe.probeEvents().filter((event) => event.probe === manager || event.probe === old);
  const reports = events.filter((event) => event.probe === manager && event.kind === 'managerAttach');
  assert.equal(reports.length, 2, 'the scan when the manager opened, then the re-plug');
  const handlerKinds = (probeId) => kindsOf(probeId).filter((kind) => kind !== 'openReturned');
  assert.deepEqual(handlerKinds(old), ['attach', 'detach']);
  const detach = eventsOf(old).find((event) => event.kind === 'detach');
  assert.ok(reports[1].seq < detach.seq, 'the re-plug is reported before the old sensor detaches');
  assertOnLibraryThreads(events);
  assert.deepEqual(sim.boards(), [serialNumber], 'the board stays present');
  const fresh = openOn(serialNumber);
  settle();
  assert.deepEqual(handlerKinds(fresh), ['attach']);
  // Armed once: the next unplug is a plain one.
  sim.unplug(serialNumber);
  settle();
  assert.deepEqual(handlerKinds(fresh), ['attach', 'detach']);
  assert.deepEqual(handlerKinds(old), ['attach', 'detach'], 'the old sensor is not told again');
  assert.deepEqual(sim.boards(), []);
});

test('arguments are checked before anything is queued', { skip }, async (t) => {
  const cases = [
    () => sim.plug(),
    () => sim.plug({}),
    () => sim.plug({ serialNumber: 1.5 }),
    () => sim.plug({ serialNumber: 5, inputs: {} }),
    () => sim.plug({ serialNumber: 5, deviceName: 12 }),
    () => sim.setTemperature(5, -1, 20),
    () => sim.instruments.storm({ threads: 0, boardsPerThread: 1, cycles: 1, serialBase: 1 }),
    () => sim.instruments.burst({ threads: 2, eventsPerThread: -1 }),
    () => probe.plug({ serialNumber: 5 }),
    () => probe.unplug('5'),
  ];
  for (const call of cases) {
    await t.test(String(call).replace(/^\(\) => /, ''), () => assert.throws(call, TypeError));
  }
  assert.equal(Object.isFrozen(sim.errorCodes), true);
  assert.equal(new Set(Object.values(sim.errorCodes)).size, Object.keys(sim.errorCodes).length);
});
