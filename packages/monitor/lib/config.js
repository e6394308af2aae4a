'use strict';
// The monitor's config file: JSON, with the settings of the command line
// and the labels and alarms of each board.
//
//   {
//     "interval": 2000,
//     "log": "/var/log/calorix/readings.csv",
//     "on-alarm": ["/usr/local/bin/page-someone", "--quiet"],
//     "boards": {
//       "304127": {
//         "label": "greenhouse",
//         "missing-after": 60,
//         "inputs": {
//           "0": { "label": "greenhouse-north", "high": 35, "low": 4, "hysteresis": 0.5 },
//           "ambient": { "high": 45 }
//         }
//       }
//     }
//   }
//
// Top-level keys are the long flags without their dashes, each value checked
// as the flag's is; "boards" is the file's own. Temperatures are in °C and
// times in seconds. loadConfig never throws: a file that cannot be read,
// is not JSON, or holds an unknown key, a wrong type or a bad value gives
// { error } naming the file, the key's path and what was expected.
const fs = require('node:fs');
const { VALUE_FLAGS, SWITCHES } = require('./args');
const { AMBIENT, isAmbient } = require('./readings');

const DEFAULT_MISSING_AFTER_SECONDS = 60;
const DEFAULT_FAILING_AFTER_SECONDS = 60;
const DEFAULT_HYSTERESIS = 0.5;
const MAX_SERIAL = 2147483647;
const MAX_LABEL_LENGTH = 100;
const MAX_SECONDS = 2147483;

// A failed check: thrown inside this file only, returned as { error }.
// `key` names what is wrong with a key itself ('unknown key', 'bad key').
class ConfigProblem {
  constructor(path, expected, value, key = null) {
    this.path = path;
    this.expected = expected;
    this.value = value;
    this.key = key;
  }
}

function keyPath(parent, key) {
  const part = /^[A-Za-z0-9_-]+$/.test(key) ? key : JSON.stringify(key);
  return parent ? `${parent}.${part}` : part;
}

// A short view of a value for a message: bounded in depth and length,
// whatever the file holds (a list nested thousands deep, say), and a
// number too large for a double named as such rather than as JSON's null.
function shown(value) {
  if (value === undefined) return 'nothing';
  if (typeof value === 'number' && !Number.isFinite(value)) return 'a number too large to hold';
  const text = preview(value, 0);
  return text.length > 60 ? `${text.slice(0, 57)}...` : text;
}

function preview(value, depth) {
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : 'Infinity';
  if (value === null || typeof value !== 'object') return JSON.stringify(value);
  const isList = Array.isArray(value);
  const [open, close] = isList ? ['[', ']'] : ['{', '}'];
  const keys = Object.keys(value);
  if (keys.length === 0) return `${open}${close}`;
  if (depth >= 3) return `${open}...${close}`;
  const items = keys
    .slice(0, 4)
    .map((key) => (isList ? preview(value[key], depth + 1) : `${JSON.stringify(key)}:${preview(value[key], depth + 1)}`));
  return `${open}${items.join(',')}${keys.length > 4 ? ',...' : ''}${close}`;
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function checkObject(value, path, expected) {
  if (!isPlainObject(value)) throw new ConfigProblem(path, expected, value);
  return value;
}

// The keys of an object each go to the checker of that name.
function checkKeys(object, path, checkers) {
  for (const key of Object.keys(object)) {
    if (!Object.hasOwn(checkers, key)) {
      const known = Object.keys(checkers).join(', ');
      throw new ConfigProblem(keyPath(path, key), `one of ${known}`, undefined, 'unknown key');
    }
  }
  const result = {};
  for (const [key, check] of Object.entries(checkers)) {
    if (Object.hasOwn(object, key)) result[key] = check(object[key], keyPath(path, key));
  }
  return result;
}

function number(expected, isGood) {
  return (value, path) => {
    if (typeof value !== 'number' || !Number.isFinite(value) || !isGood(value)) {
      throw new ConfigProblem(path, expected, value);
    }
    return value;
  };
}

const temperature = number('a temperature in °C', () => true);
const hysteresis = number('a temperature difference in °C, 0 or more', (value) => value >= 0);
const seconds = number(`a number of seconds from 0 (never) to ${MAX_SECONDS}`, (value) => value >= 0 && value <= MAX_SECONDS);

function label(value, path) {
  const expected = `a text of 1 to ${MAX_LABEL_LENGTH} characters, without control characters`;
  // eslint-disable-next-line no-control-regex
  if (typeof value !== 'string' || value.length === 0 || value.length > MAX_LABEL_LENGTH || /[\x00-\x1f\x7f]/.test(value)) {
    throw new ConfigProblem(path, expected, value);
  }
  return value;
}

// A program and its first arguments: "path" or ["path", "arg", ...].
function program(value, path) {
  const expected = 'the path of a program, or a list of texts: the program and its first arguments';
  const argv = typeof value === 'string' ? [value] : value;
  const isText = (item) => typeof item === 'string' && !item.includes('\0');
  if (!Array.isArray(argv) || argv.length === 0 || !argv.every(isText) || argv[0].length === 0) {
    throw new ConfigProblem(path, expected, value);
  }
  return argv;
}

function checkInput(value, path) {
  checkObject(value, path, 'an object of label, high, low, hysteresis, failing-after, on-alarm');
  const input = checkKeys(value, path, {
    label,
    high: temperature,
    low: temperature,
    hysteresis,
    'failing-after': seconds,
    'on-alarm': program,
  });
  if (input.high !== undefined && input.low !== undefined && !(input.low < input.high)) {
    throw new ConfigProblem(keyPath(path, 'low'), `a temperature below high (${input.high} °C)`, input.low);
  }
  return {
    label: input.label ?? null,
    high: input.high ?? null,
    low: input.low ?? null,
    hysteresis: input.hysteresis ?? DEFAULT_HYSTERESIS,
    failingAfterSeconds: input['failing-after'] ?? null,
    onAlarm: input['on-alarm'] ?? null,
  };
}

// Inputs by number ("0", "1", ...) or "ambient".
function checkInputs(value, path) {
  checkObject(value, path, 'an object with an entry per input: "0", "1", ... or "ambient"');
  const inputs = new Map();
  for (const [key, entry] of Object.entries(value)) {
    const inputPath = keyPath(path, key);
    if (!isAmbient(key) && !/^(0|[1-9][0-9]{0,2})$/.test(key)) {
      throw new ConfigProblem(inputPath, 'an input number (0, 1, ...) or "ambient"', undefined, 'bad key');
    }
    inputs.set(isAmbient(key) ? AMBIENT : Number(key), checkInput(entry, inputPath));
  }
  return inputs;
}

function checkBoard(value, path) {
  checkObject(value, path, 'an object of label, missing-after, failing-after, on-alarm, inputs');
  const board = checkKeys(value, path, {
    label,
    'missing-after': seconds,
    'failing-after': seconds,
    'on-alarm': program,
    inputs: checkInputs,
  });
  return {
    label: board.label ?? null,
    missingAfterSeconds: board['missing-after'] ?? DEFAULT_MISSING_AFTER_SECONDS,
    failingAfterSeconds: board['failing-after'] ?? DEFAULT_FAILING_AFTER_SECONDS,
    onAlarm: board['on-alarm'] ?? null,
    inputs: board.inputs ?? new Map(),
  };
}

function checkBoards(value, path) {
  checkObject(value, path, 'an object with an entry per board serial number');
  const boards = new Map();
  for (const [key, entry] of Object.entries(value)) {
    const serial = /^[1-9][0-9]{0,9}$/.test(key) ? Number(key) : NaN;
    if (!(serial <= MAX_SERIAL)) {
      throw new ConfigProblem(keyPath(path, key), `a board serial number from 1 to ${MAX_SERIAL}`, undefined, 'bad key');
    }
    boards.set(serial, checkBoard(entry, keyPath(path, key)));
  }
  return boards;
}

// Keys whose value is a number, never a text that looks like one; "metrics"
// and "http" take a port number or a "HOST:PORT" text.
const NUMBER_KEYS = new Set([
  'interval',
  'log-max-bytes',
  'log-keep',
  'alarm-timeout',
  'demo-churn',
  'history',
  'mqtt-keepalive',
  'mqtt-will-delay',
  'mqtt-deadband',
  'mqtt-heartbeat',
]);

// Checkers of the top-level keys that are flags: a JSON number or text goes
// through the flag's parser, a switch takes true or false.
function flagCheckers() {
  const checkers = {};
  for (const [flag, spec] of Object.entries(VALUE_FLAGS)) {
    if (spec.inConfig === false) continue;
    checkers[flag.slice(2)] = (value, path) => {
      if (spec.key === 'onAlarm') return { [spec.key]: program(value, path) };
      if (NUMBER_KEYS.has(flag.slice(2)) && typeof value === 'string' && spec.parse(value) !== null) {
        throw new ConfigProblem(path, `${spec.expected}, written as a JSON number`, value);
      }
      if (NUMBER_KEYS.has(flag.slice(2)) && typeof value !== 'number') throw new ConfigProblem(path, spec.expected, value);
      const text = typeof value === 'number' ? String(value) : value;
      const parsed = typeof text === 'string' ? spec.parse(text) : null;
      // A broker URL may hold a password: the message never repeats it.
      if (parsed === null) throw new ConfigProblem(path, spec.expected, spec.secret ? undefined : value);
      return { [spec.key]: parsed };
    };
  }
  for (const [flag, [key, value, extra]] of Object.entries(SWITCHES)) {
    if (!flag.startsWith('--') || (extra && extra.inConfig === false)) continue;
    checkers[flag.slice(2)] = (given, path) => {
      if (typeof given !== 'boolean') throw new ConfigProblem(path, 'true or false', given);
      return given ? { [key]: value } : {};
    };
  }
  return checkers;
}

function checkConfig(value) {
  checkObject(value, '', 'an object at the top of the file');
  const checked = checkKeys(value, '', { ...flagCheckers(), boards: checkBoards });
  const { boards = new Map(), ...settings } = checked;
  return { settings: Object.assign({}, ...Object.values(settings)), boards };
}

// Line and column of a character offset, both from 1.
function lineAndColumn(text, offset) {
  const before = text.slice(0, offset).split('\n');
  return `line ${before.length}, column ${before.at(-1).length + 1}`;
}

function jsonProblem(error, text) {
  const message = String(error.message).replace(/^Unexpected token/, 'unexpected character');
  const position = /position (\d+)/.exec(message);
  const where = position ? ` (${lineAndColumn(text, Number(position[1]))})` : '';
  return `not valid JSON: ${message.replace(/ in JSON at position \d+.*$/, '')}${where}`;
}

// { config: { file, settings, boards } } or { error }. settings holds the
// option keys of the flags the file sets; boards is a Map from serial.
function loadConfig(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    return { error: `${file}: cannot read it (${error.code || error.message})` };
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    if (error instanceof RangeError) return { error: `${file}: not a config: nested too deep to read` };
    return { error: `${file}: ${jsonProblem(error, text)}` };
  }
  return parseConfig(value, file);
}

function parseConfig(value, file = 'config') {
  try {
    return { config: { file, ...checkConfig(value) } };
  } catch (problem) {
    // Anything else (a stack overflow on a file nested absurdly deep) is a
    // mistake in the file all the same: one line, never a trace.
    if (!(problem instanceof ConfigProblem)) return { error: `${file}: cannot check it (${String(problem && problem.message).split('\n')[0]})` };
    const where = problem.path || 'the top level';
    const got = problem.value === undefined ? '' : `, not ${shown(problem.value)}`;
    const what = problem.key ? `${problem.key}; ` : '';
    return { error: `${file}: ${where}: ${what}expected ${problem.expected}${got}` };
  }
}

// The label of a board (input omitted) or of one of its inputs (a number or
// 'ambient'), or null. An input without a label of its own is named after
// its board: "greenhouse input 2", "greenhouse ambient".
function labelOf(config, serialNumber, input) {
  const board = config && config.boards.get(serialNumber);
  if (!board) return null;
  if (input === undefined || input === null) return board.label;
  const own = board.inputs.get(input);
  if (own && own.label) return own.label;
  if (!board.label) return null;
  return isAmbient(input) ? `${board.label} ambient` : `${board.label} input ${input}`;
}

// The label the config gives this very board or input, or null: no name
// made from its board's.
function ownLabelOf(config, serialNumber, input) {
  const board = config && config.boards.get(serialNumber);
  if (!board) return null;
  if (input === undefined || input === null) return board.label;
  const own = board.inputs.get(input);
  return (own && own.label) || null;
}

// The alarms that can fire on a board of the config with this many inputs:
// [{ input, kind }], input null for the board's own. With numberOfInputs
// null (a board not seen yet), those of the inputs the config names.
function alarmKindsOf(config, serialNumber, numberOfInputs) {
  const board = config && config.boards.get(serialNumber);
  if (!board) return [];
  const kinds = board.missingAfterSeconds > 0 ? [{ input: null, kind: 'missing' }] : [];
  const numbered =
    numberOfInputs === null
      ? [...board.inputs.keys()].filter((input) => !isAmbient(input)).sort((a, b) => a - b)
      : Array.from({ length: numberOfInputs }, (_, input) => input);
  const inputs = [...numbered, AMBIENT];
  for (const input of inputs) {
    const rule = board.inputs.get(input);
    if (((rule && rule.failingAfterSeconds) ?? board.failingAfterSeconds) > 0) kinds.push({ input, kind: 'failing' });
    if (rule && rule.high !== null) kinds.push({ input, kind: 'high' });
    if (rule && rule.low !== null) kinds.push({ input, kind: 'low' });
  }
  return kinds;
}

// The high and low limits of a board of the config with this many inputs:
// [{ input, kind, value }].
function alarmThresholdsOf(config, serialNumber, numberOfInputs) {
  const board = config && config.boards.get(serialNumber);
  if (!board) return [];
  const limits = [];
  for (const [input, rule] of board.inputs) {
    if (typeof input === 'number' && input >= numberOfInputs) continue;
    if (rule.high !== null) limits.push({ input, kind: 'high', value: rule.high });
    if (rule.low !== null) limits.push({ input, kind: 'low', value: rule.low });
  }
  return limits;
}

// The program to run for an alarm: its input's, else its board's, else
// `fallback` (the --on-alarm flag's), as an argument vector; or null.
function alarmProgramOf(config, record, fallback = null) {
  const board = config && config.boards.get(record.serialNumber);
  const input = board && record.input !== null ? board.inputs.get(record.input) : null;
  return (input && input.onAlarm) || (board && board.onAlarm) || fallback;
}

// Every alarm program the config's boards and inputs name, each with where
// it is set: [{ where: 'FILE: boards.304127.on-alarm', argv }]. The
// top-level on-alarm is a setting, merged with the flags.
function alarmPrograms(config) {
  if (!config) return [];
  const found = [];
  const add = (key, argv) => argv && found.push({ where: `${config.file}: ${key}`, argv });
  for (const [serial, board] of config.boards) {
    add(`boards.${serial}.on-alarm`, board.onAlarm);
    for (const [input, rule] of board.inputs) add(`boards.${serial}.inputs.${input}.on-alarm`, rule.onAlarm);
  }
  return found;
}

module.exports = { loadConfig, parseConfig, labelOf, ownLabelOf, alarmKindsOf, alarmThresholdsOf, alarmProgramOf, alarmPrograms };
