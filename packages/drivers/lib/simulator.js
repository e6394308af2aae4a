'use strict';

/**
 * Control of calorix's simulated sensor library (libphidget21.so built from
 * src/simulator): plug and unplug boards, change readings, raise board errors,
 * inject failures, read the journal of the add-on's calls; and, under
 * `instruments`, what tests and benchmarks drive it with: storms and bursts of
 * events, the time spent in handlers.
 *
 * Loads `<buildDir>/calorix_simulator.node`, where buildDir is
 * `process.env.CALORIX_BUILD_DIR` or `../build/Release`. The control add-on
 * links the same library as the calorix add-on, so both see one world.
 *
 * World changes (plug, unplug, update, setTemperature, setAmbient,
 * raiseError) are queued to the library's dispatcher thread, in order, and
 * return at once; `settle()` waits until they and the handlers they caused
 * are done. A change of a serial that no plug was ever asked for throws
 * (code NOT_ATTACHED, "no board with serial number N is plugged: plug it
 * first"), so that a mistyped serial fails where it is written.
 *
 * A field a plug leaves out is `defaultBoard`'s (a missing field of input i
 * is that of the default board's input i modulo its input count). The
 * fields are the control add-on's (`boardFields`, `inputFields`), listed
 * once in src/simulator/types.h.
 *
 * @typedef {object} JournalEntry
 * @property {number} seq              one sequence for all calls, assigned when the call returns;
 *                                     CPhidget_open and CPhidgetManager_open take theirs before the
 *                                     handlers they cause (even a bounce's, which run before the open returns)
 * @property {string} op               the operation, as named in sensor_library.h
 * @property {number} handle           the handle's id (0: none, e.g. CPhidget_getLibraryVersion)
 * @property {number} serial           the serial it is opened with / the board's / 0
 * @property {Array<number|string|null>} args  integers as given; pointers as "out",
 *                                     "handler" or "ptr", or null when null
 * @property {number} rc               the result code
 * @property {boolean} libraryThread   called from one of the library's threads (a handler)
 *
 * The members are described in docs/simulator.md and typed in simulator.d.ts.
 */

const fs = require('node:fs');
const path = require('node:path');

const buildDir = process.env.CALORIX_BUILD_DIR || path.join(__dirname, '..', 'build', 'Release');
const addonPath = path.join(buildDir, 'calorix_simulator.node');

let native = null;
let loadError = null;
try {
  native = require(addonPath);
} catch (error) {
  loadError = error;
}

function requireNative() {
  if (native === null) {
    const reason = loadError && loadError.code !== 'MODULE_NOT_FOUND' ? `: ${loadError.message}` : ' (not built)';
    throw new Error(`calorix simulator is not available: cannot load ${addonPath}${reason}`);
  }
  return native;
}

function deepFreeze(value) {
  if (value !== null && typeof value === 'object') {
    Object.values(value).forEach(deepFreeze);
    Object.freeze(value);
  }
  return value;
}

function isInt32(value) {
  return Number.isInteger(value) && value >= -0x80000000 && value <= 0x7fffffff;
}

function checkSerial(serialNumber, name = 'serialNumber') {
  if (!isInt32(serialNumber) || serialNumber <= 0) {
    throw new TypeError(`${name} must be a positive 32-bit integer`);
  }
}

function checkInt(value, name) {
  if (!isInt32(value)) {
    throw new TypeError(`${name} must be a 32-bit integer`);
  }
}

function checkNumber(value, name) {
  if (typeof value !== 'number') {
    throw new TypeError(`${name} must be a number`);
  }
}

function checkObject(value, name) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new TypeError(`${name} must be an object`);
  }
}

const checkKind = {
  INT: checkInt,
  DOUBLE: checkNumber,
  NAME(value, name) {
    if (value !== null && typeof value !== 'string') {
      throw new TypeError(`${name} must be a string or null`);
    }
  },
};

function toInput(input, index) {
  checkObject(input, `inputs[${index}]`);
  const fallback = defaultBoard.inputs[index % defaultBoard.inputs.length];
  const filled = {};
  for (const { name, kind } of inputFields) {
    filled[name] = input[name] ?? fallback[name];
    checkKind[kind](filled[name], `inputs[${index}].${name}`);
  }
  return filled;
}

function toInputs(inputs) {
  if (!Array.isArray(inputs)) {
    throw new TypeError('inputs must be an array');
  }
  return inputs.map(toInput);
}

// A field of a board as script gives it: board[key], or board[group][key].
function fieldOf(source, { group, key }) {
  return group === null ? source[key] : source[group]?.[key];
}

// The fields of `source` that are given, in the control add-on's flat form
// (each under its member's name).
function flatFields(source) {
  const flat = {};
  for (const field of boardFields) {
    if (field.group !== null && source[field.group] !== undefined) {
      checkObject(source[field.group], field.group);
    }
    const value = fieldOf(source, field);
    if (value === undefined) {
      continue;
    }
    const label = field.group === null ? field.key : `${field.group}.${field.key}`;
    if (field.kind === 'INPUTS') {
      flat[field.name] = toInputs(value);
    } else {
      checkKind[field.kind](value, label);
      flat[field.name] = value;
    }
  }
  return flat;
}

function plug(board) {
  const control = requireNative();
  checkObject(board, 'board');
  checkSerial(board.serialNumber);
  const defaults = flatFields(defaultBoard);
  control.plug({ ...defaults, ...flatFields(board), serialNumber: board.serialNumber });
}

function update(serialNumber, patch) {
  const control = requireNative();
  checkSerial(serialNumber);
  checkObject(patch, 'patch');
  control.update({ ...flatFields(patch), serialNumber });
}

function unplug(serialNumber) {
  const control = requireNative();
  checkSerial(serialNumber);
  control.unplug(serialNumber);
}

function setTemperature(serialNumber, input, value) {
  const control = requireNative();
  checkSerial(serialNumber);
  if (!isInt32(input) || input < 0) {
    throw new TypeError('input must be a non-negative integer');
  }
  checkNumber(value, 'value');
  control.setTemperature(serialNumber, input, value);
}

function setAmbient(serialNumber, value) {
  const control = requireNative();
  checkSerial(serialNumber);
  checkNumber(value, 'value');
  control.setAmbient(serialNumber, value);
}

function raiseError(serialNumber, code, text = 'simulated board error') {
  const control = requireNative();
  checkSerial(serialNumber);
  const errorCode = code ?? control.errorCodes.DEVICE_ERROR;
  checkInt(errorCode, 'code');
  if (typeof text !== 'string') {
    throw new TypeError('text must be a string');
  }
  control.raiseError(serialNumber, errorCode, text);
}

function fail(op, options = {}) {
  const control = requireNative();
  if (typeof op !== 'string') {
    throw new TypeError('op must be the name of a library operation');
  }
  checkObject(options, 'options');
  const { serialNumber, input, code = control.errorCodes.UNEXPECTED, times = 1 } = options;
  if (serialNumber !== undefined) {
    checkSerial(serialNumber);
  }
  if (input !== undefined && (!isInt32(input) || input < 0)) {
    throw new TypeError('input must be a non-negative integer');
  }
  checkInt(code, 'code');
  if (code === 0) {
    throw new RangeError('code must not be 0 (success)');
  }
  if (times !== Infinity && (!isInt32(times) || times < 1)) {
    throw new RangeError('times must be a positive integer or Infinity');
  }
  try {
    control.fail(op, serialNumber ?? 0, input ?? -1, code, times === Infinity ? -1 : times);
  } catch (error) {
    if (error.code === control.errorCodes.INVALID_ARG) {
      throw new RangeError(`unknown library operation: ${op}`);
    }
    throw error;
  }
}

function clearFailures() {
  requireNative().clearFailures();
}

function settle(timeoutMs = 5000) {
  const control = requireNative();
  if (!isInt32(timeoutMs) || timeoutMs < 0) {
    throw new TypeError('timeoutMs must be a non-negative integer');
  }
  return control.settle(timeoutMs);
}

function parseLines(text) {
  // A line is written whole by one write(2); a last line without its newline
  // can only come from a writer still running, and is left out.
  const lines = text.split('\n');
  lines.pop();
  return lines.filter((line) => line.length > 0).map((line) => JSON.parse(line));
}

const journal = Object.freeze({
  start() {
    requireNative().journalStart();
  },
  stop() {
    requireNative().journalStop();
  },
  clear() {
    requireNative().journalClear();
  },
  /** @returns {JournalEntry[]} */
  read() {
    return parseLines(requireNative().journalRead());
  },
  /** @returns {JournalEntry[]} */
  readFile(filePath) {
    requireNative();
    return parseLines(fs.readFileSync(filePath, 'utf8'));
  },
});

function storm(options) {
  const control = requireNative();
  checkObject(options, 'options');
  const {
    threads,
    boardsPerThread,
    cycles,
    serialBase,
    deviceId = defaultBoard.deviceId,
    errorEvery = 0,
    replugEvery = 0,
  } = options;
  for (const [name, value, min] of [
    ['threads', threads, 1],
    ['boardsPerThread', boardsPerThread, 1],
    ['cycles', cycles, 0],
    ['serialBase', serialBase, 1],
    ['errorEvery', errorEvery, 0],
    ['replugEvery', replugEvery, 0],
  ]) {
    if (!isInt32(value) || value < min) {
      throw new TypeError(`${name} must be an integer of at least ${min}`);
    }
  }
  checkInt(deviceId, 'deviceId');
  control.stormStart(threads, boardsPerThread, cycles, serialBase, deviceId, errorEvery, replugEvery);
}

function stormWait() {
  requireNative().stormWait();
}

function stormDone() {
  return requireNative().stormDone();
}

function burst(options) {
  const control = requireNative();
  checkObject(options, 'options');
  const { threads, eventsPerThread } = options;
  for (const [name, value, min] of [
    ['threads', threads, 1],
    ['eventsPerThread', eventsPerThread, 0],
  ]) {
    if (!isInt32(value) || value < min) {
      throw new TypeError(`${name} must be an integer of at least ${min}`);
    }
  }
  control.burstStart(threads, eventsPerThread);
}

function burstWait() {
  return requireNative().burstWait();
}

function burstDone() {
  return requireNative().burstDone();
}

function bounceOnOpen(serialNumber) {
  const control = requireNative();
  checkSerial(serialNumber);
  control.bounceOnOpen(serialNumber);
}

function replugOnUnplug(serialNumber) {
  const control = requireNative();
  checkSerial(serialNumber);
  control.replugOnUnplug(serialNumber);
}

function reportAgain(serialNumber) {
  const control = requireNative();
  checkSerial(serialNumber);
  control.reportAgain(serialNumber);
}

function closeWithoutWaiting(on) {
  const control = requireNative();
  if (typeof on !== 'boolean') {
    throw new TypeError('on must be a boolean');
  }
  control.closeWithoutWaiting(on);
}

function handlerStats(options) {
  const control = requireNative();
  if (options !== undefined) {
    checkObject(options, 'options');
    if (options.enable !== undefined) {
      if (typeof options.enable !== 'boolean') {
        throw new TypeError('enable must be a boolean');
      }
      control.handlerStatsEnable(options.enable);
    }
    if (options.reset) {
      control.handlerStatsReset();
    }
  }
  return control.handlerStats();
}

function boards() {
  return requireNative().boards();
}

const available = native !== null;

// Without the simulator (a build for the vendor's library) the two tables are
// stand-ins whose every read throws, as every function does: they stay plain
// data properties, which an ES module can import by name.
function unavailableTable() {
  const refuse = () => requireNative();
  return new Proxy(Object.freeze({}), {
    get: refuse,
    has: refuse,
    ownKeys: refuse,
    getOwnPropertyDescriptor: refuse,
  });
}

const defaultBoard = available ? deepFreeze(native.defaultBoard) : unavailableTable();
const errorCodes = available ? Object.freeze({ ...native.errorCodes }) : unavailableTable();
// The fields of a board and of an input, as the control add-on lists them.
const boardFields = available ? deepFreeze(native.boardFields) : [];
const inputFields = available ? deepFreeze(native.inputFields) : [];

// What tests and benchmarks drive the simulator with, apart from the world
// changes a user's script makes.
const instruments = Object.freeze({
  storm,
  stormWait,
  stormDone,
  burst,
  burstWait,
  burstDone,
  handlerStats,
});

// Shorthand names only: Node finds the names of ES-module imports in this
// literal, and stops at the first value that is not a plain name.
module.exports = {
  available,
  plug,
  unplug,
  update,
  setTemperature,
  setAmbient,
  raiseError,
  fail,
  clearFailures,
  settle,
  journal,
  bounceOnOpen,
  replugOnUnplug,
  reportAgain,
  closeWithoutWaiting,
  boards,
  instruments,
  errorCodes,
  defaultBoard,
};
