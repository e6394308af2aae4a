'use strict';
// sensorLibrary and failureNames: the add-on tells which sensor library it
// was built on and names its failure codes, from what was compiled into it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScenario, scenariosOf, packageDir } = require('./harness');

const buildDir = process.env.CALORIX_BUILD_DIR || path.join(packageDir, 'build', 'Release');

// Run as `node library.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, { bareLoad, loadedTwice, inWorker });
if (!scenario) return;

// Runs a scenario in a child (the add-on's state is process-wide) and
// returns the one JSON line it prints.
async function inChild(child) {
  const result = await runScenario(child, { journal: false });
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.reports.length, 1, result.stderr);
  return result.reports[0];
}

test('sensorLibrary: "simulated" on the simulated build, an own enumerable read-only property', () => {
  const calorix = require(packageDir);
  assert.equal(calorix.sensorLibrary, 'simulated');
  assert.deepEqual(Object.getOwnPropertyDescriptor(calorix, 'sensorLibrary'), {
    value: 'simulated',
    writable: false,
    enumerable: true,
    configurable: false,
  });
  assert.ok(Object.keys(calorix).includes('sensorLibrary'));
  assert.throws(() => {
    calorix.sensorLibrary = 'vendor';
  }, TypeError);
  assert.throws(() => delete calorix.sensorLibrary, TypeError);
  assert.equal(calorix.sensorLibrary, 'simulated');
});

test('temperatureDeviceIds: the temperature boards\' device ids, a frozen array in an own enumerable read-only property', () => {
  const calorix = require(packageDir);
  const { value, ...attributes } = Object.getOwnPropertyDescriptor(calorix, 'temperatureDeviceIds');
  assert.deepEqual(value, [50, 60, 112]);
  assert.deepEqual(attributes, { writable: false, enumerable: true, configurable: false });
  assert.ok(Array.isArray(value));
  assert.ok(Object.isFrozen(value));
  assert.throws(() => value.push(113), TypeError);
  assert.throws(() => {
    value[0] = 49;
  }, TypeError);
  assert.throws(() => {
    calorix.temperatureDeviceIds = [];
  }, TypeError);
  assert.deepEqual(calorix.temperatureDeviceIds, [50, 60, 112]);
});

// The modules it adds to the require cache: this file and the harness's are
// there already.
function bareLoad() {
  const cachedBefore = new Set(Object.keys(require.cache));
  const m = { exports: {} };
  process.dlopen(m, path.join(buildDir, 'calorix.node'));
  const fn = m.exports;
  console.log(
    JSON.stringify({
      keys: Object.keys(fn),
      sensorLibrary: fn.sensorLibrary,
      failureNames: { ...fn.failureNames },
      frozen: Object.isFrozen(fn.failureNames),
      prototype: Object.getPrototypeOf(fn.failureNames),
      inherited: fn.failureNames.constructor === undefined && fn.failureNames.toString === undefined,
      descriptor: Object.getOwnPropertyDescriptor(fn, 'failureNames').writable,
      modules: Object.keys(require.cache).filter((file) => !cachedBefore.has(file)),
    }),
  );
}

test('the add-on defines its properties itself: a bare load of calorix.node has them, and loads no simulator', async () => {
  const outcome = await inChild(scenario.bareLoad);
  assert.deepEqual(outcome.keys, ['sensorLibrary', 'failureNames', 'temperatureDeviceIds']);
  assert.equal(outcome.sensorLibrary, 'simulated');
  const sim = require('../lib/simulator');
  const expected = Object.fromEntries(Object.entries(sim.errorCodes).map(([name, code]) => [code, name]));
  assert.deepEqual(outcome.failureNames, expected);
  assert.equal(outcome.frozen, true);
  assert.equal(outcome.prototype, null, 'no key of Object.prototype reads as a failure name');
  assert.equal(outcome.inherited, true);
  assert.equal(outcome.descriptor, false);
  assert.deepEqual(outcome.modules, []);
});

function loadedTwice() {
  const first = require(packageDir);
  for (const key of Object.keys(require.cache)) delete require.cache[key];
  const second = require(packageDir);
  console.log(
    JSON.stringify({
      distinct: first !== second,
      libraries: [first.sensorLibrary, second.sensorLibrary],
      names: second.failureNames[106],
      sameTable: first.failureNames === second.failureNames,
    }),
  );
}

test('each load of the add-on gets its own exported function; the main thread\'s loads share one failureNames table', async () => {
  const outcome = await inChild(scenario.loadedTwice);
  assert.deepEqual(outcome, { distinct: true, libraries: ['simulated', 'simulated'], names: 'UNKNOWN_VALUE', sameTable: true });
});

function inWorker() {
  const { Worker } = require('node:worker_threads');
  const main = require(packageDir);
  const source =
    'const c = require(' +
    JSON.stringify(packageDir) +
    ');' +
    'require("node:worker_threads").parentPort.postMessage({ sensorLibrary: c.sensorLibrary, name: c.failureNames[106], frozen: Object.isFrozen(c.failureNames) });';
  const worker = new Worker(source, { eval: true });
  worker.on('message', (seen) => {
    console.log(JSON.stringify({ ...seen, main: main.failureNames[106] }));
    process.exit(0);
  });
}

test('a worker loads the add-on with both properties, before and after the main thread', async () => {
  const outcome = await inChild(scenario.inWorker);
  assert.deepEqual(outcome, { sensorLibrary: 'simulated', name: 'UNKNOWN_VALUE', frozen: true, main: 'UNKNOWN_VALUE' });
});
