'use strict';
// What a scenario has at hand in its child process: the add-on, the
// simulator, report(value) (one JSON line to the parent), waitFor(predicate),
// a board(serial, fields) factory, noop and startInWorkerSource(). A scenario
// module takes them from here, a scenario of a test file's scenariosOf table
// as its first argument (with startRecording() besides); a scenario function
// passed as such has them in scope (harness.js).
//
// The add-on and the simulator load on first use, so that a test file may
// read a scenario module's tables without loading either. With the harness's
// { load: false } the child never loads the add-on on its main thread
// (calorix is then null).
const path = require('node:path');

const packageDir = path.join(__dirname, '..');

let calorix;
let sim;

const report = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

const waitFor = async (predicate, timeoutMs = 10000) => {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`waitFor timed out: ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
};

const board = (serialNumber, fields = {}) => ({ serialNumber, deviceId: 50, ...fields });
const noop = () => {};

// The source of a worker thread that loads the package, tries to start it
// and posts the outcome: 'returned', or the thrown error's type and message.
const startInWorkerSource = () => `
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

// The add-on started with handlers that record the serial numbers attached
// and detached, in the order delivered, and ambient(serial): the board's
// ambient reading, or the error it throws as 'Type: message'.
function startRecording({ onError = noop } = {}) {
  const attached = [];
  const detached = [];
  const api = module.exports.calorix({
    onAttached: (devices) => attached.push(...devices.map((d) => d.serialNumber)),
    onDetached: (devices) => detached.push(...devices.map((d) => d.serialNumber)),
    onError,
  });
  const ambient = (serial) => {
    try {
      return api.TemperatureSensor.getAmbient(serial);
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  };
  return { api, attached, detached, ambient };
}

module.exports = {
  packageDir,
  report,
  waitFor,
  board,
  noop,
  startInWorkerSource,
  startRecording,
  get calorix() {
    if (calorix === undefined) calorix = process.env.CALORIX_TEST_NO_LOAD ? null : require(packageDir);
    return calorix;
  },
  get sim() {
    if (sim === undefined) sim = require(path.join(packageDir, 'lib', 'simulator.js'));
    return sim;
  },
};
