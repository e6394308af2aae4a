'use strict';
// Queries: ns per call of calorix against the floor of a native call (the
// peer's empty function), the floor of making the same object in script
// (a JS literal) and koffi calling the same library function and making the
// same object in script. A single reading is also measured against the
// peer's native floor (the checks, the table find and the library call,
// returning a Number) and that floor plus one call into an empty script
// function: what any native function must spend before and while it makes
// an ordinary object. Run with --allow-natives-syntax (fast-property check).
const assert = require('node:assert/strict');
const common = require('../common');
const koffiSensor = require('../koffi-sensor');

const { isQuick, check, checkThat, emitRow, timeSubjects } = common;
const calorix = require(common.packageDir);
const sim = require(`${common.packageDir}/lib/simulator.js`);
const peer = common.loadPeer();

const GROUP = 'queries';
const SERIAL_BASE = 41001;
const DEVICES = 8;
const FOUR = [0, 1, 2, 3];
// Readings of the boards, so that the literals make exactly what the
// library reports.
const TEMPERATURES = [20.25, 21.5, -3.75, 1000.125];
const AMBIENT = 22.5;
// The script function that the second native floor calls.
const EMPTY_SCRIPT_FUNCTION = () => {};

const hasFastProperties = (() => {
  try {
    // eslint-disable-next-line no-new-func
    return new Function('o', 'return %HasFastProperties(o)');
  } catch {
    return null;
  }
})();

function board(serialNumber) {
  return {
    serialNumber,
    deviceName: 'Bench Temperature Board',
    deviceVersion: 205,
    inputs: TEMPERATURES.map((temperature, i) => ({
      temperature,
      temperatureMax: 1250 - i,
      temperatureMin: -200 + i,
      thermocoupleType: (i % 4) + 1,
    })),
    ambient: { temperature: AMBIENT, max: 85, min: -40 },
  };
}

function literalDevice(serialNumber) {
  return {
    serialNumber,
    deviceName: 'Bench Temperature Board',
    deviceId: 50,
    deviceClass: 32,
    deviceVersion: 205,
    libraryVersion: LIBRARY_VERSION,
  };
}
let LIBRARY_VERSION = '';

function literalDetails(serialNumber) {
  const inputs = {};
  for (let i = 0; i < TEMPERATURES.length; i++) {
    inputs[i] = { input: i, temperatureMax: 1250 - i, temperatureMin: -200 + i, thermocoupleType: 'KJET'[i % 4] };
  }
  return {
    serialNumber,
    deviceName: 'Bench Temperature Board',
    deviceId: 50,
    deviceClass: 32,
    deviceVersion: 205,
    libraryVersion: LIBRARY_VERSION,
    numberOfInputs: TEMPERATURES.length,
    ambientMax: 85,
    ambientMin: -40,
    inputs,
  };
}

function outcome(fn) {
  try {
    fn();
    return 'returned';
  } catch (error) {
    return `${error.constructor.name}: ${error.message}`;
  }
}

function checks(api, kf) {
  const T = api.TemperatureSensor;
  const serial = SERIAL_BASE;
  const codes = sim.errorCodes;
  checkThat('getTemperature(serial, i) matches the library (koffi) and the literal', () => {
    for (let i = 0; i < 4; i++) {
      assert.deepStrictEqual(T.getTemperature(serial, i), kf.getTemperature(i));
      assert.deepStrictEqual(T.getTemperature(serial, i), { input: i, temperature: TEMPERATURES[i] });
    }
    assert.deepStrictEqual(T.getTemperature(serial, 7), { input: 7, err: codes.OUT_OF_BOUNDS });
    assert.deepStrictEqual(T.getTemperature(serial, 4294967295), { input: -1, err: codes.OUT_OF_BOUNDS });
  });
  checkThat('the native floors read what calorix reads and check as it checks', () => {
    let scriptCalls = 0;
    peer.setFloorScript(() => void scriptCalls++);
    try {
      for (let board = 0; board < DEVICES; board++) {
        for (let i = 0; i < 4; i++) {
          assert.equal(peer.floor(serial + board, i), T.getTemperature(serial + board, i).temperature);
          assert.equal(peer.floorScript(serial + board, i), TEMPERATURES[i]);
        }
      }
      assert.equal(peer.floorList(serial, ['1', 2.9]), TEMPERATURES[2]);
      assert.equal(peer.floorList(serial, [0, 4294967295]), codes.OUT_OF_BOUNDS);
    } finally {
      peer.setFloorScript(EMPTY_SCRIPT_FUNCTION);
    }
    assert.equal(scriptCalls, DEVICES * 4 + 2);
    assert.equal(peer.floor(serial, 7), codes.OUT_OF_BOUNDS);
    for (const [args, expected] of [
      [[999999, 0], 'Error: SERIAL_NUMBER_NOT_VALID'],
      [[-1, 0], 'TypeError: SERIAL_NUMBER_NOT_INTEGER'],
      [[serial, 1.5], 'TypeError: INPUT_INDEX_INVALID'],
    ]) {
      assert.equal(outcome(() => T.getTemperature(...args)), expected);
      assert.equal(outcome(() => peer.floor(...args)), expected);
    }
    for (const serialNumber of [999999, -1]) {
      assert.equal(outcome(() => peer.floorList(serialNumber, [0])), outcome(() => T.getTemperature(serialNumber, [0])));
    }
  });
  checkThat('getTemperature(serial, [...]) converts elements and matches koffi', () => {
    assert.deepStrictEqual(T.getTemperature(serial, FOUR), kf.getTemperatures(FOUR));
    assert.deepStrictEqual(T.getTemperature(serial, ['1', 2.9, null, undefined, 'abc', 4294967295]), [
      { input: 1, temperature: TEMPERATURES[1] },
      { input: 2, temperature: TEMPERATURES[2] },
      { input: 0, temperature: TEMPERATURES[0] },
      { input: 0, temperature: TEMPERATURES[0] },
      { input: 0, temperature: TEMPERATURES[0] },
      { input: -1, err: codes.OUT_OF_BOUNDS },
    ]);
    assert.deepStrictEqual(T.getTemperature(serial, []), []);
    const long = Array.from({ length: 200 }, (_, i) => i % 5);
    assert.deepStrictEqual(T.getTemperature(serial, long), kf.getTemperatures(long));
    const thrown = outcome(() => T.getTemperature(serial, [0, { valueOf: () => { throw new RangeError('element'); } }]));
    assert.equal(thrown, 'RangeError: element');
  });
  checkThat('a failed read shows its code; the ambient object likewise', () => {
    sim.fail('CPhidgetTemperatureSensor_getTemperature', { serialNumber: serial, input: 2, code: codes.UNEXPECTED });
    assert.deepStrictEqual(T.getTemperature(serial, [1, 2, 2]), [
      { input: 1, temperature: TEMPERATURES[1] },
      { input: 2, err: codes.UNEXPECTED },
      { input: 2, temperature: TEMPERATURES[2] },
    ]);
    assert.deepStrictEqual(T.getAmbient(serial), { temperature: AMBIENT });
    assert.deepStrictEqual(T.getAmbient(serial), kf.getAmbient());
    sim.fail('CPhidgetTemperatureSensor_getAmbientTemperature', { serialNumber: serial, code: codes.UNEXPECTED });
    assert.deepStrictEqual(T.getAmbient(serial), { err: codes.UNEXPECTED });
    sim.clearFailures();
  });
  checkThat('getDetails matches koffi and the literal, keys in order', () => {
    const details = T.getDetails(serial);
    assert.deepStrictEqual(details, kf.getDetails());
    assert.deepStrictEqual(details, literalDetails(serial));
    assert.deepStrictEqual(Object.keys(details), Object.keys(literalDetails(serial)));
    assert.deepStrictEqual(Object.keys(details.inputs), ['0', '1', '2', '3']);
  });
  checkThat('listDevices matches koffi and the literals, in library order', () => {
    const devices = api.Manager.listDevices();
    assert.equal(devices.length, DEVICES);
    assert.deepStrictEqual(devices, kf.listDevices());
    assert.deepStrictEqual(devices, Array.from({ length: DEVICES }, (_, i) => literalDevice(SERIAL_BASE + i)));
  });
  checkThat('results are new plain objects every call', () => {
    const made = [
      [T.getTemperature(serial, 1), T.getTemperature(serial, 1)],
      [T.getAmbient(serial), T.getAmbient(serial)],
      [T.getDetails(serial), T.getDetails(serial)],
      [api.Manager.listDevices()[0], api.Manager.listDevices()[0]],
    ];
    for (const [a, b] of made) {
      assert.notEqual(a, b);
      assert.equal(Object.getPrototypeOf(a), Object.prototype);
      if (hasFastProperties) assert.equal(hasFastProperties(a), true, 'fast properties');
    }
    const a = T.getTemperature(serial, [0, 1]);
    a[0].temperature = 99;
    assert.equal(T.getTemperature(serial, [0, 1])[0].temperature, TEMPERATURES[0]);
  });
  checkThat('the same errors', () => {
    assert.equal(outcome(() => T.getTemperature(999999, 0)), 'Error: SERIAL_NUMBER_NOT_VALID');
    assert.equal(outcome(() => T.getTemperature(-1, 0)), 'TypeError: SERIAL_NUMBER_NOT_INTEGER');
    assert.equal(outcome(() => T.getTemperature(serial, 1.5)), 'TypeError: INPUT_INDEX_INVALID');
    assert.equal(outcome(() => T.getAmbient('1')), 'TypeError: SERIAL_NUMBER_NOT_INTEGER');
    assert.equal(outcome(() => T.getDetails(999999)), 'Error: SERIAL_NUMBER_NOT_VALID');
  });
}

function measure(api, kf) {
  const T = api.TemperatureSensor;
  const serial = SERIAL_BASE;
  const iterations = isQuick ? 2000 : 200000;
  const rounds = isQuick ? 3 : 21;
  const devicesLiteral = () => {
    const list = [];
    for (let i = 0; i < DEVICES; i++) list.push(literalDevice(SERIAL_BASE + i));
    return list;
  };
  const readingLiteral = (i) => ({ input: i, temperature: TEMPERATURES[i] });
  // The library's own share: the query's library calls run `batch` times in
  // C by the peer, with handles of its own.
  const batch = 16;
  const library = (kind, label, perQuery = 1) => ({
    name: 'library',
    label,
    fn: () => peer.libraryRun(kind, batch),
    perCall: batch * perQuery,
  });
  const cases = [
    {
      name: 'getTemperature(serial, i)',
      subjects: [
        { name: 'calorix', fn: (i) => T.getTemperature(serial, i & 3) },
        { name: 'empty native fn', fn: (i) => peer.empty(serial, i & 3) },
        { name: 'native floor', fn: (i) => peer.floor(serial, i & 3) },
        { name: 'native floor + one call into script', fn: (i) => peer.floorScript(serial, i & 3) },
        { name: 'JS literal', fn: (i) => readingLiteral(i & 3) },
        { name: 'koffi', fn: (i) => kf.getTemperature(i & 3) },
        library(0, 'library call alone (C loop)'),
      ],
    },
    {
      name: 'getTemperature(serial, [0,1,2,3])',
      subjects: [
        { name: 'calorix', fn: () => T.getTemperature(serial, FOUR) },
        { name: 'empty native fn', fn: () => peer.empty(serial, FOUR) },
        { name: 'native, elements read by the C++ API, + one call into script', fn: () => peer.floorList(serial, FOUR) },
        { name: 'JS literal', fn: () => FOUR.map(readingLiteral) },
        { name: 'koffi', label: 'koffi (4 calls)', fn: () => kf.getTemperatures(FOUR) },
        library(1, 'library calls alone (4, C loop)'),
      ],
    },
    {
      name: 'getAmbient(serial)',
      subjects: [
        { name: 'calorix', fn: () => T.getAmbient(serial) },
        { name: 'empty native fn', fn: () => peer.empty(serial) },
        { name: 'JS literal', fn: () => ({ temperature: AMBIENT }) },
        { name: 'koffi', fn: () => kf.getAmbient() },
        library(2, 'library call alone (C loop)'),
      ],
    },
    {
      name: 'getDetails(serial)',
      subjects: [
        { name: 'calorix', fn: () => T.getDetails(serial) },
        { name: 'empty native fn', fn: () => peer.empty(serial) },
        { name: 'JS literal', fn: () => literalDetails(serial) },
        { name: 'koffi', label: 'koffi (21 calls)', fn: () => kf.getDetails() },
        library(3, 'library calls alone (21, C loop)'),
      ],
    },
    {
      name: `listDevices(), per device of ${DEVICES}`,
      subjects: [
        { name: 'calorix', fn: () => api.Manager.listDevices(), perCall: DEVICES },
        { name: 'empty native fn', fn: () => peer.empty(), perCall: DEVICES },
        { name: 'JS literal', fn: devicesLiteral, perCall: DEVICES },
        { name: 'koffi', label: 'koffi (6 calls per device)', fn: () => kf.listDevices(), perCall: DEVICES },
        library(4, 'library calls alone (C loop)', DEVICES),
      ],
    },
  ];
  for (const testCase of cases) {
    // The multi-call queries take several times longer: fewer iterations
    // keep every round of them near the same wall time.
    const isHeavy = testCase.name.startsWith('getDetails') || testCase.name.startsWith('listDevices');
    const samples = timeSubjects(testCase.subjects, {
      iterations: isHeavy ? Math.ceil(iterations / 8) : iterations,
      rounds,
    });
    testCase.subjects.forEach((subject, i) => {
      emitRow({
        group: GROUP,
        case: testCase.name,
        subject: subject.label || subject.name,
        isSubject: subject.name === 'calorix',
        unit: 'ns',
        better: 'lower',
        samples: samples[i],
      });
    });
  }
}

async function main() {
  let attached = 0;
  const api = calorix({ onAttached: (devices) => (attached += devices.length), onDetached() {}, onError() {} });
  for (let i = 0; i < DEVICES; i++) sim.plug(board(SERIAL_BASE + i));
  await common.waitFor(() => attached >= DEVICES, 20000, 'the boards to attach');
  LIBRARY_VERSION = api.Manager.listDevices()[0].libraryVersion;
  const kf = await koffiSensor.open(SERIAL_BASE, DEVICES);
  check('the peer opened the library itself', peer.libraryOpen(koffiSensor.libraryPath(), SERIAL_BASE, DEVICES));
  await common.waitFor(() => peer.libraryRun(0, 1) === 0 && peer.libraryRun(4, 1) === DEVICES, 10000, 'the peer handles');
  peer.setFloorScript(EMPTY_SCRIPT_FUNCTION);
  // Each of the peer's own handles attaches on a library thread of its own:
  // until it has, its floor reads "not attached" instead of the temperature.
  const boards = Array.from({ length: DEVICES }, (_, i) => SERIAL_BASE + i);
  await common.waitFor(() => boards.every((serial) => peer.floor(serial, 0) === TEMPERATURES[0]), 10000, 'the floor handles');
  check('the bench boards are attached', api.Manager.listDevices().length === DEVICES);
  checks(api, kf);
  measure(api, kf);
  checks(api, kf);
  common.finish();
}

main().catch((error) => {
  check('queries group ran', false, error && error.stack);
  common.finish();
});
