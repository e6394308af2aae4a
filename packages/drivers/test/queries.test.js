'use strict';
// The queries on an open sensor: argument checks, readings, failure codes,
// the details object, and queries racing a detach.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, scenariosOf, assertClean } = require('./harness');

// Run as `node queries.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, { argumentChecks, readingsAndAmbient, detailsShape, everyCount, racingUnplug });
if (!scenario) return;
const { CONVERTED, TEMPERATURES } = require('./queries/elements');
const { deviceKeys } = require('../src/calorix/result_slots');

async function argumentChecks({ calorix, sim, report, waitFor, board, noop }) {
  let attached = 0;
  const api = calorix({ onAttached: (devices) => (attached += devices.length), onDetached: noop, onError: noop });
  const { getTemperature, getAmbient, getDetails } = api.TemperatureSensor;
  sim.plug(board(900));
  await waitFor(() => attached === 1);
  sim.settle();
  const outcome = (call) => {
    try {
      return `returned ${JSON.stringify(call())}`;
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  };
  const badSerials = {
    'no argument': [],
    '"123"': ['123'],
    '-1': [-1],
    '1.5': [1.5],
    2147483648: [2147483648],
    NaN: [NaN],
    '{}': [{}],
    null: [null],
  };
  const unknownSerials = { 999: [999], 0: [0], 2147483647: [2147483647] };
  const queries = {
    getTemperature: (args) => (args.length ? getTemperature(args[0], 0) : getTemperature()),
    getAmbient: (args) => getAmbient(...args),
    getDetails: (args) => getDetails(...args),
  };
  sim.journal.clear();
  const serials = {};
  for (const [query, call] of Object.entries(queries)) {
    for (const [name, args] of Object.entries({ ...badSerials, ...unknownSerials })) {
      serials[`${query}(${name})`] = outcome(() => call(args));
    }
  }
  const poisoned = { valueOf() { throw new Error('converted'); } };
  const mixed = {
    'bad serial, bad input': outcome(() => getTemperature('123', -1)),
    'unknown serial, bad input': outcome(() => getTemperature(999, -1)),
    'unknown serial, throwing element': outcome(() => getTemperature(999, [poisoned])),
  };
  const inputs = {
    missing: outcome(() => getTemperature(900)),
    '-1': outcome(() => getTemperature(900, -1)),
    '1.5': outcome(() => getTemperature(900, 1.5)),
    '"1"': outcome(() => getTemperature(900, '1')),
    4294967296: outcome(() => getTemperature(900, 4294967296)),
    null: outcome(() => getTemperature(900, null)),
    '{}': outcome(() => getTemperature(900, {})),
  };
  const opsOfThrowingCalls = sim.journal.read().map((e) => e.op);
  const widest = getTemperature(900, 4294967295);
  const widestArgs = sim.journal.read().map((e) => [e.op, e.args[0]]);
  const widestKeys = Object.keys(widest);
  report({ serials, mixed, inputs, opsOfThrowingCalls, widest, widestKeys, widestArgs, codes: sim.errorCodes });
  process.exit(0);
}

test('serial and input checks throw before any library call', async (t) => {
  const result = await runScenario(scenario.argumentChecks);
  assertClean(result);
  const { serials, mixed, inputs, opsOfThrowingCalls, widest, widestKeys, widestArgs, codes } = result.reports[0];
  const bad = ['no argument', '"123"', '-1', '1.5', '2147483648', 'NaN', '{}', 'null'];
  const unknown = ['999', '0', '2147483647'];
  for (const query of ['getTemperature', 'getAmbient', 'getDetails']) {
    for (const name of bad) {
      await t.test(`${query}(${name})`, () => {
        assert.equal(serials[`${query}(${name})`], 'TypeError: SERIAL_NUMBER_NOT_INTEGER', `${query}(${name})`);
      });
    }
    for (const name of unknown) {
      await t.test(`${query}(${name})`, () => {
        assert.equal(serials[`${query}(${name})`], 'Error: SERIAL_NUMBER_NOT_VALID', `${query}(${name})`);
      });
    }
  }
  assert.equal(Object.keys(serials).length, 3 * (bad.length + unknown.length));
  assert.deepEqual(mixed, {
    'bad serial, bad input': 'TypeError: SERIAL_NUMBER_NOT_INTEGER',
    'unknown serial, bad input': 'Error: SERIAL_NUMBER_NOT_VALID',
    'unknown serial, throwing element': 'Error: SERIAL_NUMBER_NOT_VALID',
  });
  for (const [name, outcome] of Object.entries(inputs)) {
    await t.test(`input ${name}`, () => assert.equal(outcome, 'TypeError: INPUT_INDEX_INVALID', `input ${name}`));
  }
  assert.deepEqual(opsOfThrowingCalls, []);
  assert.deepEqual(widest, { input: -1, err: codes.OUT_OF_BOUNDS });
  assert.deepEqual(widestKeys, ['input', 'err']);
  assert.deepEqual(widestArgs, [['CPhidgetTemperatureSensor_getTemperature', -1]]);
});

test('array elements are converted, never rejected, and the length is read before each position', async (t) => {
  const result = await runScenario('./queries/elements.js');
  assertClean(result);
  const { converted, duringElements, longs, nested, thrown, growing, shrinking, codes } = result.reports[0];
  const reading = (input, temperature) => ({ input, temperature });
  const readingOf = (input) =>
    input >= 0 && input < TEMPERATURES.length ? reading(input, TEMPERATURES[input]) : { input, err: codes.OUT_OF_BOUNDS };
  for (const [name, { inputs }] of Object.entries(CONVERTED)) {
    await t.test(name, () => assert.deepEqual(converted[name], { readings: inputs.map(readingOf), args: inputs }, name));
  }
  assert.deepEqual(Object.keys(converted), Object.keys(CONVERTED));
  const byInput = [reading(0, 10.25), reading(1, 11.5), reading(2, 12.75)];
  assert.deepEqual(nested, {
    short: { readings: [0, 1, 2].map((i) => byInput[i]), args: [0, 2, 1, 1, 2] },
    long: {
      readings: [0, 1, 2, 0, 1, 2, 0, 1, 2, 1, 2].map((i) => byInput[i]),
      args: [0, 1, 2, 0, 1, 2, 0, 1, 2, 2, 1, 1, 2],
    },
    inner: [
      [byInput[2], byInput[1]],
      [byInput[2], byInput[1]],
    ],
  });
  assert.deepEqual(duringElements, {
    laterGetter: { readings: [byInput[0], byInput[1], byInput[1], byInput[2]], args: [0, 1, 1, 2] },
    prototypeGetter: { readings: [byInput[0], reading(0, 99.5), reading(0, 99.5)], args: [0, 0, 0] },
  });
  const numbers = Array.from({ length: 20 }, (_, i) => i % 3);
  for (const [name, inputs] of [
    ['a string after 20 numbers', [...numbers, 2, 0, 1]],
    ['an object after 9 numbers', [...numbers.slice(0, 9), 1, 2]],
    ['20 numbers', numbers],
  ]) {
    assert.deepEqual(longs[name], { readings: inputs.map((i) => byInput[i]), args: inputs }, name);
  }
  assert.deepEqual(thrown, { symbol: true, valueOf: true, getter: true, getterCalls: 1 });
  assert.deepEqual(growing, { readings: [reading(0, 10.25), reading(1, 11.5), reading(2, 12.75)], args: [0, 1, 2] });
  assert.deepEqual(shrinking, { readings: [reading(0, 10.25), reading(1, 11.5)], args: [0, 1] });
});

async function readingsAndAmbient({ calorix, sim, report, waitFor, board, noop }) {
  let attached = 0;
  const api = calorix({ onAttached: (devices) => (attached += devices.length), onDetached: noop, onError: noop });
  const { getTemperature, getAmbient } = api.TemperatureSensor;
  const inputs = [{ temperature: 1.5 }, { temperature: -2.25 }, { temperature: 3.125 }, { temperature: NaN }];
  sim.plug(board(920, { inputs, ambient: { temperature: 18.5 } }));
  sim.plug(board(921, { inputs: [{ temperature: 40 }, { temperature: 41 }, { temperature: 42 }] }));
  await waitFor(() => attached === 2);
  sim.settle();
  const withKeys = (value) => ({
    value,
    keys: Array.isArray(value) ? value.map((v) => Object.keys(v)) : Object.keys(value),
  });
  const op = 'CPhidgetTemperatureSensor_getTemperature';

  sim.fail(op, { serialNumber: 920, input: 2, code: 7 });
  const positive = withKeys(getTemperature(920, [0, 1, 2, 3]));
  sim.fail(op, { serialNumber: 920, input: 1, code: -3 });
  const negative = withKeys(getTemperature(920, 1));
  const otherBoard = getTemperature(921, [1, 2]); // a failure armed for 920 never touches 921
  sim.fail(op, { serialNumber: 921, input: 2, times: Infinity });
  const other = [getTemperature(921, 2), getTemperature(921, 2), getTemperature(920, 2)];
  sim.clearFailures();

  const ambient = withKeys(getAmbient(920));
  sim.fail('CPhidgetTemperatureSensor_getAmbientTemperature', { serialNumber: 920, code: 9 });
  const ambientFailed = withKeys(getAmbient(920));

  sim.setTemperature(920, 0, 33.5);
  sim.setAmbient(920, -4.25);
  sim.settle();
  const fresh = [getTemperature(920, 0), getAmbient(920)];
  sim.setTemperature(920, 0, 34.75);
  sim.setAmbient(920, 0.5);
  sim.settle();
  const fresher = [getTemperature(920, 0), getAmbient(920)];
  report({ positive, negative, otherBoard, other, ambient, ambientFailed, fresh, fresher, codes: sim.errorCodes });
  process.exit(0);
}

test('readings and ambient: failure codes, exact keys, and every call reads afresh', async () => {
  const result = await runScenario(scenario.readingsAndAmbient);
  assertClean(result);
  const got = result.reports[0];
  const { UNKNOWN_VALUE, UNEXPECTED } = got.codes;
  assert.deepEqual(got.positive, {
    value: [
      { input: 0, temperature: 1.5 },
      { input: 1, temperature: -2.25 },
      { input: 2, err: 7 },
      { input: 3, err: UNKNOWN_VALUE },
    ],
    keys: [['input', 'temperature'], ['input', 'temperature'], ['input', 'err'], ['input', 'err']],
  });
  assert.deepEqual(got.negative, { value: { input: 1, err: -3 }, keys: ['input', 'err'] });
  assert.deepEqual(got.otherBoard, [
    { input: 1, temperature: 41 },
    { input: 2, temperature: 42 },
  ]);
  assert.deepEqual(got.other, [
    { input: 2, err: UNEXPECTED },
    { input: 2, err: UNEXPECTED },
    { input: 2, temperature: 3.125 },
  ]);
  assert.deepEqual(got.ambient, { value: { temperature: 18.5 }, keys: ['temperature'] });
  assert.deepEqual(got.ambientFailed, { value: { err: 9 }, keys: ['err'] });
  assert.deepEqual(got.fresh, [{ input: 0, temperature: 33.5 }, { temperature: -4.25 }]);
  assert.deepEqual(got.fresher, [{ input: 0, temperature: 34.75 }, { temperature: 0.5 }]);
});

async function detailsShape({ calorix, sim, report, waitFor, board, noop }, types) {
  let attached = 0;
  const api = calorix({ onAttached: (devices) => (attached += devices.length), onDetached: noop, onError: noop });
  const { getDetails } = api.TemperatureSensor;
  const inputs = types.map(([thermocoupleType], i) => ({
    temperature: 20,
    temperatureMax: 1000 + i,
    temperatureMin: -100 - i,
    thermocoupleType,
  }));
  const ambient = { max: 70.5, min: -20.25 };
  sim.plug(board(930, { deviceId: 60, deviceName: 'Details board', deviceVersion: 412, inputs, ambient }));
  sim.plug(board(931, { deviceId: 112, inputs: [] }));
  await waitFor(() => attached === 2);
  sim.settle();
  const perInput = ['getThermocoupleType', 'getTemperatureMax', 'getTemperatureMin'].map(
    (name) => `CPhidgetTemperatureSensor_${name}`,
  );
  const perInputCalls = (fn) => {
    sim.journal.clear();
    const value = fn();
    return { value, perInputCalls: sim.journal.read().filter((e) => perInput.includes(e.op)).length };
  };
  const shape = (details) => ({
    keys: Object.keys(details),
    inputKeys: Object.keys(details.inputs),
    inputIsArray: Array.isArray(details.inputs),
    inputProto: Object.getPrototypeOf(details.inputs) === Object.prototype,
    perInputKeys: Object.values(details.inputs).map((i) => Object.keys(i)),
  });

  const full = perInputCalls(() => getDetails(930));
  const first = getDetails(930);
  const second = getDetails(930);
  const none = perInputCalls(() => getDetails(931));
  sim.fail('CPhidgetTemperatureSensor_getTemperatureInputCount', { serialNumber: 930 });
  const countFailed = perInputCalls(() => getDetails(930));
  sim.fail('CPhidgetTemperatureSensor_getThermocoupleType', { serialNumber: 930, input: 1 });
  sim.fail('CPhidgetTemperatureSensor_getTemperatureMax', { serialNumber: 930, input: 0 });
  sim.fail('CPhidgetTemperatureSensor_getAmbientTemperatureMin', { serialNumber: 930 });
  const readsFailed = getDetails(930);
  report({
    full,
    fullShape: shape(full.value),
    libraryVersion: api.Manager.listDevices().find((d) => d.serialNumber === 930).libraryVersion,
    distinct: {
      details: first !== second,
      inputs: first.inputs !== second.inputs,
      input: first.inputs[0] !== second.inputs[0],
    },
    none,
    noneShape: shape(none.value),
    countFailed,
    readsFailed,
  });
  process.exit(0);
}

test('getDetails: key order, inputs object, thermocouple letters and failed reads', async () => {
  const types = [
    [1, 'K'],
    [2, 'J'],
    [3, 'E'],
    [4, 'T'],
    [0, 'UNKNOWN'],
    [5, 'UNKNOWN'],
    [-1, 'UNKNOWN'],
  ];
  const result = await runScenario(scenario.detailsShape, { args: [types] });
  assertClean(result);
  const { full, fullShape, libraryVersion, distinct, none, noneShape, countFailed, readsFailed } = result.reports[0];
  const inputs = {};
  types.forEach(([, letter], i) => {
    inputs[i] = { input: i, temperatureMax: 1000 + i, temperatureMin: -100 - i, thermocoupleType: letter };
  });
  const identity = {
    serialNumber: 930,
    deviceName: 'Details board',
    deviceId: 60,
    deviceClass: 32,
    deviceVersion: 412,
    libraryVersion,
  };
  const expected = { ...identity, numberOfInputs: 7, ambientMax: 70.5, ambientMin: -20.25, inputs };
  assert.ok(libraryVersion.length > 0);
  assert.deepEqual(full, { value: expected, perInputCalls: 3 * 7 });
  const detailKeys = [...deviceKeys, 'numberOfInputs', 'ambientMax', 'ambientMin', 'inputs'];
  const inputKeys = ['input', 'temperatureMax', 'temperatureMin', 'thermocoupleType'];
  assert.deepEqual(fullShape, {
    keys: detailKeys,
    inputKeys: ['0', '1', '2', '3', '4', '5', '6'],
    inputIsArray: false,
    inputProto: true,
    perInputKeys: Array(7).fill(inputKeys),
  });
  assert.deepEqual(distinct, { details: true, inputs: true, input: true });

  assert.equal(none.perInputCalls, 0);
  assert.equal(none.value.numberOfInputs, 0);
  assert.deepEqual(none.value.inputs, {});
  assert.deepEqual(noneShape.keys, detailKeys);
  assert.equal(noneShape.inputIsArray, false);

  assert.deepEqual(countFailed, { value: { ...expected, numberOfInputs: 0, inputs: {} }, perInputCalls: 0 });
  const failedInputs = {
    ...inputs,
    0: { ...inputs[0], temperatureMax: 0 },
    1: { ...inputs[1], thermocoupleType: 'UNKNOWN' },
  };
  assert.deepEqual(readsFailed, { ...expected, ambientMin: 0, inputs: failedInputs });
});

// Results of every count are made by per-count cases of the script
// factories, a batch at a time past a few: each count from none to past two
// batches must give the same objects, every value from its own slot.
async function everyCount({ calorix, sim, report, waitFor, board, noop }, boards, readingCounts) {
  let attached = 0;
  const api = calorix({ onAttached: (devices) => (attached += devices.length), onDetached: noop, onError: noop });
  boards.forEach((b) => sim.plug(board(b.serialNumber, b)));
  await waitFor(() => attached === boards.length);
  sim.settle();
  const readingsBoard = boards[10].serialNumber; // ten inputs: later indices fail
  const readings = readingCounts.map((n) =>
    api.TemperatureSensor.getTemperature(readingsBoard, Array.from({ length: n }, (_, i) => i % 12)),
  );
  const details = boards.map((b) => api.TemperatureSensor.getDetails(b.serialNumber));
  const lists = [];
  for (const b of [...boards].reverse()) {
    lists.push(api.Manager.listDevices());
    sim.unplug(b.serialNumber);
    sim.settle();
  }
  lists.push(api.Manager.listDevices());
  report({ readings, details, lists, outOfBounds: sim.errorCodes.OUT_OF_BOUNDS });
  process.exit(0);
}

test('every count of readings, devices and inputs, across the batch sizes, gives each result its own values', async (t) => {
  const boards = Array.from({ length: 17 }, (_, k) => ({
    serialNumber: 950 + k,
    deviceName: `batch board ${k}`,
    deviceVersion: 300 + k,
    inputs: Array.from({ length: k % 11 }, (_, i) => ({
      temperature: k + i / 8,
      temperatureMax: 1000 + 10 * k + i,
      temperatureMin: -(10 * k + i),
      thermocoupleType: i % 5,
    })),
  }));
  const readingCounts = Array.from({ length: 18 }, (_, n) => n);
  const result = await runScenario(scenario.everyCount, { args: [boards, readingCounts] });
  assertClean(result);
  const { readings, details, lists, outOfBounds } = result.reports[0];
  const { libraryVersion } = lists[0][0];
  const letters = ['UNKNOWN', 'K', 'J', 'E', 'T'];
  const device = (b) => ({
    serialNumber: b.serialNumber,
    deviceName: b.deviceName,
    deviceId: 50,
    deviceClass: 32,
    deviceVersion: b.deviceVersion,
    libraryVersion,
  });
  const reading = (i) => (i < 10 ? { input: i, temperature: 10 + i / 8 } : { input: i, err: outOfBounds });
  for (const n of readingCounts) {
    const inputs = Array.from({ length: n }, (_, i) => i % 12);
    await t.test(`${n} readings`, () => assert.deepEqual(readings[n], inputs.map(reading), `${n} readings`));
  }
  for (const b of boards) {
    const inputs = {};
    b.inputs.forEach((input, i) => {
      const { temperatureMax, temperatureMin } = input;
      inputs[i] = { input: i, temperatureMax, temperatureMin, thermocoupleType: letters[input.thermocoupleType] };
    });
    const expected = { ...device(b), numberOfInputs: b.inputs.length, ambientMax: 85, ambientMin: -40, inputs };
    await t.test(`details of ${b.inputs.length} inputs`, () => {
      assert.deepEqual(details[b.serialNumber - 950], expected, `details of ${b.inputs.length} inputs`);
    });
  }
  for (const [i, list] of lists.entries()) {
    await t.test(`${boards.length - i} devices`, () => {
      assert.deepEqual(list, boards.slice(0, boards.length - i).map(device), `${boards.length - i} devices`);
    });
  }
});

async function racingUnplug({ calorix, sim, report, waitFor, board, noop }, cycles) {
  let attached = 0;
  let detached = 0;
  const api = calorix({
    onAttached: (devices) => (attached += devices.length),
    onDetached: (devices) => (detached += devices.length),
    onError: noop,
  });
  const { getTemperature, getAmbient, getDetails } = api.TemperatureSensor;
  const queries = [() => getTemperature(940, 0), () => getAmbient(940), () => getDetails(940)];
  const seen = { reading: 0, ambient: 0, details: 0, notAttached: 0 };
  const malformed = [];
  const { NOT_ATTACHED } = sim.errorCodes;
  const classify = (i, value) => {
    const keys = Object.keys(value).join();
    if (i === 0 && keys === 'input,temperature' && value.input === 0 && value.temperature === 20) seen.reading++;
    else if (i === 0 && keys === 'input,err' && value.input === 0 && value.err === NOT_ATTACHED) seen.notAttached++;
    else if (i === 1 && keys === 'temperature' && value.temperature === 22) seen.ambient++;
    else if (i === 1 && keys === 'err' && value.err === NOT_ATTACHED) seen.notAttached++;
    else if (i === 2 && keys.endsWith('numberOfInputs,ambientMax,ambientMin,inputs')) seen.details++;
    else malformed.push(value);
  };
  const ends = [];
  for (let cycle = 0; cycle < cycles; cycle++) {
    sim.plug(board(940));
    await waitFor(() => attached === cycle + 1);
    sim.unplug(940);
    let end = 'never gone';
    for (let n = 0; n < 5e6; n++) {
      const i = n % queries.length;
      try {
        classify(i, queries[i]());
      } catch (error) {
        end = `${error.constructor.name}: ${error.message}`;
        break;
      }
    }
    ends.push(end);
    await waitFor(() => detached === cycle + 1);
  }
  const after = queries.map((query) => {
    try {
      return query();
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  });
  report({ ends, seen, malformed, after });
  process.exit(0);
}

test('queries on a board being unplugged: a reading or NOT_ATTACHED until the serial is gone', async () => {
  const cycles = 25;
  const result = await runScenario(scenario.racingUnplug, { args: [cycles] });
  assertClean(result);
  const { ends, malformed, after } = result.reports[0];
  assert.deepEqual(ends, Array(cycles).fill('Error: SERIAL_NUMBER_NOT_VALID'));
  assert.deepEqual(malformed, []);
  assert.deepEqual(after, Array(3).fill('Error: SERIAL_NUMBER_NOT_VALID'));
});
