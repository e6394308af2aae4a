'use strict';
// The probe (calorix_probe.node), a small C client of the sensor operations
// whose handlers record each event with the thread it ran on (probe.cc), and
// what the simulator's tests do with it.
const assert = require('node:assert/strict');
const path = require('node:path');

const sim = require('../../lib/simulator.js');

const buildDir = process.env.CALORIX_BUILD_DIR || path.join(__dirname, '..', '..', 'build', 'Release');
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

// Each test starts with no failure armed and no event recorded.
function clearBeforeEach() {
  if (sim.available) {
    sim.clearFailures();
    probe.probeClearEvents();
  }
}

module.exports = {
  sim,
  probe,
  buildDir,
  skip,
  UNWRITTEN,
  serials,
  openManager,
  sleep,
  settle,
  eventsOf,
  kindsOf,
  waitFor,
  openOn,
  assertOnLibraryThreads,
  clearBeforeEach,
};
