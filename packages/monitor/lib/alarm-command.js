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
// one waiting is run. A program still running after the timeout gets
// SIGTERM, and SIGKILL shortly after; it runs in a process group of its own
// so that whatever it started goes with it. Its output goes to stderr.
const { spawn } = require('node:child_process');
const { alarmKey } = require('./alarms');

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

function alarmEnvironment(record, base) {
  const env = { ...base };
  for (const [name, field] of Object.entries(ENVIRONMENT)) env[name] = text(record[field]);
  return env;
}

function createAlarmCommands({ timeoutMs = 30000, stderr = process.stderr, env = process.env } = {}) {
  const running = new Map(); // alarm key -> { child, timers }
  const waiting = new Map(); // alarm key -> { argv, record }

  function say(line) {
    stderr.write(`calorix-monitor: ${line}\n`);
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
      const next = waiting.get(key);
      if (next) {
        waiting.delete(key);
        start(key, next.argv, next.record);
      }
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

  // Runs argv for the alarm record, or keeps it for when the program still
  // running for that alarm ends.
  function run(argv, record) {
    const key = alarmKey(record.serialNumber, record.input, record.kind);
    if (running.has(key)) waiting.set(key, { argv, record });
    else start(key, argv, record);
  }

  // Resolves once no alarm program runs; ends the ones still running after
  // timeoutMs.
  function stop({ timeoutMs: graceMs = 1500 } = {}) {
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

  return { run, stop, runningCount: () => running.size };
}

module.exports = { createAlarmCommands };
