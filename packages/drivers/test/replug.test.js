'use strict';
// Re-plugs: a board that bounces while it is opened, one plugged in again
// before its old sensor detached, and a storm of quick re-plugs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, scenariosOf, assertClean } = require('./harness');
const { assertEachCreateDeletedOnce } = require('./sensor-journal');

// Run as `node replug.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, { bounceWhileOpening, pluggedBeforeDetach, manyBoardsComeAndGo });
if (!scenario) return;

// The library's opens of a board's sensor: each one's result, and on how
// many handles they were.
function opensOf(sim, serial) {
  const opens = sim.journal.read().filter((e) => e.op === 'CPhidget_open' && e.args[0] === serial);
  return { opens: opens.map((e) => e.rc), distinctHandles: new Set(opens.map((e) => e.handle)).size };
}

// Runs a re-plug scenario and holds its report to the one expected; every
// sensor it created is deleted once.
async function replugResult(handle, expected) {
  const result = await runScenario(handle);
  assertClean(result);
  assert.deepEqual(result.reports[0], expected);
  assertEachCreateDeletedOnce(result.journal);
  return result;
}

async function bounceWhileOpening({ sim, report, waitFor, board, startRecording }) {
  const { attached, detached, ambient } = startRecording();
  sim.bounceOnOpen(600);
  sim.plug(board(600));
  await waitFor(() => attached.length === 1 && detached.length === 1);
  sim.settle();
  const afterBounce = ambient(600);
  sim.plug(board(600, { ambient: { temperature: 17.5 } }));
  await waitFor(() => attached.length === 2);
  const opened = opensOf(sim, 600);
  report({ attached, detached, afterBounce, afterReplug: ambient(600), ...opened });
  process.exit(0);
}

test('a board that bounces while its handle is opened is opened afresh when plugged again', async () => {
  await replugResult(scenario.bounceWhileOpening, {
    attached: [600, 600],
    detached: [600],
    afterBounce: 'Error: SERIAL_NUMBER_NOT_VALID',
    afterReplug: { temperature: 17.5 },
    opens: [0, 0],
    distinctHandles: 2,
  });
});

async function pluggedBeforeDetach({ sim, report, waitFor, board, startRecording }) {
  const { attached, detached, ambient } = startRecording();
  sim.plug(board(610));
  await waitFor(() => attached.length === 1);
  // The manager hears of the new plug while the old sensor is still in
  // the table: its detach handler has not run yet.
  sim.replugOnUnplug(610);
  sim.unplug(610);
  await waitFor(() => attached.length === 2 && detached.length === 1);
  sim.settle();
  sim.update(610, { ambient: { temperature: 18.5 } });
  sim.settle();
  const afterReplug = ambient(610);
  sim.unplug(610);
  await waitFor(() => detached.length === 2);
  sim.settle();
  const opened = opensOf(sim, 610);
  report({ attached, detached, afterReplug, afterUnplug: ambient(610), ...opened });
  process.exit(0);
}

test('a board plugged in again before its old sensor detached is opened afresh and its attach delivered', async () => {
  const result = await replugResult(scenario.pluggedBeforeDetach, {
    attached: [610, 610],
    detached: [610, 610],
    afterReplug: { temperature: 18.5 },
    afterUnplug: 'Error: SERIAL_NUMBER_NOT_VALID',
    opens: [0, 0],
    distinctHandles: 2,
  });
  // The old sensor is closed once, by its own detach handler, after its detach was captured.
  const [first] = result.journal.filter((e) => e.op === 'CPhidget_open' && e.args[0] === 610).map((e) => e.handle);
  const ofFirst = result.journal.filter((e) => e.handle === first).map((e) => e.op);
  assert.equal(ofFirst.filter((op) => op === 'CPhidget_close').length, 1);
  assert.ok(ofFirst.lastIndexOf('CPhidget_getSerialNumber') < ofFirst.indexOf('CPhidget_close'), 'captured before closed');
});

// More boards than the table keeps the entries of once they are gone: the
// first ones' entries have been pruned by the time they come back, the
// last ones' are still there, emptied.
async function manyBoardsComeAndGo({ sim, report, waitFor, board, startRecording }) {
  const { attached, detached, ambient } = startRecording();
  const serials = Array.from({ length: 150 }, (_, i) => 700 + i);
  for (const serial of serials) sim.plug(board(serial));
  await waitFor(() => attached.length === serials.length);
  for (const serial of serials) sim.unplug(serial);
  await waitFor(() => detached.length === serials.length);
  sim.settle();
  const gone = [700, 780, 849].map(ambient);
  const back = [700, 701, 848, 849];
  for (const serial of back) sim.plug(board(serial, { ambient: { temperature: serial / 10 } }));
  await waitFor(() => attached.length === serials.length + back.length);
  sim.settle();
  report({ gone, back: back.map(ambient), stillGone: [702, 847].map(ambient) });
  process.exit(0);
}

test('boards by the hundred come and go: a gone board is no longer found, one that comes back is opened afresh', async () => {
  const result = await runScenario(scenario.manyBoardsComeAndGo);
  assertClean(result);
  const notValid = 'Error: SERIAL_NUMBER_NOT_VALID';
  assert.deepEqual(result.reports[0], {
    gone: [notValid, notValid, notValid],
    back: [{ temperature: 70 }, { temperature: 70.1 }, { temperature: 84.8 }, { temperature: 84.9 }],
    stillGone: [notValid, notValid],
  });
  // The teardown closes and deletes the four boards still there, and no
  // handle that had gone before.
  assertEachCreateDeletedOnce(result.journal);
  const closes = result.journal.filter((e) => e.op === 'CPhidget_close');
  assert.equal(closes.length, 154);
  assert.equal(new Set(closes.map((e) => e.handle)).size, 154);
});

test('a storm of quick re-plugs: every event once and in order while the main thread queries', async () => {
  const { spawnSync } = require('node:child_process');
  const script = require('node:path').join(__dirname, 'stress', 'storm.js');
  const knobs = ['--threads', '4', '--boards', '3', '--cycles', '400', '--error-every', '4', '--replug-every', '2'];
  const run = spawnSync(process.execPath, [script, ...knobs, '--serial-base', '80000', '--query-in-callbacks'], {
    encoding: 'utf8',
    timeout: 180000,
  });
  assert.equal(run.status, 0, run.stderr);
  const summary = JSON.parse(run.stdout.trim().split('\n').at(-1));
  // The storm itself fails on a lost, repeated or reordered event and on a
  // query that neither answered nor threw SERIAL_NUMBER_NOT_VALID.
  assert.deepEqual([summary.attached, summary.detached, summary.errors], [4 * 3 * 400, 4 * 3 * 400, 4 * 3 * 100]);
});
