'use strict';
// Alarm programs: the fields they receive, no way for a label or a value to
// become a command, one running per alarm, and a hung one ended.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createAlarmCommands } = require('../lib/alarm-command');
const { waitFor } = require('./fake-api');

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');
const program = path.join(__dirname, 'fixtures', 'alarm-program.js');
const env = { ...process.env };
delete env.CALORIX_MONITOR_NO_DEMO;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-alarm-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function parseLines(text) {
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

function readLines(file) {
  return fs.existsSync(file) ? parseLines(fs.readFileSync(file, 'utf8')) : [];
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Runs the monitor on the demo boards until `done()` holds, then ends it.
// It runs in `cwd`, where a command slipped through would create its file.
function runUntil(args, done, { cwd, timeoutMs = 30000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [bin, ...args], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    const poll = setInterval(() => {
      if (done(stdout, stderr)) child.kill('SIGTERM');
    }, 20);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      clearInterval(poll);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

const HOSTILE_LABEL = `north'; touch pwned; echo "$(touch pwned)" \`touch pwned\` | touch pwned`;

test('an alarm program gets the fields as arguments and environment, and no label becomes a command', async (t) => {
  const dir = tempDir(t);
  const out = path.join(dir, 'calls.ndjson');
  const label = HOSTILE_LABEL;
  const config = path.join(dir, 'monitor.json');
  fs.writeFileSync(
    config,
    JSON.stringify({
      interval: 100,
      'demo-churn': 0,
      json: true,
      boards: { 304127: { inputs: { 0: { label, high: 10, 'on-alarm': [process.execPath, program, out] } } } },
    }),
  );
  const result = await runUntil(['--config', config], () => readLines(out).length > 0, { cwd: dir });
  const [call] = readLines(out);
  const alarm = parseLines(result.stdout).find((line) => line.type === 'alarm');
  assert.ok(alarm, result.stdout);
  assert.deepEqual(call.argv, ['raised', 'high', '304127', '0', label, '21.6', '10', alarm.time]);
  assert.deepEqual(call.env, {
    CALORIX_ALARM_STATE: 'raised',
    CALORIX_ALARM_KIND: 'high',
    CALORIX_ALARM_SERIAL: '304127',
    CALORIX_ALARM_INPUT: '0',
    CALORIX_ALARM_LABEL: label,
    CALORIX_ALARM_VALUE: '21.6',
    CALORIX_ALARM_THRESHOLD: '10',
    CALORIX_ALARM_ERROR: '',
    CALORIX_ALARM_SINCE: '',
    CALORIX_ALARM_TIME: alarm.time,
    CALORIX_ALARM_MESSAGE: alarm.message,
  });
  assert.match(result.stderr, /calorix-monitor: alarm raised: high, board 304127 input 0 \(north'; touch .*\): 21\.60 °C above 10\.00 °C/);
  assert.equal(fs.existsSync(path.join(dir, 'pwned')), false, 'nothing of the label ran');
});

test('--on-alarm names a program, never a shell line: a shell line is no program, and the monitor does not start', async (t) => {
  const dir = tempDir(t);
  const pwned = path.join(dir, 'pwned');
  const config = path.join(dir, 'monitor.json');
  fs.writeFileSync(config, JSON.stringify({ interval: 100, 'demo-churn': 0, boards: { 304127: { inputs: { 0: { high: 10 } } } } }));
  const cases = ['touch pwned', "/bin/sh -c 'touch pwned'", 'true; touch pwned', '$(touch pwned)'];
  for (const line of cases) {
    await t.test(line, async () => {
      const result = await runUntil(['--config', config, '--on-alarm', line], () => false, { cwd: dir });
      assert.equal(result.code, 2, `${line}: ${result.stderr}`);
      assert.equal(result.stderr, `calorix-monitor: option '--on-alarm': cannot run ${line}: ${line.includes('/') ? 'no such file' : 'not found in PATH'}\n`);
      assert.equal(fs.existsSync(pwned), false, line);
    });
  }
});

test('one program at a time per alarm: a change while it runs waits, only the latest one', async (t) => {
  const out = path.join(tempDir(t), 'calls.ndjson');
  const stderr = { lines: [], write: (text) => stderr.lines.push(text) };
  const commands = createAlarmCommands({ stderr, timeoutMs: 30000 });
  const argv = [process.execPath, program, out, '--hold', '150'];
  const alarm = (kind, state, value) => ({ serialNumber: 3, input: 0, kind, state, value, time: '', label: null });
  commands.run(argv, alarm('high', 'raised', 31));
  commands.run(argv, alarm('high', 'cleared', 29));
  commands.run(argv, alarm('high', 'raised', 32));
  commands.run(argv, alarm('low', 'raised', -5));
  const ended = () => readLines(out).filter((line) => line.end);
  await waitFor(() => ended().length === 3, { what: 'three programs run' });
  await commands.stop();
  const steps = readLines(out).map((line) => (line.start ? `start ${line.start}` : `end ${line.end}`));
  assert.deepEqual(
    steps.filter((step) => step.includes('high')),
    ['start high raised 31', 'end high raised 31', 'start high raised 32', 'end high raised 32'],
  );
  assert.deepEqual(
    steps.filter((step) => step.includes('low')),
    ['start low raised -5', 'end low raised -5'],
  );
  assert.deepEqual(stderr.lines, []);
});

test('a hung alarm program is ended after the timeout, with what it started; the next change runs', async (t) => {
  const out = path.join(tempDir(t), 'calls.ndjson');
  const stderr = { lines: [], write: (text) => stderr.lines.push(text) };
  const commands = createAlarmCommands({ stderr, timeoutMs: 200 });
  const record = { serialNumber: 4, input: 1, kind: 'failing', state: 'raised', time: '', label: null };
  commands.run([process.execPath, program, out, '--hang'], record);
  commands.run([process.execPath, program, out], { ...record, state: 'cleared' });
  await waitFor(() => readLines(out).length > 0, { what: 'the hung program started' });
  const [hung] = readLines(out);
  // Should the timeout fail to end them, the test still does.
  t.after(() => {
    for (const pid of [hung.pid, hung.hangingChild]) if (isAlive(pid)) process.kill(pid, 'SIGKILL');
  });
  await waitFor(() => readLines(out).some((line) => line.argv), { what: 'the waiting change run', timeoutMs: 20000 });
  const [, next] = readLines(out);
  assert.equal(next.argv[0], 'cleared');
  await waitFor(() => !isAlive(hung.hangingChild), { what: 'the hung program\'s child ended' });
  assert.match(stderr.lines[0], /alarm program .*: still running after 0\.2 s, ending it/);
  assert.match(stderr.lines[1], /alarm program .*: ended by SIGKILL/);
  assert.equal(stderr.lines.length, 2, stderr.lines.join(''));
  await commands.stop();
});

test('at most maxRunning programs at once across alarms; the others wait their turn, each with its latest change', async (t) => {
  const out = path.join(tempDir(t), 'calls.ndjson');
  const lines = [];
  const commands = createAlarmCommands({ timeoutMs: 30000, maxRunning: 3, report: (line) => lines.push(line) });
  const argv = [process.execPath, program, out, '--hold', '100'];
  const alarm = (serialNumber, state, value) => ({ serialNumber, input: null, kind: 'missing', state, value, time: '', label: null });
  // Twelve boards gone at once; two of them come back and go again while they wait.
  for (let serial = 1; serial <= 12; serial++) commands.run(argv, alarm(serial, 'raised', serial));
  assert.equal(commands.runningCount(), 3);
  assert.equal(commands.waitingCount(), 9);
  commands.run(argv, alarm(11, 'cleared', 110));
  commands.run(argv, alarm(12, 'cleared', 120));
  commands.run(argv, alarm(12, 'raised', 121));
  assert.equal(commands.waitingCount(), 9, 'a waiting alarm keeps one change, its latest');
  await waitFor(() => readLines(out).filter((line) => line.end).length === 12, { what: 'every alarm run', timeoutMs: 20000 });
  await commands.stop();
  let running = 0;
  let most = 0;
  for (const line of readLines(out)) {
    running += line.start ? 1 : -1;
    most = Math.max(most, running);
  }
  assert.equal(most, 3);
  const started = readLines(out).filter((line) => line.start).map((line) => line.start);
  assert.deepEqual(
    started.map((name) => Number(name.split(' ')[2])).sort((a, b) => a - b),
    [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 110, 121],
    'every alarm, each with its latest change',
  );
  assert.deepEqual(lines, []);
});

test('the program\'s own failures go to report(): cannot start, exit code', async (t) => {
  const dir = tempDir(t);
  const failing = path.join(dir, 'fail.js');
  fs.writeFileSync(failing, 'process.exit(3)\n');
  const lines = [];
  const commands = createAlarmCommands({ timeoutMs: 30000, report: (line) => lines.push(line), stderr: { write() {} } });
  const record = { serialNumber: 5, input: 0, kind: 'high', state: 'raised', time: '', label: null };
  commands.run([path.join(dir, 'absent')], record);
  commands.run([process.execPath, failing], { ...record, kind: 'low' });
  await waitFor(() => lines.length === 2, { what: 'both failures reported' });
  await commands.stop();
  // Both sorted: which of the two paths sorts first depends on where node is.
  assert.deepEqual(lines.sort(), [
    `alarm program ${path.join(dir, 'absent')}: cannot start it (ENOENT)`,
    `alarm program ${process.execPath}: exited with code 3`,
  ].sort());
});
