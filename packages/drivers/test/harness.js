'use strict';
// Runs a scenario in a child process of its own: the module starts once per
// process, its wake-ups keep the loop alive, and its teardown runs at exit.
//
// A scenario is one of three:
// - a function of the test file itself, named in its scenariosOf(module,
//   { name, ... }) table: the child is the test file run again as
//   `node <file> scenario <name> <args as JSON>` (as Node's own add-on tests
//   do), so a failure in it points at the test file's own line; the function
//   takes scenario.js's helpers (calorix, sim, packageDir, report, waitFor,
//   board, noop, startInWorkerSource) as its first argument;
// - the path of a module whose run(...args) the child calls;
// - a function whose source runs in the child, the helpers in scope.
// It ends the process itself, usually with process.exit. With
// { load: false } the child does not load the add-on on its main thread
// (calorix is then null).
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawn } = require('node:child_process');

const packageDir = path.join(__dirname, '..');

const prelude = `
'use strict';
const { calorix, sim, packageDir, report, waitFor, board, noop, startInWorkerSource } = require(${JSON.stringify(path.join(__dirname, 'scenario.js'))});
`;

const HELPERS = ['calorix', 'sim', 'packageDir', 'report', 'waitFor', 'board', 'noop', 'startInWorkerSource'];

// Where a function's source stands in the test file that called
// runScenario: { file, line, column } (1-based line, 0-based column), or
// null when it cannot be told (the source is not in that file, or twice).
function sourcePlace(scenario, callerStack) {
  const frame = callerStack
    .split('\n')
    .slice(1)
    .map((line) => /\(?((?:\/|[A-Za-z]:\\)[^()]*?):(\d+):\d+\)?$/.exec(line))
    .find((match) => match && match[1] !== __filename);
  if (!frame) return null;
  const [, file, callLine] = frame;
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
  const source = scenario.toString();
  const lineStart = text.split('\n').slice(0, Number(callLine) - 1).join('\n').length;
  let at = text.indexOf(source, lineStart);
  if (at === -1) {
    at = text.indexOf(source);
    if (at === -1 || text.indexOf(source, at + 1) !== -1) return null;
  }
  const before = text.slice(0, at).split('\n');
  return { file, line: before.length, column: before.at(-1).length };
}

// A function's source, compiled in the child under the test file's name
// and at its place there, so that its stack frames point at the test's own
// lines; the helpers are its parameters, in scope as before.
function placedCall(scenario, place) {
  const code = `return (\n${' '.repeat(place.column)}${scenario.toString()}\n);`;
  return `require('node:vm').compileFunction(${JSON.stringify(code)}, ${JSON.stringify([...HELPERS, 'require'])}, {
  filename: ${JSON.stringify(place.file)},
  lineOffset: ${place.line - 2},
})(${HELPERS.join(', ')}, require)`;
}

function scenarioSource(scenario, args, callerStack) {
  let call;
  if (typeof scenario === 'string') call = `require(${JSON.stringify(path.resolve(__dirname, scenario))}).run`;
  else {
    const place = sourcePlace(scenario, callerStack);
    call = place ? placedCall(scenario, place) : `(${scenario.toString()})`;
  }
  return `${prelude}\n${call}(...${JSON.stringify(args)});`;
}

const CHILD_ARGUMENT = 'scenario';

// The scenarios of a test file. In the file's own child it runs the one
// named on the command line and returns null: the file then returns before
// it declares any test. Otherwise it returns a handle per scenario for
// runScenario.
function scenariosOf(testModule, table) {
  if (require.main === testModule && process.argv[2] === CHILD_ARGUMENT) {
    const [name, args] = process.argv.slice(3);
    if (!Object.hasOwn(table, name)) throw new Error(`${testModule.filename} has no scenario named '${name}'`);
    // A promise it returns that rejects ends the child as an uncaught exception does.
    table[name](require('./scenario.js'), ...JSON.parse(args));
    return null;
  }
  const handles = {};
  for (const name of Object.keys(table)) handles[name] = { file: testModule.filename, name };
  return handles;
}

function isHandle(scenario) {
  return typeof scenario === 'object' && scenario !== null && typeof scenario.file === 'string';
}

// The arguments to node that run a scenario of a test file's table, for a
// test that spawns the child itself (synchronously, say).
function scenarioArguments(handle, args = []) {
  return [handle.file, CHILD_ARGUMENT, handle.name, JSON.stringify(args)];
}

function childArguments(scenario, args, callerStack) {
  if (isHandle(scenario)) return scenarioArguments(scenario, args);
  return ['-e', scenarioSource(scenario, args, callerStack)];
}

function runScenario(scenario, { args = [], env = {}, journal = true, load = true, timeoutMs = 60000 } = {}) {
  const journalPath = journal
    ? path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-')), 'journal.jsonl')
    : undefined;
  const childArgs = childArguments(scenario, args, new Error().stack);
  const childEnv = { ...process.env, ...env };
  if (journalPath) childEnv.CALORIX_SIM_JOURNAL = journalPath;
  if (!load) childEnv.CALORIX_TEST_NO_LOAD = '1';
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, childArgs, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const reports = stdout
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line));
      const journalEntries = journalPath ? readJournal(journalPath) : [];
      if (journalPath) fs.rmSync(path.dirname(journalPath), { recursive: true, force: true });
      resolve({ code, signal, reports, stderr, journal: journalEntries });
    });
  });
}

function readJournal(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// Fails with the child's stderr when the scenario did not end with code 0.
function assertClean(result) {
  if (result.code !== 0 || result.signal) {
    throw new Error(`scenario ended with code ${result.code} signal ${result.signal}\n${result.stderr}`);
  }
}

module.exports = { runScenario, scenariosOf, scenarioArguments, assertClean, packageDir };
