'use strict';
// The add-on's API as the monitor uses it, checked on both things the
// monitor runs on in its tests: the stand-in of test/fake-api.js, in this
// process, and the real add-on on the simulated sensor library, in a child
// (this file run again as `node api-contract.test.js addon`, so that the
// add-on starts in a process of its own). The same boards are plugged in
// both, the same probes read them, and each result must be the one written
// here: a fake that drifts from the add-on fails here, not in a feed's test
// that happens to rely on the difference.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { createFakeApi, fakeBoard, temperatureDeviceIds } = require('./fake-api');

// Two boards as both can be told to be: one with a failing input, one whose
// ambient sensor fails. null is a failed read (the simulator's NaN, the
// fake's { err }).
const BOARDS = [
  { serialNumber: 81, deviceName: 'Contract board', deviceId: 50, deviceVersion: 120, temperatures: [21.5, null], ambient: 23.25 },
  { serialNumber: 82, deviceName: 'Contract board two', deviceId: 60, deviceVersion: 301, temperatures: [-4.75], ambient: null },
];
const UNKNOWN = 83;
// A device the module lists but does not open: its id is no temperature board's.
const OTHER = { serialNumber: 84, deviceName: 'Contract relay', deviceId: 51, deviceVersion: 100 };

// Runs every probe on an API object whose boards are attached, then
// unplugs 82 (unplug resolves once its detach is delivered) and plugs OTHER
// (plugOther resolves once the library has reported it); an error is
// reported by its type, message and own code, so that each probe has a
// plain result to compare.
async function probe(api, unplug, plugOther, deviceIds) {
  const outcome = (call) => {
    try {
      return { value: call() };
    } catch (error) {
      return {
        thrown: error.constructor.name,
        message: error.message,
        code: Object.hasOwn(error, 'code') ? error.code : '(no own code)',
        isError: error instanceof Error,
      };
    }
  };
  const { getTemperature, getAmbient, getDetails } = api.TemperatureSensor;
  const keysDeep = (value) =>
    value && typeof value === 'object' && !Array.isArray(value)
      ? Object.fromEntries(Object.entries(value).map(([key, inner]) => [key, keysDeep(inner)]))
      : Array.isArray(value)
        ? value.map(keysDeep)
        : typeof value;
  const devices = api.Manager.listDevices().sort((a, b) => a.serialNumber - b.serialNumber);
  const result = {
    version: api.version,
    'device keys and types': devices.map(keysDeep),
    devices: devices.map(({ libraryVersion, ...device }) => device),
    'details keys and types': keysDeep(getDetails(81)),
    'details of 81': (({ libraryVersion, ...details }) => details)(getDetails(81)),
    'library version is the devices’': getDetails(82).libraryVersion === devices[1].libraryVersion,
    'readings in the order asked, repeats kept': getTemperature(81, [1, 0, 1]).map((reading) => ({ ...reading, keys: Object.keys(reading) })),
    'no inputs asked': getTemperature(82, []),
    'ambient read': getAmbient(81),
    'ambient failed': (({ err, ...rest }) => ({ ...rest, errIsInteger: Number.isInteger(err), keys: Object.keys({ err, ...rest }) }))(getAmbient(82)),
    'unknown serial, getTemperature': outcome(() => getTemperature(UNKNOWN, [0])),
    'unknown serial, getAmbient': outcome(() => getAmbient(UNKNOWN)),
    'unknown serial, getDetails': outcome(() => getDetails(UNKNOWN)),
  };
  await unplug(82);
  result['listed after an unplug'] = api.Manager.listDevices().map((device) => device.serialNumber);
  result['unplugged serial, getTemperature'] = outcome(() => getTemperature(82, [0]));
  result['unplugged serial, getAmbient'] = outcome(() => getAmbient(82));
  result['unplugged serial, getDetails'] = outcome(() => getDetails(82));
  await plugOther();
  result['another device id, listed'] = api.Manager.listDevices().map((device) => [device.serialNumber, device.deviceId]);
  result['another device id, getAmbient'] = outcome(() => getAmbient(OTHER.serialNumber));
  result['temperature device ids'] = { ids: [...deviceIds], frozen: Object.isFrozen(deviceIds) };
  return result;
}

const notValid = {
  thrown: 'Error',
  message: 'SERIAL_NUMBER_NOT_VALID',
  code: 'SERIAL_NUMBER_NOT_VALID',
  isError: true,
};
const inputDetails = (input) => ({ input, temperatureMax: 1250, temperatureMin: -200, thermocoupleType: 'K' });
const deviceKeys = {
  serialNumber: 'number',
  deviceName: 'string',
  deviceId: 'number',
  deviceClass: 'number',
  deviceVersion: 'number',
  libraryVersion: 'string',
};
const CONTRACT = {
  version: '1',
  'device keys and types': [deviceKeys, deviceKeys],
  devices: BOARDS.map(({ serialNumber, deviceName, deviceId, deviceVersion }) => ({
    serialNumber,
    deviceName,
    deviceId,
    deviceClass: 32,
    deviceVersion,
  })),
  'details keys and types': {
    ...deviceKeys,
    numberOfInputs: 'number',
    ambientMax: 'number',
    ambientMin: 'number',
    inputs: { 0: keysOf(inputDetails(0)), 1: keysOf(inputDetails(1)) },
  },
  'details of 81': {
    serialNumber: 81,
    deviceName: 'Contract board',
    deviceId: 50,
    deviceClass: 32,
    deviceVersion: 120,
    numberOfInputs: 2,
    ambientMax: 85,
    ambientMin: -40,
    inputs: { 0: inputDetails(0), 1: inputDetails(1) },
  },
  'library version is the devices’': true,
  'readings in the order asked, repeats kept': [
    { input: 1, err: 'UNKNOWN_VALUE', keys: ['input', 'err'] },
    { input: 0, temperature: 21.5, keys: ['input', 'temperature'] },
    { input: 1, err: 'UNKNOWN_VALUE', keys: ['input', 'err'] },
  ],
  'no inputs asked': [],
  'ambient read': { temperature: 23.25 },
  'ambient failed': { errIsInteger: true, keys: ['err'] },
  'unknown serial, getTemperature': notValid,
  'unknown serial, getAmbient': notValid,
  'unknown serial, getDetails': notValid,
  'listed after an unplug': [81],
  'unplugged serial, getTemperature': notValid,
  'unplugged serial, getAmbient': notValid,
  'unplugged serial, getDetails': notValid,
  'another device id, listed': [
    [81, 50],
    [84, 51],
  ],
  'another device id, getAmbient': notValid,
  'temperature device ids': { ids: [50, 60, 112], frozen: true },
};

function keysOf(record) {
  return Object.fromEntries(Object.entries(record).map(([key, value]) => [key, typeof value]));
}

// A failed input's code, by its name, so that both sides can be held to one.
function namedReadings(result, nameOf) {
  const key = 'readings in the order asked, repeats kept';
  return {
    ...result,
    [key]: result[key].map((reading) => ('err' in reading ? { ...reading, err: nameOf(reading.err) } : reading)),
  };
}

async function onFake() {
  const UNKNOWN_VALUE = 9;
  const api = createFakeApi(
    BOARDS.map((b) =>
      fakeBoard(b.serialNumber, {
        name: b.deviceName,
        deviceId: b.deviceId,
        version: b.deviceVersion,
        temperatures: b.temperatures.map((t) => (t === null ? { err: UNKNOWN_VALUE } : t)),
        ambient: b.ambient === null ? { err: UNKNOWN_VALUE } : b.ambient,
      }),
    ),
  );
  const plugOther = async () => {
    api.plug(fakeBoard(OTHER.serialNumber, { name: OTHER.deviceName, deviceId: OTHER.deviceId, version: OTHER.deviceVersion }));
  };
  const result = await probe(api, (serial) => api.unplug(serial), plugOther, temperatureDeviceIds);
  return namedReadings(result, (code) => (code === UNKNOWN_VALUE ? 'UNKNOWN_VALUE' : code));
}

// In the child: the add-on on the simulator, the boards plugged, the probes
// run once every board has attached; the result as one JSON line.
async function onAddon() {
  const calorix = require('calorix');
  const sim = require('calorix/simulator');
  const attached = new Set();
  const api = calorix({
    onAttached: (devices) => devices.forEach((d) => attached.add(d.serialNumber)),
    onDetached: (devices) => devices.forEach((d) => attached.delete(d.serialNumber)),
    onError() {},
  });
  const until = async (predicate) => {
    const end = Date.now() + 10000;
    while (!predicate() && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 5));
  };
  for (const b of BOARDS) {
    sim.plug({
      serialNumber: b.serialNumber,
      deviceName: b.deviceName,
      deviceId: b.deviceId,
      deviceVersion: b.deviceVersion,
      inputs: b.temperatures.map((t) => ({ temperature: t === null ? NaN : t, temperatureMax: 1250, temperatureMin: -200, thermocoupleType: 1 })),
      ambient: { temperature: b.ambient === null ? NaN : b.ambient, max: 85, min: -40 },
    });
  }
  await until(() => attached.size === BOARDS.length);
  const plugOther = async () => {
    sim.plug({ ...OTHER, inputs: [], ambient: { temperature: 20, max: 85, min: -40 } });
    sim.settle();
  };
  const result = await probe(
    api,
    async (serial) => {
      sim.unplug(serial);
      await until(() => !attached.has(serial));
    },
    plugOther,
    calorix.temperatureDeviceIds,
  );
  const names = Object.fromEntries(Object.entries(sim.errorCodes).map(([name, code]) => [code, name]));
  process.stdout.write(`${JSON.stringify(namedReadings(result, (code) => names[code] ?? code))}\n`);
  process.exit(0);
}

if (require.main === module && process.argv[2] === 'addon') {
  onAddon();
  return;
}

function addonResult() {
  const child = spawnSync(process.execPath, [__filename, 'addon'], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout.trim().split('\n').at(-1));
}

for (const [name, run] of [
  ['the stand-in of test/fake-api.js', onFake],
  ['the add-on on the simulated library', addonResult],
]) {
  test(`the API contract the monitor relies on: ${name}`, async (t) => {
    const result = await run();
    assert.deepEqual(Object.keys(result), Object.keys(CONTRACT));
    for (const [clause, expected] of Object.entries(CONTRACT)) {
      await t.test(clause, () => assert.deepEqual(result[clause], expected));
    }
  });
}
