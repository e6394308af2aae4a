'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, assertClean } = require('./harness');

test('the options check throws MISSING_EVENT_CALLBACK and starts nothing', async () => {
  const result = await runScenario(() => {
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
  });
  assertClean(result);
  const [{ outcomes, journal }] = result.reports;
  for (const [name, outcome] of Object.entries(outcomes)) {
    assert.equal(outcome, 'TypeError: MISSING_EVENT_CALLBACK', name);
  }
  assert.deepEqual(journal, [], 'a failed check calls nothing in the sensor library');
});

test('accepted options: inherited callbacks, functions and arrays as options, extra keys', async () => {
  const result = await runScenario(() => {
    const fn = () => {};
    const inherited = Object.create({ onAttached: fn, onDetached: fn, onError: fn });
    const asFunction = Object.assign(() => {}, { onAttached: fn, onDetached: fn, onError: fn });
    const asArray = Object.assign([], { onAttached: fn, onDetached: fn, onError: fn });
    const extra = { onAttached: fn, onDetached: fn, onError: fn, other: 1 };
    report([inherited, asFunction, asArray, extra].map((options) => typeof calorix(options)));
    process.exit(0);
  });
  assertClean(result);
  assert.deepEqual(result.reports[0], ['object', 'object', 'object', 'object']);
});

test('the API object, its key order and the function names', async () => {
  const result = await runScenario(() => {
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
  });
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

test('a failed call keeps the callbacks; a second good call replaces them and starts nothing again', async () => {
  const result = await runScenario(async () => {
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
  });
  assertClean(result);
  assert.deepEqual(result.reports[0], { seen: ['first:101', 'second:102'], distinct: true, managerCreates: 1, managerOpens: 1 });
});

test('a callback getter that throws on the second read: the exception reaches the caller, nothing starts', async () => {
  const result = await runScenario(() => {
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
  });
  assertClean(result);
  assert.deepEqual(result.reports[0], { outcome: 'RangeError: second read', ops: [] });
});

test('called from a worker thread it throws NOT_MAIN_THREAD and starts nothing', async () => {
  // The main thread does not load the module here: the host lets a module
  // of this kind load in one thread of a process only.
  const result = await runScenario(async () => {
    const { Worker } = require('node:worker_threads');
    const source = `
      const { parentPort } = require('node:worker_threads');
      let outcome;
      try {
        const calorix = require(${JSON.stringify(packageDir)});
        calorix({ onAttached() {}, onDetached() {}, onError() {} });
        outcome = 'returned';
      } catch (error) {
        outcome = error.constructor.name + ': ' + error.message;
      }
      parentPort.postMessage(outcome);`;
    const worker = new Worker(source, { eval: true });
    const outcome = await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    report({ outcome, ops: sim.journal.read().map((entry) => entry.op) });
    process.exit(0);
  }, { load: false });
  assertClean(result);
  assert.deepEqual(result.reports[0], { outcome: 'Error: NOT_MAIN_THREAD', ops: [] });
});

test('every thrown error carries its name as an own code, defined past a setter on Object.prototype', async () => {
  const result = await runScenario(async () => {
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
  });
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
    assert.deepEqual(errors[name], {
      type,
      message,
      own: { value: message, writable: true, enumerable: true, configurable: true },
      keys: ['code'],
    }, name);
  }
  assert.equal(setterRuns, 0);
});
