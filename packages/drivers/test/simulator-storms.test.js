'use strict';

// The simulator's storms and bursts: every handler delivered, in order, on
// library threads, read back through the probe (probe/helpers.js).

const assert = require('node:assert/strict');
const test = require('node:test');

const {
  sim,
  probe,
  skip,
  serials,
  openManager,
  settle,
  eventsOf,
  kindsOf,
  waitFor,
  openOn,
  assertOnLibraryThreads,
  clearBeforeEach,
} = require('./probe/helpers.js');

test.beforeEach(clearBeforeEach);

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
