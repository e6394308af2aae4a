'use strict';
// When closed sensors are deleted: while the process runs, once the
// handlers of them have returned, and at exit, as the journal records it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, scenariosOf, assertClean } = require('./harness');
const { assertEachCreateDeletedOnce, openedSerials, label } = require('./sensor-journal');

// Run as `node teardown.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, {
  teardownOrder,
  loadedNeverCalled,
  deletedWhenCallbacksThrow,
  deletedOnceAfterClose,
});
if (!scenario) return;

test('sensors closed while handlers of them still run are reclaimed once those have returned, with closes that do not wait', () => {
  const { spawnSync } = require('node:child_process');
  const script = require('node:path').join(__dirname, 'stress', 'reclaim.js');
  const run = spawnSync(process.execPath, [script, '--rounds', '10'], { encoding: 'utf8', timeout: 120000 });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(JSON.parse(run.stdout.trim().split('\n').at(-1)).detached, 10 * 8);
});

async function teardownOrder({ calorix, sim, waitFor, board, noop }) {
  let attached = 0;
  calorix({ onAttached: (devices) => (attached += devices.length), onDetached: noop, onError: noop });
  for (const serialNumber of [30, 10, 20]) sim.plug(board(serialNumber));
  await waitFor(() => attached === 3);
  sim.settle();
  process.exit(0);
}

test('at exit every open sensor is closed then deleted by ascending serial, then the manager', async () => {
  const result = await runScenario(scenario.teardownOrder);
  assertClean(result);
  const serials = openedSerials(result.journal);
  const tail = result.journal.slice(-8).map((e) => [e.op, label(serials, e)]);
  assert.deepEqual(tail, [
    ['CPhidget_close', 10],
    ['CPhidget_delete', 10],
    ['CPhidget_close', 20],
    ['CPhidget_delete', 20],
    ['CPhidget_close', 30],
    ['CPhidget_delete', 30],
    ['CPhidgetManager_close', 'manager'],
    ['CPhidgetManager_delete', 'manager'],
  ]);
  const managers = result.journal.filter((e) => e.op === 'CPhidgetManager_create').map((e) => e.handle);
  assert.deepEqual(managers, [result.journal.at(-1).handle], 'the manager deleted is the one created');
  assertEachCreateDeletedOnce(result.journal);
});

function loadedNeverCalled({ sim, report }) {
  report(sim.journal.read().length);
  process.exit(0);
}

test('a process that loads calorix but never calls it makes no library call', async () => {
  const result = await runScenario(scenario.loadedNeverCalled);
  assertClean(result);
  assert.deepEqual(result.reports, [0]);
  assert.deepEqual(result.journal, []);
});

// Closed sensors are deleted after the callbacks: callbacks that throw on
// every delivery must not keep them from being deleted.
async function deletedWhenCallbacksThrow({ calorix, sim, report, waitFor, board, noop }) {
  const thrown = [];
  process.on('uncaughtException', (error) => thrown.push(error.message));
  let attached = 0;
  let detached = 0;
  calorix({
    onAttached: (devices) => {
      attached += devices.length;
      throw new Error('attached');
    },
    onDetached: (devices) => {
      detached += devices.length;
      throw new Error('detached');
    },
    onError: noop,
  });
  const serials = [50, 51, 52, 53];
  for (const serial of serials) sim.plug(board(serial));
  await waitFor(() => attached === serials.length);
  for (const serial of serials) sim.unplug(serial);
  await waitFor(() => detached === serials.length);
  await waitFor(() => sim.journal.read().filter((e) => e.op === 'CPhidget_delete').length === serials.length);
  sim.settle();
  const journal = sim.journal.read();
  const deletes = journal.filter((e) => e.op === 'CPhidget_delete');
  report({ thrown: [...new Set(thrown)].sort(), deletedOnMain: deletes.every((e) => !e.libraryThread) });
  process.exit(0);
}

test('detached sensors are deleted while the process runs even when every callback throws', async () => {
  const result = await runScenario(scenario.deletedWhenCallbacksThrow);
  assertClean(result);
  assert.deepEqual(result.reports, [{ thrown: ['attached', 'detached'], deletedOnMain: true }]);
  const deletes = result.journal.filter((e) => e.op === 'CPhidget_delete');
  const closes = result.journal.filter((e) => e.op === 'CPhidget_close');
  assert.equal(closes.length, 4, 'every detached sensor closed by its detach handler');
  const closed = closes.map((e) => e.handle).sort();
  assert.deepEqual(deletes.slice(0, 4).map((e) => e.handle).sort(), closed, 'each deleted before the exit');
  assertEachCreateDeletedOnce(result.journal);
});

async function deletedOnceAfterClose({ calorix, sim, waitFor, board, noop }) {
  let attached = 0;
  let detached = 0;
  calorix({
    onAttached: (devices) => (attached += devices.length),
    onDetached: (devices) => (detached += devices.length),
    onError: noop,
  });
  sim.plug(board(40));
  sim.plug(board(41));
  await waitFor(() => attached === 2);
  sim.unplug(40);
  await waitFor(() => detached === 1);
  await waitFor(() => sim.journal.read().some((e) => e.op === 'CPhidget_delete'));
  sim.settle();
  process.exit(0);
}

test('a detached sensor is deleted while the process runs, after its close, exactly once', async () => {
  const result = await runScenario(scenario.deletedOnceAfterClose);
  assertClean(result);
  const { journal } = result;
  const serials = openedSerials(journal);
  const handle40 = [...serials].find(([, serial]) => serial === 40)[0];
  const closes = journal.filter((e) => e.op === 'CPhidget_close' && e.handle === handle40);
  assert.equal(closes.length, 1, 'the detached sensor is closed once, by its detach handler');
  assert.ok(closes[0].libraryThread);
  const deletes = journal.flatMap((e, i) => (e.op === 'CPhidget_delete' && e.handle === handle40 ? [i] : []));
  assert.equal(deletes.length, 1, 'deleted once');
  assert.ok(deletes[0] > journal.indexOf(closes[0]), 'deleted after its close');
  assert.equal(journal[deletes[0]].libraryThread, false, 'deleted on the main thread');
  assert.deepEqual(journal.slice(deletes[0] + 1).filter((e) => e.handle === handle40), [], 'no call on it after its delete');
  assert.deepEqual(
    journal.slice(-4).map((e) => [e.op, label(serials, e)]),
    [
      ['CPhidget_close', 41],
      ['CPhidget_delete', 41],
      ['CPhidgetManager_close', 'manager'],
      ['CPhidgetManager_delete', 'manager'],
    ],
  );
  assertEachCreateDeletedOnce(journal);
});
