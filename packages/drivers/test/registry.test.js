'use strict';
// The device registry: which boards are opened and kept in the sensor
// table, and device listing. Re-plugs are in replug.test.js, the deletion
// of closed sensors and the teardown at exit in teardown.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, scenariosOf, assertClean } = require('./harness');
const { assertEachCreateDeletedOnce } = require('./sensor-journal');

// Run as `node registry.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, {
  onlyTemperatureBoards,
  pluggedTwice,
  duplicateReport,
  unreadableIdentity,
  listDevicesKinds,
});
if (!scenario) return;
// The ambient temperature of a board plugged with the simulator's defaults.
// Loaded, not started: the list the add-on exports beside its function.
const { temperatureDeviceIds } = require('..');
const { deviceKeys } = require('../src/calorix/result_slots');
const defaultAmbient = { temperature: require('../lib/simulator.js').defaultBoard.ambient.temperature };

async function onlyTemperatureBoards({ calorix, sim, report, waitFor, board, noop }, cases) {
  const attached = [];
  const api = calorix({ onAttached: (devices) => attached.push(...devices), onDetached: noop, onError: noop });
  for (const { serialNumber, deviceId, deviceClass, deviceName } of cases) {
    const fields = { deviceId };
    if (deviceClass !== undefined) Object.assign(fields, { deviceClass, deviceName });
    sim.plug(board(serialNumber, fields));
  }
  await waitFor(() => attached.length >= cases.filter((c) => c.opened).length);
  if (!sim.settle()) throw new Error('simulator did not settle');
  const journal = sim.journal.read();
  const outcomes = cases.map(({ serialNumber }) => {
    let ambient;
    try {
      ambient = api.TemperatureSensor.getAmbient(serialNumber);
    } catch (error) {
      ambient = `${error.constructor.name}: ${error.message}`;
    }
    return {
      serialNumber,
      ambient,
      opens: journal.filter((e) => e.op === 'CPhidget_open' && e.args[0] === serialNumber).map((e) => e.rc),
      // The manager's handler looked at the board at all.
      idReads: journal.filter(
        (e) => e.op === 'CPhidget_getDeviceID' && e.serial === serialNumber && e.libraryThread,
      ).length,
    };
  });
  const creates = journal.filter((e) => e.op === 'CPhidgetTemperatureSensor_create').length;
  report({ outcomes, creates });
  process.exit(0);
}

test('only boards with a temperature-sensor device id are opened and queryable', async (t) => {
  const cases = [
    { deviceId: 50, opened: true },
    { deviceId: 60, opened: true },
    { deviceId: 112, opened: true },
    { deviceId: 0, opened: false },
    { deviceId: 49, opened: false },
    { deviceId: 51, opened: false },
    { deviceId: 59, opened: false },
    { deviceId: 61, opened: false },
    { deviceId: 111, opened: false },
    { deviceId: 113, opened: false },
    { deviceId: 81, deviceClass: 3, deviceName: 'Simulated Relay Board', opened: false },
  ].map((entry, i) => ({ ...entry, serialNumber: 1000 + i }));
  const result = await runScenario(scenario.onlyTemperatureBoards, { args: [cases] });
  assertClean(result);
  const { outcomes, creates } = result.reports[0];
  assert.equal(creates, 3);
  for (const [i, { deviceId, opened }] of cases.entries()) {
    const outcome = outcomes[i];
    const name = `deviceId ${deviceId}${cases[i].deviceClass ? ' (non-sensor)' : ''}`;
    await t.test(name, () => {
      assert.equal(temperatureDeviceIds.includes(deviceId), opened, `${name}: opened exactly when temperatureDeviceIds lists it`);
      assert.ok(outcome.idReads >= 1, `${name}: reported to the manager handler`);
      if (opened) {
        assert.deepEqual(outcome.opens, [0], `${name}: opened once`);
        assert.deepEqual(outcome.ambient, defaultAmbient, `${name}: queryable`);
      } else {
        assert.deepEqual(outcome.opens, [], `${name}: not opened`);
        assert.equal(outcome.ambient, 'Error: SERIAL_NUMBER_NOT_VALID', `${name}: not in the table`);
      }
    });
  }
});

async function pluggedTwice({ calorix, sim, report, waitFor, board, noop }) {
  const attached = [];
  const api = calorix({ onAttached: (devices) => attached.push(...devices), onDetached: noop, onError: noop });
  const count = (entries, op, serial) =>
    entries.filter((e) => e.op === op && (serial === undefined || e.serial === serial)).length;

  // The same serial plugged twice without an unplug in between.
  sim.plug(board(501));
  await waitFor(() => attached.length === 1);
  sim.plug(board(501, { deviceName: 'Plugged again' }));
  sim.settle();
  const twice = sim.journal.read();
  const renamed = api.Manager.listDevices().map((d) => d.deviceName);

  // A board whose open failed stays in the table; unplugged and plugged
  // again it is reported to the manager handler a second time, and that
  // plug gets a new handle in place of the one that never attached.
  sim.fail('CPhidget_open', { serialNumber: 502 });
  sim.plug(board(502));
  sim.settle();
  sim.unplug(502);
  sim.settle();
  sim.journal.clear();
  sim.plug(board(502));
  await waitFor(() => attached.some((d) => d.serialNumber === 502));
  sim.settle();
  const replug = sim.journal.read();
  report({
    twice: {
      creates: count(twice, 'CPhidgetTemperatureSensor_create'),
      opens: count(twice, 'CPhidget_open'),
      renamed,
    },
    replug: {
      // Reads of the manager's device entry, not of a sensor handle.
      reports: replug.filter(
        (e) => e.op === 'CPhidget_getDeviceID' && e.serial === 502 && !replug.some((o) => o.op === 'CPhidget_open' && o.handle === e.handle),
      ).length,
      creates: count(replug, 'CPhidgetTemperatureSensor_create'),
      opens: count(replug, 'CPhidget_open'),
    },
    ambient: api.TemperatureSensor.getAmbient(501),
    replugged: api.TemperatureSensor.getAmbient(502),
  });
  process.exit(0);
}

test('a board plugged twice without an unplug is opened once; one whose open failed is opened afresh when plugged again', async () => {
  const result = await runScenario(scenario.pluggedTwice);
  assertClean(result);
  assert.deepEqual(result.reports[0], {
    twice: { creates: 1, opens: 1, renamed: ['Plugged again'] },
    replug: { reports: 1, creates: 1, opens: 1 },
    ambient: defaultAmbient,
    replugged: defaultAmbient,
  });
});

async function duplicateReport({ sim, report, waitFor, board, startRecording }) {
  const { attached, detached, ambient } = startRecording();
  const sensorOps = ['CPhidgetTemperatureSensor_create', 'CPhidget_open', 'CPhidget_close', 'CPhidget_delete',
    'CPhidget_set_OnAttach_Handler', 'CPhidget_set_OnDetach_Handler', 'CPhidget_set_OnError_Handler'];
  const opsOf = (journal) => journal.filter((e) => sensorOps.includes(e.op)).map((e) => e.op);
  sim.plug(board(620));
  sim.plug(board(621));
  await waitFor(() => attached.length === 2);
  sim.settle();

  // 620: reported again twice while it stays attached.
  sim.journal.clear();
  sim.reportAgain(620);
  sim.reportAgain(620);
  sim.settle();
  const duplicate = sim.journal.read();
  sim.update(620, { ambient: { temperature: 17.25 } });
  sim.settle();
  const stays = ambient(620);

  // 621: reported again, then really unplugged.
  sim.reportAgain(621);
  sim.settle();
  sim.journal.clear();
  sim.unplug(621);
  await waitFor(() => detached.length === 1);
  sim.settle();
  await new Promise((resolve) => setTimeout(resolve, 20));
  const unplugged = sim.journal.read();
  report({
    reports: duplicate.filter((e) => e.op === 'CPhidget_getDeviceID' && e.serial === 620).length,
    duplicateOps: opsOf(duplicate),
    stays,
    attached,
    detached,
    afterUnplug: ambient(621),
    unplugOps: opsOf(unplugged).filter((op) => op !== 'CPhidget_delete'),
  });
  process.exit(0);
}

test('a duplicate report of an attached board creates, opens and stores nothing; one followed by an unplug leaves no entry', async () => {
  const result = await runScenario(scenario.duplicateReport);
  assertClean(result);
  assert.deepEqual(result.reports[0], {
    reports: 2,
    duplicateOps: [],
    stays: { temperature: 17.25 },
    attached: [620, 621],
    detached: [621],
    afterUnplug: 'Error: SERIAL_NUMBER_NOT_VALID',
    unplugOps: ['CPhidget_close'],
  });
  assertEachCreateDeletedOnce(result.journal);
});

async function unreadableIdentity({ sim, report, waitFor, board, startRecording }, cases) {
  const errors = [];
  const { attached, ambient } = startRecording({ onError: (list) => errors.push(...list) });
  sim.settle();
  const outcomes = [];
  for (const { op, serialNumber, code } of cases) {
    errors.length = 0;
    sim.journal.clear();
    sim.fail(op, { serialNumber, code });
    sim.plug(board(serialNumber));
    sim.settle();
    await waitFor(() => errors.length > 0);
    const journal = sim.journal.read();
    outcomes.push({
      errors: errors.slice(),
      creates: journal.filter((e) => e.op === 'CPhidgetTemperatureSensor_create').length,
      opens: journal.filter((e) => e.op === 'CPhidget_open').map((e) => e.args[0]),
      asRead: ambient(serialNumber),
      asZero: ambient(0),
    });
  }
  // A board plugged after them is opened as usual.
  sim.plug(board(703));
  await waitFor(() => attached.includes(703));
  report({ outcomes, attached, later: ambient(703) });
  process.exit(0);
}

test('a board whose serial number or device id cannot be read in the manager handler is not opened and reaches onError', async (t) => {
  const cases = [
    { name: 'serial number', op: 'CPhidget_getSerialNumber', serialNumber: 701, code: 105, reported: 0 },
    { name: 'device id', op: 'CPhidget_getDeviceID', serialNumber: 702, code: 108, reported: 702 },
  ];
  const result = await runScenario(scenario.unreadableIdentity, { args: [cases] });
  assertClean(result);
  const { outcomes, attached, later } = result.reports[0];
  for (const [i, { name, reported, code }] of cases.entries()) {
    await t.test(name, () => {
      const { errors, creates, opens, asRead, asZero } = outcomes[i];
      assert.equal(errors.length, 1, name);
      assert.equal(errors[0].serialNumber, reported, name);
      assert.equal(errors[0].code, code, name);
      assert.match(errors[0].description, new RegExp(`${name} of an attached device could not be read`), name);
      assert.equal(creates, 0, `${name}: nothing created`);
      assert.deepEqual(opens, [], `${name}: nothing opened`);
      assert.equal(asRead, 'Error: SERIAL_NUMBER_NOT_VALID', `${name}: not stored`);
      assert.equal(asZero, 'Error: SERIAL_NUMBER_NOT_VALID', `${name}: not stored under 0`);
    });
  }
  assert.deepEqual(attached, [703]);
  assert.deepEqual(later, defaultAmbient);
});

async function listDevicesKinds({ calorix, sim, report, board, noop }) {
  const api = calorix({ onAttached: noop, onDetached: noop, onError: noop });
  sim.settle();
  sim.journal.clear();
  const empty = api.Manager.listDevices();
  const emptyOps = sim.journal.read().map((e) => e.op);

  sim.plug(board(300, { deviceId: 112, deviceName: 'Board 300', deviceVersion: 301 }));
  sim.plug(board(100, { deviceId: 81, deviceClass: 3, deviceName: null, deviceVersion: -2147483647 }));
  sim.plug(board(200, { deviceId: -2147483647, deviceClass: -1, deviceName: 'Wide codes', deviceVersion: -5 }));
  sim.settle();
  const listed = api.Manager.listDevices();

  const getters = ['SerialNumber', 'DeviceName', 'DeviceVersion', 'DeviceID', 'DeviceClass', 'LibraryVersion'];
  for (const getter of getters) sim.fail(`CPhidget_get${getter}`, { times: Infinity });
  const failed = api.Manager.listDevices();
  sim.clearFailures();
  report({
    empty,
    emptyIsArray: Array.isArray(empty),
    emptyOps,
    listed,
    listedKeys: listed.map((d) => Object.keys(d)),
    failed,
    failedKeys: failed.map((d) => Object.keys(d)),
  });
  process.exit(0);
}

test('listDevices: empty, every kind in library order, wide codes, null name and all getters failing', async () => {
  const result = await runScenario(scenario.listDevicesKinds);
  assertClean(result);
  const { empty, emptyIsArray, emptyOps, listed, listedKeys, failed, failedKeys } = result.reports[0];
  assert.deepEqual(empty, []);
  assert.ok(emptyIsArray);
  assert.deepEqual(emptyOps, ['CPhidgetManager_getAttachedDevices', 'CPhidgetManager_freeAttachedDevicesArray']);

  const keys = deviceKeys;
  const libraryVersion = listed[0].libraryVersion;
  assert.equal(typeof libraryVersion, 'string');
  assert.ok(libraryVersion.length > 0);
  assert.deepEqual(listed, [
    { serialNumber: 100, deviceName: '', deviceId: 81, deviceClass: 3, deviceVersion: -2147483647, libraryVersion },
    {
      serialNumber: 200,
      deviceName: 'Wide codes',
      deviceId: 2147483649,
      deviceClass: 4294967295,
      deviceVersion: -5,
      libraryVersion,
    },
    { serialNumber: 300, deviceName: 'Board 300', deviceId: 112, deviceClass: 32, deviceVersion: 301, libraryVersion },
  ]);
  assert.deepEqual(listedKeys, [keys, keys, keys]);
  const zero = { serialNumber: 0, deviceName: '', deviceId: 0, deviceClass: 0, deviceVersion: 0, libraryVersion: '' };
  assert.deepEqual(failed, [zero, zero, zero]);
  assert.deepEqual(failedKeys, [keys, keys, keys]);
});
