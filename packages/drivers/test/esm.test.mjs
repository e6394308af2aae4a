// The package from ES modules: the default import is the exported function,
// the simulator's members and failureNames are named imports, and each is
// the very value that require gives.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import calorix, { failureNames, sensorLibrary } from 'calorix';
import sim, { available, plug, unplug, update, fail, settle, journal, boards } from 'calorix/simulator';
import * as simulatorNamespace from 'calorix/simulator';

const require = createRequire(import.meta.url);

test('the default import is the exported function, the same as require gives', () => {
  assert.equal(typeof calorix, 'function');
  assert.equal(calorix, require('calorix'));
  assert.equal(failureNames, require('calorix').failureNames);
  assert.equal(sensorLibrary, require('calorix').sensorLibrary);
  assert.equal(sensorLibrary, 'simulated');
});

test('every data member of calorix/simulator is a named import', () => {
  const cjs = require('calorix/simulator');
  assert.equal(sim, cjs);
  assert.deepEqual(
    { available, plug, unplug, update, fail, settle, journal, boards },
    { available: cjs.available, plug: cjs.plug, unplug: cjs.unplug, update: cjs.update, fail: cjs.fail,
      settle: cjs.settle, journal: cjs.journal, boards: cjs.boards },
  );
  // errorCodes is a getter (it throws when the simulator is not built), so
  // it is read from the default import; every other member is named.
  const dataMembers = Object.keys(cjs).filter((key) => !Object.getOwnPropertyDescriptor(cjs, key).get);
  const missing = dataMembers.filter((key) => simulatorNamespace[key] !== cjs[key]);
  assert.deepEqual(missing, []);
  assert.ok(dataMembers.includes('plug') && dataMembers.includes('unplug'));
});

test('failureNames: a frozen table from each failure code of the library to its name, not on the API object', () => {
  assert.ok(Object.isFrozen(failureNames));
  assert.equal(available, true, 'these tests run on the simulated library');
  const expected = Object.fromEntries(Object.entries(sim.errorCodes).map(([name, code]) => [code, name]));
  assert.deepEqual({ ...failureNames }, expected);
  assert.equal(failureNames[sim.errorCodes.UNKNOWN_VALUE], 'UNKNOWN_VALUE');
  assert.equal(failureNames[0], undefined);
  const descriptor = Object.getOwnPropertyDescriptor(calorix, 'failureNames');
  assert.deepEqual([descriptor.enumerable, descriptor.writable], [true, false]);
});
