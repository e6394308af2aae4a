'use strict';
// Checks over the simulator's journal of sensor handles, shared by the
// registry, re-plug and teardown tests.
const assert = require('node:assert/strict');

// Sensor handle id -> the serial it was opened with.
function openedSerials(journal) {
  const serials = new Map();
  for (const entry of journal) {
    if (entry.op === 'CPhidget_open') serials.set(entry.handle, entry.args[0]);
  }
  return serials;
}

// What an entry of the teardown is about: the manager, or a sensor by the serial it was opened with.
function label(serials, entry) {
  return entry.op.startsWith('CPhidgetManager') ? 'manager' : serials.get(entry.handle);
}

// Every sensor handle created has exactly one delete, and nothing else is deleted.
function assertEachCreateDeletedOnce(journal) {
  const created = journal.filter((e) => e.op === 'CPhidgetTemperatureSensor_create').map((e) => e.handle);
  const deleted = journal.filter((e) => e.op === 'CPhidget_delete').map((e) => e.handle);
  assert.ok(created.length > 0, 'the scenario created sensors');
  assert.deepEqual([...deleted].sort((a, b) => a - b), [...created].sort((a, b) => a - b));
}

module.exports = { openedSerials, label, assertEachCreateDeletedOnce };
