'use strict';
// Runs the program configured for an alarm on each raise and clear. The
// program is started directly, never through a shell, with the alarm's
// fields appended to its arguments and set as environment variables, so
// that no label, serial or value can become a command:
//
//   PROGRAM [its own arguments] STATE KIND SERIAL INPUT LABEL VALUE THRESHOLD TIME
//   CALORIX_ALARM_STATE, _KIND, _SERIAL, _INPUT, _LABEL, _VALUE, _THRESHOLD,
//   _ERROR, _SINCE, _TIME, _MESSAGE
//
// A field without a value is an empty argument. At most one program runs
// per alarm: a change that comes while it runs waits, and only the latest
// one waiting is run. At most maxRunning programs run at once across all
// alarms: beyond that, alarms wait their turn in the order they first
// waited, each still keeping only its latest change, so a change is never
// lost to the bound, only delayed. A program still running after the
// timeout gets SIGTERM, and SIGKILL shortly after; it runs in a process
// group of its own so that whatever it started goes with it. Its output
// goes to stderr; the monitor's own lines about it (it cannot start, it
// failed, it was ended) go to report().
//
// The program's environment is the monitor's without its secrets: a mail
// command or anything else the program starts has no use for the broker's
// password.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { alarmKey } = require('./alarms');

// Variables that hold the monitor's secrets, or say where they are.
const SECRET_VARIABLES = ['CALORIX_MQTT_PASSWORD', 'CREDENTIALS_DIRECTORY'];
const DEFAULT_MAX_RUNNING = 8;

const KILL_GRACE_MS = 2000;
const FIELDS = ['state', 'kind', 'serialNumber', 'input', 'label', 'value', 'threshold', 'time'];
const ENVIRONMENT = {
  CALORIX_ALARM_STATE: 'state',
  CALORIX_ALARM_KIND: 'kind',
  CALORIX_ALARM_SERIAL: 'serialNumber',
  CALORIX_ALARM_INPUT: 'input',
  CALORIX_ALARM_LABEL: 'label',
  CALORIX_ALARM_VALUE: 'value',
  CALORIX_ALARM_THRESHOLD: 'threshold',
  CALORIX_ALARM_ERROR: 'error',
  CALORIX_ALARM_SINCE: 'since',
  CALORIX_ALARM_TIME: 'time',
  CALORIX_ALARM_MESSAGE: 'message',
};

function text(value) {
  return value === null || value === undefined ? '' : String(value);
}

function alarmArguments(record) {
  return FIELDS.map((field) => text(record[field]));
}

function withoutSecrets(env) {
  const clean = { ...env };
  for (const name of SECRET_VARIABLES) delete clean[name];
  return clean;
}

function alarmEnvironment(record, base) {
  const env = withoutSecrets(base);
  for (const [name, field] of Object.entries(ENVIRONMENT)) env[name] = text(record[field]);
  return env;
}

// Why argv[0] cannot be started, as spawn would look for it (a name without
// a slash is searched in PATH), or null when it can.
function programProblem(program, env = process.env) {
  const isRunnable = (file) => {
    try {
      if (!fs.statSync(file).isFile()) return 'not a file';
      fs.accessSync(file, fs.constants.X_OK);
      return null;
    } catch (error) {
      return error.code === 'EACCES' ? 'not executable' : error.code === 'ENOENT' ? 'no such file' : error.code;
    }
  };
  if (program.includes('/')) return isRunnable(program);
  const dirs = (env.PATH || '').split(path.delimiter).filter(Boolean);
  for (const dir of dirs) {
    if (isRunnable(path.join(dir, program)) === null) return null;
  }
  return 'not found in PATH';
}

function createAlarmCommands({
  timeoutMs = 30000,
  maxRunning = DEFAULT_MAX_RUNNING,
  stderr = process.stderr,
  report = (line) => stderr.write(`calorix-monitor: ${line}\n`),
  env = process.env,
} = {}) {
  const running = new Map(); // alarm key -> { child, timers }
  const waiting = new Map(); // alarm key -> { argv, record }, in the order they first waited

  function say(line) {
    report(line);
  }

  function killGroup(child, signal) {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // Already gone.
    }
  }

  function start(key, argv, record) {
    const [program, ...own] = argv;
    let child;
    try {
      child = spawn(program, [...own, ...alarmArguments(record)], {
        shell: false,
        detached: true,
        stdio: ['ignore', stderr.fd ?? 'ignore', stderr.fd ?? 'ignore'],
        env: alarmEnvironment(record, env),
      });
    } catch (error) {
      say(`alarm program ${program}: cannot start it (${error.code || error.message})`);
      startNextSoon();
      return;
    }
    const entry = { child, timers: [] };
    running.set(key, entry);
    entry.timers.push(
      setTimeout(() => {
        say(`alarm program ${program}: still running after ${timeoutMs / 1000} s, ending it`);
        killGroup(child, 'SIGTERM');
        entry.timers.push(setTimeout(() => killGroup(child, 'SIGKILL'), KILL_GRACE_MS));
      }, timeoutMs),
    );
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      for (const timer of entry.timers) clearTimeout(timer);
      running.delete(key);
      startNextSoon();
    };
    child.on('error', (error) => {
      say(`alarm program ${program}: cannot start it (${error.code || error.message})`);
      end();
    });
    child.on('exit', (code, signal) => {
      if (code !== 0 && code !== null) say(`alarm program ${program}: exited with code ${code}`);
      else if (signal) say(`alarm program ${program}: ended by ${signal}`);
      end();
    });
  }

  // Starts the alarms that wait, oldest first, while there is room; an
  // alarm whose program still runs keeps its place. Called on a turn of its
  // own after a program ends: started from the exit handler, each start
  // (a fork and an exec, milliseconds) would run in the same turn as the
  // exits that came meanwhile, and a queue of short programs would hold the
  // loop for as long as the whole queue takes.
  let nextPending = false;
  function startNextSoon() {
    if (nextPending || waiting.size === 0) return;
    nextPending = true;
    setImmediate(() => {
      nextPending = false;
      startNext();
    });
  }

  function startNext() {
    for (const [key, next] of waiting) {
      if (running.size >= maxRunning) return;
      if (running.has(key)) continue;
      waiting.delete(key);
      start(key, next.argv, next.record);
    }
  }

  // Runs argv for the alarm record, or keeps it for when the program still
  // running for that alarm ends, or for when there is room.
  function run(argv, record) {
    const key = alarmKey(record.serialNumber, record.input, record.kind);
    if (running.has(key) || running.size >= maxRunning || waiting.has(key)) waiting.set(key, { argv, record });
    else start(key, argv, record);
  }

  // Resolves once no alarm program runs; ends the ones still running after
  // timeoutMs.
  function stop({ timeoutMs: graceMs = 1500 } = {}) {
    if (waiting.size > 0) say(`${waiting.size} alarm programs waiting for their turn not run: the monitor is stopping`);
    waiting.clear();
    const children = [...running.values()].map(({ child }) => child);
    if (children.length === 0) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        for (const child of children) killGroup(child, 'SIGKILL');
        resolve();
      }, graceMs);
      let left = children.length;
      for (const child of children) {
        child.once('exit', () => {
          left--;
          if (left === 0) {
            clearTimeout(timer);
            resolve();
          }
        });
      }
    });
  }

  return { run, stop, runningCount: () => running.size, waitingCount: () => waiting.size };
}

module.exports = { createAlarmCommands, programProblem, withoutSecrets, SECRET_VARIABLES, DEFAULT_MAX_RUNNING };
