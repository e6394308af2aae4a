'use strict';
// Exit under load: processes that end while library threads attach and
// detach boards and events wait in the queues. Every run must end with the
// exit code it chose (never a signal) and leave a complete teardown in the
// simulator's journal.
//
// CALORIX_EXIT_RUNS sets the number of runs (default 20; CI runs 200).
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, scenariosOf } = require('./harness');

// Run as `node exit.test.js scenario endUnderLoad <args>`, this file is the
// child of one run (harness.js), and declares no test.
const scenario = scenariosOf(module, { endUnderLoad });
if (!scenario) return;

const RUNS = Number(process.env.CALORIX_EXIT_RUNS || 20);
const CONCURRENCY = 2;

// How each run ends. exitCode is what the run must end with.
const ENDINGS = [
  { ending: 'process.exit from the main code', exitCode: (run) => 10 + (run % 100) },
  { ending: 'process.exit inside onDetached', exitCode: (run) => 10 + (run % 100) },
  { ending: 'uncaught exception, exitCode set in an exit handler', exitCode: (run) => 10 + (run % 100) },
  { ending: 'uncaught exception thrown by onAttached', exitCode: () => 1 },
];

// Runs in the child. The storm never finishes on its own: the process ends
// while its threads are plugging and unplugging.
async function endUnderLoad({ calorix, sim, waitFor }, run, endingIndex, exitCode) {
  let events = 0;
  const threshold = 10 + ((run * 7) % 60);
  const busy = (ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end);
  };
  // Most runs with closes that return while handlers of their handle are
  // still starting or running: the teardown must not rely on the library.
  if (run % 4 !== 3) sim.closeWithoutWaiting(true);
  calorix({
    onAttached: (devices) => {
      events += devices.length;
      if (endingIndex === 3 && events >= threshold) throw new Error('planned exit by exception');
    },
    onDetached: (devices) => {
      events += devices.length;
      if (endingIndex === 1 && events >= threshold) process.exit(exitCode);
    },
    onError: (errors) => {
      events += errors.length;
    },
  });
  if (endingIndex === 2) {
    process.on('exit', () => {
      process.exitCode = exitCode;
    });
  }
  // Storms of many threads with few boards keep many manager handlers (which
  // create, store and open sensors) running when the process ends.
  sim.instruments.storm({ threads: 2 + (run % 7), boardsPerThread: 1 + (run % 3), cycles: 1000000, serialBase: 1000, errorEvery: 2 });
  await waitFor(() => events >= threshold, 30000);
  // Keep the main thread away from the loop for a moment so that events
  // are queued but undelivered when the process ends.
  busy(run % 4);
  if (endingIndex === 0) process.exit(exitCode);
  if (endingIndex === 2) {
    setImmediate(() => {
      throw new Error('planned exit by exception');
    });
  }
}

// The teardown in the journal: the manager deleted once, every sensor handle
// the module created deleted exactly once, and no call from a library thread
// after the manager's delete.
function teardownProblems(journal) {
  const problems = [];
  const managerDeletes = journal.filter((entry) => entry.op === 'CPhidgetManager_delete');
  if (managerDeletes.length !== 1) problems.push(`${managerDeletes.length} CPhidgetManager_delete entries`);
  const created = journal
    .filter((entry) => entry.op === 'CPhidgetTemperatureSensor_create' && entry.rc === 0)
    .map((entry) => entry.handle);
  const deletes = new Map();
  for (const entry of journal.filter((e) => e.op === 'CPhidget_delete')) {
    deletes.set(entry.handle, (deletes.get(entry.handle) || 0) + 1);
  }
  const notOnce = created.filter((handle) => deletes.get(handle) !== 1);
  if (notOnce.length > 0) {
    const shown = notOnce.slice(0, 5).map((handle) => `${handle} x${deletes.get(handle) || 0}`);
    problems.push(`${notOnce.length} of ${created.length} sensor handles not deleted exactly once: ${shown.join(', ')}`);
  }
  const strays = [...deletes.keys()].filter((handle) => !created.includes(handle));
  if (strays.length > 0) problems.push(`deletes of handles never created: ${strays.slice(0, 5)}`);
  // A handle is used by nobody once it is deleted.
  const deletedAt = new Map();
  for (const entry of journal) {
    if (entry.op === 'CPhidget_delete' && !deletedAt.has(entry.handle)) deletedAt.set(entry.handle, entry.seq);
  }
  const late = journal.filter(
    (entry) => entry.op !== 'CPhidget_delete' && deletedAt.has(entry.handle) && entry.seq > deletedAt.get(entry.handle),
  );
  if (late.length > 0) {
    const shown = late.slice(0, 3).map((entry) => `${entry.op}(handle ${entry.handle}) rc ${entry.rc}`);
    problems.push(`${late.length} calls on sensor handles after their CPhidget_delete: ${shown.join(', ')}`);
  }
  if (managerDeletes.length > 0) {
    const after = journal.filter((entry) => entry.libraryThread && entry.seq > managerDeletes[0].seq);
    if (after.length > 0) {
      const shown = after.slice(0, 3).map((entry) => `${entry.op}(handle ${entry.handle})`);
      problems.push(`${after.length} library-thread calls after CPhidgetManager_delete: ${shown.join(', ')}`);
    }
  }
  return problems;
}

async function runOne(run) {
  const endingIndex = run % ENDINGS.length;
  const { ending, exitCode } = ENDINGS[endingIndex];
  const expected = exitCode(run);
  const result = await runScenario(scenario.endUnderLoad, { args: [run, endingIndex, expected], timeoutMs: 60000 });
  const problems = [];
  if (result.signal !== null || result.code !== expected) {
    problems.push(`ended with code ${result.code} signal ${result.signal}, expected code ${expected}`);
  }
  if (/FATAL|Segmentation|Assertion|core dumped|Aborted/.test(result.stderr)) {
    problems.push(`stderr: ${result.stderr.slice(0, 400)}`);
  }
  problems.push(...teardownProblems(result.journal));
  return { run, ending, problems, calls: result.journal.length };
}

test(`${RUNS} runs end with their own exit code and a complete teardown while a storm runs`, async (t) => {
  const outcomes = [];
  let next = 0;
  const worker = async () => {
    while (next < RUNS) {
      outcomes.push(await runOne(next++));
    }
  };
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  const failed = outcomes.filter((outcome) => outcome.problems.length > 0);
  const calls = outcomes.reduce((sum, outcome) => sum + outcome.calls, 0);
  t.diagnostic(`${outcomes.length} runs, ${calls} library calls journaled, ${failed.length} failed`);
  // How often each kind of problem showed, numbers left out.
  const kinds = {};
  for (const problem of failed.flatMap((outcome) => outcome.problems)) {
    const kind = problem.replace(/:.*/, '').replace(/\d+/g, 'N');
    kinds[kind] = (kinds[kind] || 0) + 1;
  }
  if (failed.length > 0) t.diagnostic(`problems: ${JSON.stringify(kinds)}`);
  assert.equal(outcomes.length, RUNS);
  assert.deepEqual(
    failed.slice(0, 5).map(({ run, ending, problems }) => `run ${run} (${ending}): ${problems.join('; ')}`),
    [],
  );
});

test('the journal check finds a missing delete, a double delete and a late library call', () => {
  const entry = (seq, op, handle, libraryThread = false) => ({ seq, op, handle, serial: 0, args: [], rc: 0, libraryThread });
  const complete = [
    entry(1, 'CPhidgetManager_create', 1),
    entry(2, 'CPhidgetTemperatureSensor_create', 2, true),
    entry(3, 'CPhidgetTemperatureSensor_create', 3, true),
    entry(4, 'CPhidget_delete', 2),
    entry(5, 'CPhidget_delete', 3),
    entry(6, 'CPhidgetManager_delete', 1),
  ];
  assert.deepEqual(teardownProblems(complete), []);
  const cases = {
    'no manager delete': [complete.filter((e) => e.op !== 'CPhidgetManager_delete'), /0 CPhidgetManager_delete/],
    'a sensor never deleted': [complete.filter((e) => e.seq !== 5), /1 of 2 sensor handles not deleted exactly once: 3 x0/],
    'a sensor deleted twice': [[...complete, entry(7, 'CPhidget_delete', 3)], /3 x2/],
    'a library call after the manager delete': [
      [...complete, entry(7, 'CPhidget_getSerialNumber', 0, true)],
      /1 library-thread calls after CPhidgetManager_delete: CPhidget_getSerialNumber\(handle 0\)/,
    ],
    'a call on a sensor after its delete': [
      [...complete.slice(0, 4), entry(4.5, 'CPhidget_open', 2, true), ...complete.slice(4)],
      /1 calls on sensor handles after their CPhidget_delete: CPhidget_open\(handle 2\) rc 0/,
    ],
  };
  for (const [name, [journal, pattern]] of Object.entries(cases)) {
    assert.match(teardownProblems(journal).join('; '), pattern, name);
  }
});
