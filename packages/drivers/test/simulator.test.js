'use strict';

// The simulated sensor library's own contract, driven through
// lib/simulator.js and the probe (probe/helpers.js): handlers on library
// threads and in order, managers' reports, close, error texts, and the
// orders a real library may deliver (a bounce while opening, a re-plug
// before the detach). Failures and checks are in simulator-failures.test.js,
// the journal in simulator-journal.test.js, storms and bursts in
// simulator-storms.test.js.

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
