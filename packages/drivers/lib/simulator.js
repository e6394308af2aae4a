'use strict';

/**
 * Control of calorix's simulated sensor library (libphidget21.so built from
 * src/simulator): plug and unplug boards, change readings, raise board errors,
 * inject failures, read the journal of the add-on's calls, run storms and
 * bursts of events.
 *
 * Loads `<buildDir>/calorix_simulator.node`, where buildDir is
 * `process.env.CALORIX_BUILD_DIR` or `../build/Release`. The control add-on
 * links the same library as the calorix add-on, so both see one world.
 *
 * World changes (plug, unplug, update, setTemperature, setAmbient,
 * raiseError) are queued to the library's dispatcher thread, in order, and
 * return at once; `settle()` waits until they and the handlers they caused
 * are done. A change of a serial that was never plugged is ignored.
 *
 * A field a plug leaves out is `defaultBoard`'s (a missing field of input i
 * is that of the default board's input i modulo its input count).
 *
 * @typedef {object} Input
 * @property {number} [temperature]       °C; NaN: the input has no reading (UNKNOWN_VALUE)
 * @property {number} [temperatureMax]
 * @property {number} [temperatureMin]
 * @property {number} [thermocoupleType]  1..4 for K, J, E, T
 *
 * @typedef {object} Board
 * @property {number} serialNumber          positive 32-bit integer, required
 * @property {number} [deviceId]
 * @property {number} [deviceClass]         the simulator's temperature-board class by default
 * @property {string|null} [deviceName]     null: the library reports a null name
 * @property {number} [deviceVersion]
 * @property {Input[]} [inputs]
 * @property {{temperature?: number, max?: number, min?: number}} [ambient]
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
 * API:
 * - `available` boolean: false when the control add-on is not built (vendor
 *   build); then every other member throws (errorCodes and defaultBoard on
 *   any read of them).
 * - `plug(board)`; `unplug(serialNumber)`; `update(serialNumber, patch)`
 *   (patch: any Board fields but serialNumber; `inputs` replaces all inputs,
 *   `ambient` sets only the keys given); `setTemperature(serialNumber, input,
 *   value)`; `setAmbient(serialNumber, value)`.
 * - `raiseError(serialNumber, code = errorCodes.DEVICE_ERROR, text)`: the
 *   error handler of every open sensor of that serial runs with that code
 *   and text; the text is overwritten once the handler returns.
 * - `fail(op, { serialNumber, input, code = errorCodes.UNEXPECTED, times = 1 })`:
 *   the next `times` calls of `op` (Infinity: until cleared) matching the
 *   filters fail with `code` and write no output. `clearFailures()`.
 * - `settle(timeoutMs = 5000)` → boolean.
 * - `journal`: `start()`, `stop()`, `clear()`, `read()` → JournalEntry[],
 *   `readFile(path)` → JournalEntry[] of a file written because
 *   CALORIX_SIM_JOURNAL=<path> was set when the library was loaded (one
 *   JSON line per call, readable after the process has ended).
 * - `storm({ threads, boardsPerThread, cycles, serialBase, deviceId = defaultBoard.deviceId,
 *   errorEvery = 0, replugEvery = 0 })`: storm threads plug, error and unplug
 *   their boards `cycles` times, running the handlers themselves; every
 *   `replugEvery`-th cycle but the last, their unplugs re-plug as
 *   `replugOnUnplug` does (each queue still sees the same events, in order).
 *   `stormWait()` blocks until they end; `stormDone()` → boolean.
 * - `burst({ threads, eventsPerThread })`: event delivery without the rest
 *   of a storm's work. Takes the sensors open and attached now (ascending
 *   serial; throws with code NOT_ATTACHED when there are none) and starts
 *   `threads` library threads that run their attach handlers again: thread
 *   t takes every `threads`-th sensor from the t-th (with more threads than
 *   sensors, the (t mod count)-th alone) and delivers to them round-robin
 *   until it has delivered `eventsPerThread`. No board is plugged or
 *   unplugged and no manager handler runs; a sensor closed or detached
 *   meanwhile gets no more (a thread whose sensors are all gone ends early).
 *   `burstWait()` blocks until the threads end → the attach handlers they
 *   delivered; `burstDone()` → boolean. One burst at a time (BAD_STATE).
 * - `bounceOnOpen(serialNumber)`: the next CPhidget_open of that serial while
 *   its board is present delivers the sensor's attach, then unplugs the
 *   board (detach handlers run) before CPhidget_open returns.
 * - `replugOnUnplug(serialNumber)`: the next unplug of that serial while its
 *   board is present plugs it in again before the old sensors' detach
 *   handlers run: the managers hear of the new plug and the sensors opened
 *   on it attach first. The board stays present. Once per call.
 * - `reportAgain(serialNumber)`: the managers report that board once more
 *   while it stays attached (a duplicate report); a sensor opened from
 *   that report does not attach while the board's first sensor holds it.
 *   Queued like a world change; ignored when the board is not present.
 * - `closeWithoutWaiting(on)`: while on, a close returns without waiting
 *   for its handle's handlers running on other threads, deliveries pause
 *   before calling a handler, and calls from handlers now and then pause
 *   before they reach the handle, so that a handler may start, or go on,
 *   after its handle's close or delete has returned. Off at load.
 * - `handlerStats({ enable, reset })` / `handlerStats()` → { count, p50Ns,
 *   p99Ns, maxNs }: wall time inside the add-on's handlers, while enabled.
 * - `errorCodes`: { NOT_ATTACHED, OUT_OF_BOUNDS, INVALID_ARG, WRONG_HANDLE,
 *   BAD_STATE, UNKNOWN_VALUE, NO_MEMORY, UNEXPECTED, DEVICE_ERROR }.
 * - `boards()` → serials of the boards present now, ascending.
 * - `defaultBoard`: the Board (without serialNumber) whose fields a plug
 *   leaves out; storm threads plug it with their own deviceId.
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

function toInput(input, index) {
  checkObject(input, `inputs[${index}]`);
  const fallback = defaultBoard.inputs[index % defaultBoard.inputs.length];
  const filled = {
    temperature: input.temperature ?? fallback.temperature,
    temperatureMax: input.temperatureMax ?? fallback.temperatureMax,
    temperatureMin: input.temperatureMin ?? fallback.temperatureMin,
    thermocoupleType: input.thermocoupleType ?? fallback.thermocoupleType,
  };
  checkNumber(filled.temperature, `inputs[${index}].temperature`);
  checkNumber(filled.temperatureMax, `inputs[${index}].temperatureMax`);
  checkNumber(filled.temperatureMin, `inputs[${index}].temperatureMin`);
  checkInt(filled.thermocoupleType, `inputs[${index}].thermocoupleType`);
  return filled;
}

function toInputs(inputs) {
  if (!Array.isArray(inputs)) {
    throw new TypeError('inputs must be an array');
  }
  return inputs.map(toInput);
}

function checkDeviceName(name) {
  if (name !== null && typeof name !== 'string') {
    throw new TypeError('deviceName must be a string or null');
  }
}

// The fields of `source` that are given, in the control add-on's flat form.
function flatFields(source) {
  const flat = {};
  for (const key of ['deviceId', 'deviceClass', 'deviceVersion']) {
    if (source[key] !== undefined) {
      checkInt(source[key], key);
      flat[key] = source[key];
    }
  }
  if (source.deviceName !== undefined) {
    checkDeviceName(source.deviceName);
    flat.deviceName = source.deviceName;
  }
  if (source.inputs !== undefined) {
    flat.inputs = toInputs(source.inputs);
  }
  if (source.ambient !== undefined) {
    checkObject(source.ambient, 'ambient');
    const keys = { temperature: 'ambient', max: 'ambientMax', min: 'ambientMin' };
    for (const [key, flatKey] of Object.entries(keys)) {
      if (source.ambient[key] !== undefined) {
        checkNumber(source.ambient[key], `ambient.${key}`);
        flat[flatKey] = source.ambient[key];
      }
    }
  }
  return flat;
}

function plug(board) {
  const control = requireNative();
  checkObject(board, 'board');
  checkSerial(board.serialNumber);
  const defaults = {
    deviceId: defaultBoard.deviceId,
    deviceClass: defaultBoard.deviceClass,
    deviceName: defaultBoard.deviceName,
    deviceVersion: defaultBoard.deviceVersion,
    inputs: toInputs(defaultBoard.inputs),
    ambient: defaultBoard.ambient.temperature,
    ambientMax: defaultBoard.ambient.max,
    ambientMin: defaultBoard.ambient.min,
  };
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
  storm,
  stormWait,
  stormDone,
  burst,
  burstWait,
  burstDone,
  bounceOnOpen,
  replugOnUnplug,
  reportAgain,
  closeWithoutWaiting,
  handlerStats,
  boards,
  errorCodes,
  defaultBoard,
};
