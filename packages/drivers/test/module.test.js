'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, scenariosOf, assertClean } = require('./harness');

// Run as `node module.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, {
  optionsCheck,
  acceptedOptions,
  apiShape,
  failedCallKeepsCallbacks,
  throwingGetter,
  laterFailingCall,
  secondReadNoFunction,
  fromWorker,
  errorCodes,
  workerLoadedFirst,
  loadedAgain,
});
if (!scenario) return;
// The ambient temperature of a board plugged with the simulator's defaults.
const defaultAmbient = { temperature: require('../lib/simulator.js').defaultBoard.ambient.temperature };

function optionsCheck({ calorix, sim, report }) {
  const fn = () => {};
  const cases = {
    'no argument': [],
    undefined: [undefined],
    null: [null],
    number: [1],
    string: ['options'],
    'empty object': [{}],
    'onDetached missing': [{ onAttached: fn, onError: fn }],
    'onError missing': [{ onAttached: fn, onDetached: fn }],
    'onError a number': [{ onAttached: fn, onDetached: fn, onError: 1 }],
    'onError a string': [{ onAttached: fn, onDetached: fn, onError: 'f' }],
    'onError null': [{ onAttached: fn, onDetached: fn, onError: null }],
    'onError undefined': [{ onAttached: fn, onDetached: fn, onError: undefined }],
    'a function without the keys': [fn],
    'an array without the keys': [[fn, fn, fn]],
  };
  const outcomes = {};
  for (const [name, args] of Object.entries(cases)) {
    try {
      calorix(...args);
      outcomes[name] = 'returned';
    } catch (error) {
      outcomes[name] = `${error.constructor.name}: ${error.message}`;
    }
  }
  report({ outcomes, journal: sim.journal.read().map((entry) => entry.op) });
  process.exit(0);
}

test('the options check throws MISSING_EVENT_CALLBACK and starts nothing', async (t) => {
  const result = await runScenario(scenario.optionsCheck);
  assertClean(result);
  const [{ outcomes, journal }] = result.reports;
  for (const [name, outcome] of Object.entries(outcomes)) {
    await t.test(name, () => assert.equal(outcome, 'TypeError: MISSING_EVENT_CALLBACK', name));
  }
  assert.deepEqual(journal, [], 'a failed check calls nothing in the sensor library');
});

function acceptedOptions({ calorix, report }) {
  const fn = () => {};
  const inherited = Object.create({ onAttached: fn, onDetached: fn, onError: fn });
  const asFunction = Object.assign(() => {}, { onAttached: fn, onDetached: fn, onError: fn });
  const asArray = Object.assign([], { onAttached: fn, onDetached: fn, onError: fn });
  const extra = { onAttached: fn, onDetached: fn, onError: fn, other: 1 };
  report([inherited, asFunction, asArray, extra].map((options) => typeof calorix(options)));
  process.exit(0);
}

test('accepted options: inherited callbacks, functions and arrays as options, extra keys', async () => {
  const result = await runScenario(scenario.acceptedOptions);
  assertClean(result);
  assert.deepEqual(result.reports[0], ['object', 'object', 'object', 'object']);
});

function apiShape({ calorix, report, noop }) {
  const api = calorix({ onAttached: noop, onDetached: noop, onError: noop });
  report({
    exportedName: calorix.name,
    keys: Object.keys(api),
    version: api.version,
    managerKeys: Object.keys(api.Manager),
    sensorKeys: Object.keys(api.TemperatureSensor),
    names: [api.Manager.listDevices, ...Object.values(api.TemperatureSensor)].map((f) => f.name),
    types: [api.Manager.listDevices, ...Object.values(api.TemperatureSensor)].map((f) => typeof f),
  });
  process.exit(0);
}

test('the API object, its key order and the function names', async () => {
  const result = await runScenario(scenario.apiShape);
  assertClean(result);
  assert.deepEqual(result.reports[0], {
    exportedName: 'exports',
    keys: ['version', 'Manager', 'TemperatureSensor'],
    version: '1',
    managerKeys: ['listDevices'],
    sensorKeys: ['getTemperature', 'getAmbient', 'getDetails'],
    names: ['', '', '', ''],
    types: ['function', 'function', 'function', 'function'],
  });
});

async function failedCallKeepsCallbacks({ calorix, sim, report, waitFor, board, noop }) {
  const seen = [];
  const options = (tag) => ({
    onAttached: (devices) => seen.push(`${tag}:${devices.map((d) => d.serialNumber)}`),
    onDetached: noop,
    onError: noop,
  });
  const first = calorix(options('first'));
  try {
    calorix({ onAttached: options('failed').onAttached });
  } catch {}
  sim.plug(board(101));
  await waitFor(() => seen.length === 1);
  const second = calorix(options('second'));
  sim.plug(board(102));
  await waitFor(() => seen.length === 2);
  const ops = sim.journal.read().map((entry) => entry.op);
  report({
    seen,
    distinct: first !== second && first.Manager !== second.Manager,
    managerCreates: ops.filter((op) => op === 'CPhidgetManager_create').length,
    managerOpens: ops.filter((op) => op === 'CPhidgetManager_open').length,
  });
  process.exit(0);
}

test('a failed call keeps the callbacks; a second good call replaces them and starts nothing again', async () => {
  const result = await runScenario(scenario.failedCallKeepsCallbacks);
  assertClean(result);
  assert.deepEqual(result.reports[0], { seen: ['first:101', 'second:102'], distinct: true, managerCreates: 1, managerOpens: 1 });
});

function throwingGetter({ calorix, sim, report, noop }) {
  let reads = 0;
  const options = {
    onAttached: noop,
    get onDetached() {
      reads += 1;
      if (reads > 1) throw new RangeError('second read');
      return noop;
    },
    onError: noop,
  };
  let outcome;
  try {
    outcome = typeof calorix(options);
  } catch (error) {
    outcome = `${error.constructor.name}: ${error.message}`;
  }
  report({ outcome, ops: sim.journal.read().map((entry) => entry.op) });
  process.exit(0);
}

test('a callback getter that throws on the second read: the exception reaches the caller, nothing starts', async () => {
  const result = await runScenario(scenario.throwingGetter);
  assertClean(result);
  assert.deepEqual(result.reports[0], { outcome: 'RangeError: second read', ops: [] });
});

async function laterFailingCall({ calorix, sim, report, waitFor, board, noop }, cases) {
  const seen = { attached: [], detached: [] };
  calorix({
    onAttached: (devices) => seen.attached.push(...devices.map((d) => d.serialNumber)),
    onDetached: (devices) => seen.detached.push(...devices.map((d) => d.serialNumber)),
    onError: noop,
  });
  const lost = [];
  const failingOptions = (failing) => {
    let reads = 0;
    const second = { throws: () => { throw new RangeError('second read'); }, number: () => 42, undefined: () => undefined };
    const options = { onAttached: (devices) => lost.push(...devices), onError: noop };
    if (failing === 'missing') return options;
    return Object.defineProperty(options, 'onDetached', {
      get() {
        reads += 1;
        return reads === 1 ? (devices) => lost.push(...devices) : second[failing]();
      },
    });
  };
  const outcomes = [];
  for (const [i, { failing }] of cases.entries()) {
    let outcome;
    try {
      calorix(failingOptions(failing));
      outcome = 'returned';
    } catch (error) {
      outcome = `${error.constructor.name}: ${error.message}`;
    }
    sim.plug(board(300 + i));
    await waitFor(() => seen.attached.includes(300 + i));
    sim.unplug(300 + i);
    await waitFor(() => seen.detached.includes(300 + i));
    outcomes.push(outcome);
  }
  report({ outcomes, seen, lost });
  process.exit(0);
}

test('a later call that fails keeps the callbacks that events reach', async () => {
  // Each failing call comes after a good one; a board plugged after it must
  // still reach the first callbacks, and the failing call's error names the fault.
  const cases = [
    { name: 'a callback missing', failing: 'missing' },
    { name: 'the second read of a callback throws', failing: 'throws' },
    { name: 'the second read of a callback yields a number', failing: 'number' },
    { name: 'the second read of a callback yields undefined', failing: 'undefined' },
  ];
  const result = await runScenario(scenario.laterFailingCall, { args: [cases] });
  assertClean(result);
  const { outcomes, seen, lost } = result.reports[0];
  const serials = cases.map((_, i) => 300 + i);
  assert.deepEqual(outcomes, [
    'TypeError: MISSING_EVENT_CALLBACK',
    'RangeError: second read',
    'TypeError: MISSING_EVENT_CALLBACK',
    'TypeError: MISSING_EVENT_CALLBACK',
  ]);
  assert.deepEqual(seen, { attached: serials, detached: serials });
  assert.deepEqual(lost, []);
});

function secondReadNoFunction({ calorix, sim, report, noop }) {
  let reads = 0;
  let outcome;
  try {
    calorix({
      onAttached: noop,
      onDetached: noop,
      get onError() {
        reads += 1;
        return reads === 1 ? noop : 42;
      },
    });
    outcome = 'returned';
  } catch (error) {
    outcome = `${error.constructor.name}: ${error.message}`;
  }
  report({ outcome, ops: sim.journal.read().map((entry) => entry.op) });
  process.exit(0);
}

test('a first call whose second read of a callback yields no function throws and starts nothing', async () => {
  const result = await runScenario(scenario.secondReadNoFunction);
  assertClean(result);
  assert.deepEqual(result.reports[0], { outcome: 'TypeError: MISSING_EVENT_CALLBACK', ops: [] });
});

async function fromWorker({ sim, report, startInWorkerSource }) {
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(startInWorkerSource(), { eval: true });
  const outcome = await new Promise((resolve) => worker.once('message', resolve));
  await worker.terminate();
  report({ outcome, ops: sim.journal.read().map((entry) => entry.op) });
  process.exit(0);
}

test('called from a worker thread it throws NOT_MAIN_THREAD and starts nothing', async () => {
  // The main thread does not load the module here: the worker's load is the
  // first one, which takes the registration record.
  const result = await runScenario(scenario.fromWorker, { load: false });
  assertClean(result);
  assert.deepEqual(result.reports[0], { outcome: 'Error: NOT_MAIN_THREAD', ops: [] });
});

async function errorCodes({ calorix, sim, report, waitFor, board, noop }) {
  let setterRuns = 0;
  Object.defineProperty(Object.prototype, 'code', { set() { setterRuns++; }, configurable: true });
  let attached = 0;
  const api = calorix({ onAttached: (devices) => (attached += devices.length), onDetached: noop, onError: noop });
  sim.plug(board(700));
  await waitFor(() => attached === 1);
  const { getTemperature, getAmbient, getDetails } = api.TemperatureSensor;
  const calls = {
    'options missing': () => calorix(),
    'serial a string': () => getTemperature('700', 0),
    'serial unknown': () => getAmbient(701),
    'serial unknown, details': () => getDetails(701),
    'input negative': () => getTemperature(700, -1),
  };
  const errors = {};
  for (const [name, call] of Object.entries(calls)) {
    try {
      call();
      errors[name] = 'returned';
    } catch (error) {
      const own = Object.getOwnPropertyDescriptor(error, 'code');
      errors[name] = { type: error.constructor.name, message: error.message, own, keys: Object.keys(error) };
    }
  }
  report({ errors, setterRuns });
  process.exit(0);
}

test('every thrown error carries its name as an own code, defined past a setter on Object.prototype', async (t) => {
  const result = await runScenario(scenario.errorCodes);
  assertClean(result);
  const expected = {
    'options missing': ['TypeError', 'MISSING_EVENT_CALLBACK'],
    'serial a string': ['TypeError', 'SERIAL_NUMBER_NOT_INTEGER'],
    'serial unknown': ['Error', 'SERIAL_NUMBER_NOT_VALID'],
    'serial unknown, details': ['Error', 'SERIAL_NUMBER_NOT_VALID'],
    'input negative': ['TypeError', 'INPUT_INDEX_INVALID'],
  };
  const { errors, setterRuns } = result.reports[0];
  for (const [name, [type, message]] of Object.entries(expected)) {
    await t.test(name, () => {
      assert.deepEqual(errors[name], {
        type,
        message,
        own: { value: message, writable: true, enumerable: true, configurable: true },
        keys: ['code'],
      }, name);
    });
  }
  assert.equal(setterRuns, 0);
});

async function workerLoadedFirst({ sim, packageDir, report, waitFor, board, noop }) {
  const { Worker } = require('node:worker_threads');
  // The worker loads the package and then waits until told to end.
  const source = `
    const { parentPort } = require('node:worker_threads');
    const calorix = require(${JSON.stringify(packageDir)});
    parentPort.postMessage(typeof calorix);
    parentPort.once('message', () => process.exit(0));`;
  const worker = new Worker(source, { eval: true });
  const workerLoad = await new Promise((resolve) => worker.once('message', resolve));
  const attached = [];
  const calorix = require(packageDir);
  const api = calorix({ onAttached: (devices) => attached.push(...devices.map((d) => d.serialNumber)), onDetached: noop, onError: noop });
  sim.plug(board(71));
  await waitFor(() => attached.includes(71));
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  worker.postMessage('end');
  await exited;
  sim.plug(board(72));
  await waitFor(() => attached.includes(72));
  sim.settle();
  const ops = sim.journal.read().map((entry) => entry.op);
  report({
    workerLoad,
    attached,
    ambient: api.TemperatureSensor.getAmbient(71),
    closesBeforeExit: ops.filter((op) => op === 'CPhidgetManager_close').length,
  });
  process.exit(0);
}

test('a worker that loaded first stays alive while the main thread loads and starts; its exit tears nothing down', async () => {
  const result = await runScenario(scenario.workerLoadedFirst, { load: false });
  assertClean(result);
  assert.deepEqual(result.reports[0], { workerLoad: 'function', attached: [71, 72], ambient: defaultAmbient, closesBeforeExit: 0 });
  const ops = result.journal.map((entry) => entry.op);
  assert.equal(ops.filter((op) => op === 'CPhidgetManager_create').length, 1);
  assert.deepEqual(ops.slice(-2), ['CPhidgetManager_close', 'CPhidgetManager_delete'], 'the main thread tears down once, at exit');
  assert.equal(ops.filter((op) => op === 'CPhidgetManager_close').length, 1);
});

async function loadedAgain({ calorix, sim, packageDir, report, waitFor, board, noop }) {
  const seen = [];
  const options = (tag) => ({ onAttached: (devices) => seen.push(`${tag}:${devices.map((d) => d.serialNumber)}`), onDetached: noop, onError: noop });
  calorix(options('first'));
  sim.plug(board(81));
  await waitFor(() => seen.length === 1);
  for (const key of Object.keys(require.cache)) delete require.cache[key];
  const again = require(packageDir);
  const api = again(options('again'));
  sim.plug(board(82));
  await waitFor(() => seen.length === 2);
  sim.settle();
  const ops = sim.journal.read().map((entry) => entry.op);
  report({
    seen,
    isNewFunction: again !== calorix && typeof again === 'function' && again.name === 'exports',
    ambient: api.TemperatureSensor.getAmbient(81),
    managerCreates: ops.filter((op) => op === 'CPhidgetManager_create').length,
  });
  process.exit(0);
}

test('loaded again after the require cache is cleared: the new function is a later call on the started module', async () => {
  const result = await runScenario(scenario.loadedAgain);
  assertClean(result);
  assert.deepEqual(result.reports[0], { seen: ['first:81', 'again:82'], isNewFunction: true, ambient: defaultAmbient, managerCreates: 1 });
  const ops = result.journal.map((entry) => entry.op);
  assert.equal(ops.filter((op) => op === 'CPhidgetManager_close').length, 1, 'one teardown');
});

test('50 workers load the module and exit during a storm: every event once, none starts it', async () => {
  const { spawnSync } = require('node:child_process');
  const script = require('node:path').join(__dirname, 'stress', 'storm.js');
  const run = spawnSync(
    process.execPath,
    [script, '--threads', '4', '--boards', '4', '--cycles', '2000', '--error-every', '3', '--workers', '50', '--serial-base', '60000'],
    { encoding: 'utf8', timeout: 180000 },
  );
  assert.equal(run.status, 0, run.stderr);
  const summary = JSON.parse(run.stdout.trim().split('\n').at(-1));
  assert.equal(summary.workersReported, 50);
  assert.equal(summary.attached, 4 * 4 * 2000);
});
