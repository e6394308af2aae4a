'use strict';
// The device registry: which boards are opened and kept in the sensor
// table, device listing, and the teardown at exit as the journal records it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, scenariosOf, assertClean } = require('./harness');

// Run as `node registry.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, {
  onlyTemperatureBoards,
  pluggedTwice,
  duplicateReport,
  unreadableIdentity,
  listDevicesKinds,
  bounceWhileOpening,
  pluggedBeforeDetach,
  teardownOrder,
  loadedNeverCalled,
  deletedWhenCallbacksThrow,
  deletedOnceAfterClose,
});
if (!scenario) return;
// The ambient temperature of a board plugged with the simulator's defaults.
// Loaded, not started: the list the add-on exports beside its function.
const { temperatureDeviceIds } = require('..');
const defaultAmbient = { temperature: require('../lib/simulator.js').defaultBoard.ambient.temperature };

// Sensor handle id -> the serial it was opened with.
function openedSerials(journal) {
  const serials = new Map();
  for (const entry of journal) {
    if (entry.op === 'CPhidget_open') serials.set(entry.handle, entry.args[0]);
  }
  return serials;
}

// What an entry of the teardown is about: the manager, or a sensor by the serial it was opened with.
function label(serials, entry) {
  return entry.op.startsWith('CPhidgetManager') ? 'manager' : serials.get(entry.handle);
}

// Every sensor handle created has exactly one delete, and nothing else is deleted.
function assertEachCreateDeletedOnce(journal) {
  const created = journal.filter((e) => e.op === 'CPhidgetTemperatureSensor_create').map((e) => e.handle);
  const deleted = journal.filter((e) => e.op === 'CPhidget_delete').map((e) => e.handle);
  assert.ok(created.length > 0, 'the scenario created sensors');
  assert.deepEqual([...deleted].sort((a, b) => a - b), [...created].sort((a, b) => a - b));
}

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

async function duplicateReport({ calorix, sim, report, waitFor, board, noop }) {
  const attached = [];
  const detached = [];
  const api = calorix({
    onAttached: (devices) => attached.push(...devices.map((d) => d.serialNumber)),
    onDetached: (devices) => detached.push(...devices.map((d) => d.serialNumber)),
    onError: noop,
  });
  const ambient = (serial) => {
    try {
      return api.TemperatureSensor.getAmbient(serial);
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  };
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

async function unreadableIdentity({ calorix, sim, report, waitFor, board, noop }, cases) {
  const errors = [];
  const attached = [];
  const api = calorix({
    onAttached: (devices) => attached.push(...devices.map((d) => d.serialNumber)),
    onDetached: noop,
    onError: (list) => errors.push(...list),
  });
  const ambient = (serial) => {
    try {
      return api.TemperatureSensor.getAmbient(serial);
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  };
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

  const keys = ['serialNumber', 'deviceName', 'deviceId', 'deviceClass', 'deviceVersion', 'libraryVersion'];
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

async function bounceWhileOpening({ calorix, sim, report, waitFor, board, noop }) {
  const attached = [];
  const detached = [];
  const api = calorix({
    onAttached: (devices) => attached.push(...devices.map((d) => d.serialNumber)),
    onDetached: (devices) => detached.push(...devices.map((d) => d.serialNumber)),
    onError: noop,
  });
  const ambient = () => {
    try {
      return api.TemperatureSensor.getAmbient(600);
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  };
  sim.bounceOnOpen(600);
  sim.plug(board(600));
  await waitFor(() => attached.length === 1 && detached.length === 1);
  sim.settle();
  const afterBounce = ambient();
  sim.plug(board(600, { ambient: { temperature: 17.5 } }));
  await waitFor(() => attached.length === 2);
  const opens = sim.journal.read().filter((e) => e.op === 'CPhidget_open' && e.args[0] === 600);
  report({
    attached,
    detached,
    afterBounce,
    afterReplug: ambient(),
    opens: opens.map((e) => e.rc),
    distinctHandles: new Set(opens.map((e) => e.handle)).size,
  });
  process.exit(0);
}

test('a board that bounces while its handle is opened is opened afresh when plugged again', async () => {
  const result = await runScenario(scenario.bounceWhileOpening);
  assertClean(result);
  assert.deepEqual(result.reports[0], {
    attached: [600, 600],
    detached: [600],
    afterBounce: 'Error: SERIAL_NUMBER_NOT_VALID',
    afterReplug: { temperature: 17.5 },
    opens: [0, 0],
    distinctHandles: 2,
  });
  assertEachCreateDeletedOnce(result.journal);
});

async function pluggedBeforeDetach({ calorix, sim, report, waitFor, board, noop }) {
  const attached = [];
  const detached = [];
  const api = calorix({
    onAttached: (devices) => attached.push(...devices.map((d) => d.serialNumber)),
    onDetached: (devices) => detached.push(...devices.map((d) => d.serialNumber)),
    onError: noop,
  });
  const ambient = () => {
    try {
      return api.TemperatureSensor.getAmbient(610);
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  };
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
  const afterReplug = ambient();
  sim.unplug(610);
  await waitFor(() => detached.length === 2);
  sim.settle();
  const opens = sim.journal.read().filter((e) => e.op === 'CPhidget_open' && e.args[0] === 610);
  report({
    attached,
    detached,
    afterReplug,
    afterUnplug: ambient(),
    opens: opens.map((e) => e.rc),
    distinctHandles: new Set(opens.map((e) => e.handle)).size,
  });
  process.exit(0);
}

test('a board plugged in again before its old sensor detached is opened afresh and its attach delivered', async () => {
  const result = await runScenario(scenario.pluggedBeforeDetach);
  assertClean(result);
  assert.deepEqual(result.reports[0], {
    attached: [610, 610],
    detached: [610, 610],
    afterReplug: { temperature: 18.5 },
    afterUnplug: 'Error: SERIAL_NUMBER_NOT_VALID',
    opens: [0, 0],
    distinctHandles: 2,
  });
  assertEachCreateDeletedOnce(result.journal);
  // The old sensor is closed once, by its own detach handler, after its detach was captured.
  const [first] = result.journal.filter((e) => e.op === 'CPhidget_open' && e.args[0] === 610).map((e) => e.handle);
  const ofFirst = result.journal.filter((e) => e.handle === first).map((e) => e.op);
  assert.equal(ofFirst.filter((op) => op === 'CPhidget_close').length, 1);
  assert.ok(ofFirst.lastIndexOf('CPhidget_getSerialNumber') < ofFirst.indexOf('CPhidget_close'), 'captured before closed');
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
