'use strict';
// calorix-monitor end to end: its NDJSON snapshot of the demo boards, its
// flag errors, the live NDJSON stream with demo disturbances, and the live
// table under a pseudo-terminal.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { parseArgs } = require('../lib/args');
const { sparkline } = require('../lib/render');
const { DEMO_BOARDS } = require('../lib/demo');
const { failureNames } = require('calorix');

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');
const env = { ...process.env };
delete env.CALORIX_MONITOR_NO_DEMO;
delete env.NO_COLOR;

const temperatureBoards = DEMO_BOARDS.filter((board) => [50, 60, 112].includes(board.deviceId));
const letters = { 1: 'K', 2: 'J', 3: 'E', 4: 'T', K: 'K', J: 'J', E: 'E', T: 'T' };
const thermocoupleLetter = (type) => letters[type] || 'UNKNOWN';

function runMonitor(args, { timeoutMs = 30000 } = {}) {
  const result = spawnSync(process.execPath, [bin, ...args], { env, encoding: 'utf8', timeout: timeoutMs });
  return { code: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

function parseLines(stdout) {
  return stdout
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

function assertWellFormed(lines) {
  for (const line of lines) {
    assert.equal(typeof line.type, 'string', JSON.stringify(line));
    assert.equal(new Date(line.time).toISOString(), line.time, `ISO time in ${JSON.stringify(line)}`);
    assert.deepEqual(Object.keys(line).slice(0, 2), ['time', 'type']);
  }
}

// Starts the monitor and resolves once `done(output)` holds, then sends
// `stop` (a signal name, or text written to stdin); resolves the exit.
function watchMonitor(command, args, { done, stop, timeoutMs = 30000, childEnv = env }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let stopped = false;
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (!stopped && done(stdout)) {
        stopped = true;
        if (stop.startsWith('SIG')) child.kill(stop);
        else child.stdin.write(stop);
      }
    });
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, stopped });
    });
  });
}

test('--once --json: a well-formed snapshot of every demo board and every input', () => {
  const result = runMonitor(['--once', '--json']);
  assert.equal(result.code, 0, result.stderr);
  const lines = parseLines(result.stdout);
  assertWellFormed(lines);
  assert.equal(lines[0].type, 'notice');
  assert.match(lines[0].message, /simulated/i);

  const devices = lines.filter((line) => line.type === 'device').map((line) => line.device);
  assert.deepEqual(
    devices.map((device) => device.serialNumber).sort(),
    DEMO_BOARDS.map((board) => board.serialNumber).sort(),
  );
  for (const board of temperatureBoards) {
    const device = devices.find((candidate) => candidate.serialNumber === board.serialNumber);
    assert.equal(device.deviceId, board.deviceId);
    assert.equal(device.deviceName, board.deviceName);
    assert.equal(device.numberOfInputs, board.inputs.length);
    const readings = lines.filter((line) => line.type === 'reading' && line.serialNumber === board.serialNumber);
    assert.deepEqual(
      readings.map((line) => line.input),
      board.inputs.map((_, input) => input),
      `one reading per input of ${board.serialNumber}`,
    );
    board.inputs.forEach((input, i) => {
      assert.equal(device.inputs[i].thermocoupleType, thermocoupleLetter(input.thermocoupleType));
      // The snapshot is taken before any drift: the boards' starting values.
      assert.ok(Math.abs(readings[i].temperature - input.temperature) < 1e-9, JSON.stringify(readings[i]));
    });
    const ambient = lines.filter((line) => line.type === 'ambient' && line.serialNumber === board.serialNumber);
    assert.equal(ambient.length, 1);
    assert.ok(Math.abs(ambient[0].temperature - board.ambient.temperature) < 1e-9);
  }
  const other = DEMO_BOARDS.find((board) => !temperatureBoards.includes(board));
  assert.equal(
    lines.filter((line) => line.serialNumber === other.serialNumber).length,
    0,
    'a device of another kind is listed but never read',
  );
});

test('--once: a plain table whose first line says the readings are simulated', () => {
  const result = runMonitor(['--once']);
  assert.equal(result.code, 0, result.stderr);
  const [first] = result.stdout.split('\n');
  assert.match(first, /simulated/i);
  for (const board of DEMO_BOARDS) assert.match(result.stdout, new RegExp(`\\b${board.serialNumber}\\b`));
  assert.doesNotMatch(result.stdout, /\x1b\[/, 'no escape sequences outside a terminal');
});

test('--no-demo on the simulated library: a snapshot of nothing', () => {
  const result = runMonitor(['--once', '--json', '--no-demo']);
  assert.equal(result.code, 0, result.stderr);
  const lines = parseLines(result.stdout);
  assertWellFormed(lines);
  assert.deepEqual(
    lines.map((line) => line.type),
    ['notice'],
  );
});

test('bad flags: one line on stderr, then the usage; exit code 2', async (t) => {
  const cases = [
    [['--bogus'], /unknown option '--bogus'/],
    [['-x'], /unknown option '-x'/],
    [['stray'], /unexpected argument 'stray'/],
    [['--interval'], /'--interval' needs a value/],
    [['--interval', '0'], /'--interval' must be/],
    [['--interval', '-5'], /'--interval' must be/],
    [['--interval', '1.5'], /'--interval' must be/],
    [['--interval=abc'], /'--interval' must be/],
    [['--interval', '99999999999'], /'--interval' must be/],
    [['--demo-churn', '-1'], /'--demo-churn' must be/],
    [['--json=yes'], /'--json' takes no value/],
    [['--metrics', 'localhost'], /'--metrics' must be a port from 1 to 65535, or HOST:PORT, not 'localhost'/],
    [['--metrics', '0'], /'--metrics' must be/],
    [['--metrics=1:2:3'], /'--metrics' must be/],
    [['--mqtt', 'broker:1883'], /'--mqtt' must be a URL like mqtt:\/\/HOST:PORT.*\(unknown scheme 'broker'\)/],
    [['--mqtt', 'mqtt://h?protocolVersion=6'], /'--mqtt' must be a URL/],
    [['--mqtt', 'mqtt://h/path'], /'--mqtt' must be a URL/],
    [['--mqtt-deadband', '-0.5'], /'--mqtt-deadband' must be a temperature difference in °C, 0 or more, not '-0.5'/],
    [['--mqtt-heartbeat', 'often'], /'--mqtt-heartbeat' must be a number of seconds/],
    [['--mqtt-keepalive', '0'], /'--mqtt-keepalive' must be a whole number of seconds from 1 to 65535/],
    [['--mqtt-will-delay', '86401'], /'--mqtt-will-delay' must be a whole number of seconds from 0 to 86400/],
    [['--mqtt-client-id', 'a b'], /'--mqtt-client-id' must be 1 to 64 letters/],
    [['--mqtt-status-topic', 'a/+'], /'--mqtt-status-topic' must be/],
    [['--no-mqtt-discovery=1'], /'--no-mqtt-discovery' takes no value/],
    [['--mqtt', 'mqtts://h', '--mqtt-cert', 'c.pem'], /'--mqtt-cert' needs '--mqtt-key' too/],
    [['--mqtt', 'mqtt://h', '--mqtt-ca', 'ca.pem'], /'--mqtt-ca' is for a TLS broker/],
    [['--mqtt', 'http://user:hunter2@host'], /unknown scheme 'http'/],
    [['--mqtt', 'mqtt://user:hunter2@'], /'--mqtt' must be a URL/],
    [['--mqtt'], /'--mqtt' needs a value/],
    [['--mqtt', 'mqtt://h', '--mqtt-topic-prefix', 'a/#'], /'--mqtt-topic-prefix' must be/],
    [['--mqtt-discovery-prefix='], /'--mqtt-discovery-prefix' must be/],
    [['--once', '--metrics', '9464'], /'--once' cannot be combined with '--metrics'/],
    [['--mqtt', 'mqtt://h', '--once'], /'--once' cannot be combined with '--mqtt'/],
  ];
  for (const [args, message] of cases) {
    await t.test(args.join(' '), () => {
      const result = runMonitor(args);
      assert.equal(result.code, 2, args.join(' '));
      const [first, second, ...rest] = result.stderr.split('\n');
      assert.match(first, /^calorix-monitor: /, args.join(' '));
      assert.match(first, message, args.join(' '));
      assert.equal(second, '');
      assert.match(rest.join('\n'), /^Usage: calorix-monitor/, args.join(' '));
      assert.equal(result.stdout, '', args.join(' '));
      assert.doesNotMatch(result.stderr, /hunter2/, 'a password is never printed');
    });
  }
});

test('feeds that cannot start: one line, exit 1 for a taken port, 2 for a password without a user; nothing started', async (t) => {
  const net = require('node:net');
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  t.after(() => taken.close());
  const { port } = taken.address();
  const cases = [
    [['--metrics', String(port)], {}, 1, new RegExp(`^calorix-monitor: cannot serve metrics on 127\\.0\\.0\\.1:${port}: the port is in use$`)],
    [['--metrics', '192.0.2.1:9464'], {}, 1, /^calorix-monitor: cannot serve metrics on 192\.0\.2\.1:9464: no such address on this computer$/],
    [['--mqtt', 'mqtt://127.0.0.1:1'], { CALORIX_MQTT_PASSWORD: 'hunter2' }, 2, /^calorix-monitor: CALORIX_MQTT_PASSWORD is set but the --mqtt URL names no user/],
    [['--mqtt', 'mqtts://127.0.0.1:1', '--mqtt-ca', '/nonexistent/ca.pem'], {}, 2, /^calorix-monitor: option '--mqtt-ca': cannot read \/nonexistent\/ca\.pem \(ENOENT\)$/],
  ];
  for (const [args, extraEnv, code, message] of cases) {
    await t.test(args.join(' '), () => {
      const result = spawnSync(process.execPath, [bin, '--json', ...args], { env: { ...env, ...extraEnv }, encoding: 'utf8', timeout: 30000 });
      assert.equal(result.status, code, `${args.join(' ')}: ${result.stderr}`);
      assert.match(result.stderr.split('\n')[0], message, args.join(' '));
      assert.equal(result.stdout, '', `${args.join(' ')}: no notice, no reading: the monitor never started`);
      assert.doesNotMatch(result.stderr, /hunter2/);
    });
  }
});

test('--help prints the usage with the demo flags and exits 0', () => {
  const result = runMonitor(['--help']);
  assert.equal(result.code, 0);
  assert.match(result.stdout, /^Usage: calorix-monitor/);
  for (const flag of ['--json', '--once', '--interval', '--no-demo', '--demo-churn']) {
    assert.match(result.stdout, new RegExp(`${flag}\\b`));
  }
  assert.equal(result.stderr, '');
});

test('flag values: both spellings, later flags win', async (t) => {
  const cases = [
    [[], { intervalMs: 1000, demoChurnSeconds: 15, demo: true, json: false, once: false }],
    [['--interval', '250'], { intervalMs: 250 }],
    [['--interval=250', '--interval', '40'], { intervalMs: 40 }],
    [['--demo-churn', '0'], { demoChurnSeconds: 0 }],
    [['--demo-churn=2.5'], { demoChurnSeconds: 2.5 }],
    [['--no-demo', '--json', '--once'], { demo: false, json: true, once: true }],
    [['-h'], { help: true }],
  ];
  for (const [args, expected] of cases) {
    await t.test(args.join(' ') || '(no flags)', () => {
      const { options, error } = parseArgs(args);
      assert.equal(error, undefined, args.join(' '));
      for (const [key, value] of Object.entries(expected)) assert.equal(options[key], value, `${args.join(' ')}: ${key}`);
    });
  }
});

test('sparkline: scaled between the lowest and highest reading, gaps for failed reads', () => {
  assert.equal(sparkline([0, 1, 2, 3, 4, 5, 6, 7]), '▁▂▃▄▅▆▇█');
  assert.equal(sparkline([10, null, 20]), '▁·█');
  assert.equal(sparkline([null, null]), '··');
  assert.equal(sparkline(Array.from({ length: 40 }, (_, i) => i)).length, 30, 'the last 30 readings');
  assert.equal(new Set(sparkline([5, 5, 5])).size, 1, 'a steady reading is a flat line');
  assert.doesNotMatch(sparkline([5, 5.01, 5, 4.99]), /[▁█]/, 'noise below the minimal span stays mid-height');
});

test('live --json: readings stream, and the demo churn shows detach, re-attach, error and failed reads', async () => {
  const seen = (stdout) => {
    const lines = stdout.split('\n').slice(0, -1).map((line) => JSON.parse(line));
    const count = (type) => lines.filter((line) => line.type === type).length;
    return {
      lines,
      done:
        count('detached') >= 1 &&
        count('attached') > temperatureBoards.length &&
        count('error') >= 1 &&
        lines.some((line) => line.type === 'reading' && 'err' in line),
    };
  };
  const result = await watchMonitor(process.execPath, [bin, '--json', '--interval', '50', '--demo-churn', '0.4'], {
    done: (stdout) => seen(stdout).done,
    stop: 'SIGINT',
  });
  assert.ok(result.stopped, `the events did not all show:\n${result.stdout}\n${result.stderr}`);
  assert.equal(result.code, 0, result.stderr);
  const { lines } = seen(result.stdout);
  assertWellFormed(lines);
  const detached = lines.find((line) => line.type === 'detached');
  assert.ok(temperatureBoards.some((board) => board.serialNumber === detached.device.serialNumber));
  const error = lines.find((line) => line.type === 'error');
  assert.deepEqual(Object.keys(error), ['time', 'type', 'serialNumber', 'code', 'description']);
  assert.equal(typeof error.code, 'number');
  const failed = lines.find((line) => line.type === 'reading' && 'err' in line);
  assert.equal(typeof failed.err, 'number');
  assert.equal(failed.errName, failureNames[failed.err], 'a failed read names its code beside the number');
  assert.equal(typeof failed.errName, 'string');
  // The readings drift: one input shows more than one value over the run.
  const first = temperatureBoards[0];
  const values = lines
    .filter((line) => line.type === 'reading' && line.serialNumber === first.serialNumber && line.input === 0)
    .map((line) => line.temperature);
  assert.ok(new Set(values).size > 1, `input 0 of ${first.serialNumber} never changed: ${values}`);
});

// script(1) and the shell it starts must not get a sanitizer runtime that is
// preloaded into node: only the monitor's node does.
const { LD_PRELOAD: preload, ...shellEnv } = env;
const hasScript = spawnSync('script', ['--version'], { encoding: 'utf8', env: shellEnv }).status === 0;

test('live table under a pseudo-terminal: shows the boards, quits cleanly on a key', { skip: !hasScript && 'no script(1)' }, async () => {
  const serial = String(temperatureBoards[0].serialNumber);
  const node = `${preload ? `env LD_PRELOAD=${JSON.stringify(preload)} ` : ''}${JSON.stringify(process.execPath)}`;
  const command = `exec ${node} ${JSON.stringify(bin)} --interval 100 --demo-churn 0`;
  for (const [name, key] of [
    ['q', 'q'],
    ['Ctrl-C', '\x03'],
  ]) {
    const result = await watchMonitor('script', ['-qfec', command, '/dev/null'], {
      done: (stdout) => stdout.includes(serial) && /input 0 /.test(stdout),
      stop: key,
      childEnv: shellEnv,
    });
    assert.ok(result.stopped, `${name}: the table never showed ${serial}:\n${result.stdout}`);
    assert.equal(result.code, 0, `${name}: ${result.stdout}${result.stderr}`);
    const out = result.stdout;
    assert.match(out, /simulated/i, name);
    assert.ok(out.includes('\x1b[?1049h') && out.includes('\x1b[?25l'), `${name}: alternate screen, cursor hidden`);
    const lastFrame = out.lastIndexOf('\x1b[H');
    for (const restore of ['\x1b[?1049l', '\x1b[?25h']) {
      assert.ok(out.lastIndexOf(restore) > lastFrame, `${name}: ${JSON.stringify(restore)} after the last frame`);
    }
    assert.match(out, /attached/, `${name}: the attach events are in the log`);
  }
});
