'use strict';
// The monitor run as a service nobody watches: it says on stderr when its
// readings are simulated, keeps its secrets from alarm programs, takes
// SIGHUP as a reload and SIGUSR1 as nothing, refuses alarm programs it
// cannot start, and says what users of such tools expect to be told.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { waitFor } = require('./fake-api');
const { version } = require('../package.json');

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');
const program = path.join(__dirname, 'fixtures', 'alarm-program.js');
const baseEnv = { ...process.env };
delete baseEnv.CALORIX_MONITOR_NO_DEMO;
delete baseEnv.CALORIX_MQTT_PASSWORD;
delete baseEnv.CREDENTIALS_DIRECTORY;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-unattended-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeJson(file, value) {
  fs.writeFileSync(file, JSON.stringify(value));
  return file;
}

function readLines(file) {
  return fs.existsSync(file)
    ? fs
        .readFileSync(file, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line))
    : [];
}

function runSync(args, { env = {}, timeoutMs = 30000 } = {}) {
  const result = spawnSync(process.execPath, [bin, ...args], { env: { ...baseEnv, ...env }, encoding: 'utf8', timeout: timeoutMs });
  return { code: result.status, stdout: result.stdout, stderr: result.stderr };
}

// A running monitor: its output so far, a way to wait for it, and its end.
function start(t, args, { env = {}, stdout = 'pipe' } = {}) {
  const child = spawn(process.execPath, [bin, ...args], { env: { ...baseEnv, ...env }, stdio: ['ignore', stdout, 'pipe'] });
  const run = { child, stdout: '', stderr: '' };
  if (child.stdout) child.stdout.on('data', (chunk) => (run.stdout += chunk));
  child.stderr.on('data', (chunk) => (run.stderr += chunk));
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  run.until = (check, what) => waitFor(() => check(run), { what: `${what}\n--- stderr:\n${run.stderr}`, timeoutMs: 20000 });
  run.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return run.exited;
  };
  t.after(() => child.kill('SIGKILL'));
  return run;
}

test('simulated readings are said on stderr at start, whatever stdout is', async (t) => {
  const cases = [
    [['--once'], /^calorix-monitor: Simulated readings: demo boards on the simulated sensor library$/m],
    [['--once', '--json'], /^calorix-monitor: Simulated readings/m],
    [['--once', '--no-demo'], /^calorix-monitor: Simulated sensor library: no demo boards plugged/m],
  ];
  for (const [args, expected] of cases) {
    await t.test(args.join(' '), async () => {
      const result = spawnSync(process.execPath, [bin, ...args], { env: baseEnv, encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'], timeout: 30000 });
      assert.equal(result.status, 0, result.stderr);
      assert.match(result.stderr, expected, args.join(' '));
    });
  }
});

test('CALORIX_MONITOR_NO_DEMO: 1, true, yes turn the demo off; 0, false, no keep it; anything else is a mistake', async (t) => {
  const cases = [
    ['1', false],
    ['true', false],
    ['yes', false],
    ['0', true],
    ['false', true],
    ['no', true],
    ['', true],
  ];
  for (const [value, demo] of cases) {
    await t.test(`CALORIX_MONITOR_NO_DEMO=${JSON.stringify(value)}: ${demo ? 'demo boards' : 'none'}`, async () => {
      const result = runSync(['--once', '--json'], { env: { CALORIX_MONITOR_NO_DEMO: value } });
      assert.equal(result.code, 0, `${value}: ${result.stderr}`);
      const devices = result.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line)).filter((line) => line.type === 'device');
      assert.equal(devices.length > 0, demo, `CALORIX_MONITOR_NO_DEMO=${JSON.stringify(value)}`);
    });
  }
  const bad = runSync(['--once'], { env: { CALORIX_MONITOR_NO_DEMO: 'maybe' } });
  assert.equal(bad.code, 2);
  assert.equal(bad.stderr, "calorix-monitor: CALORIX_MONITOR_NO_DEMO must be 1 (no demo boards) or 0, not 'maybe'\n");
  assert.equal(bad.stdout, '');
});

test('--version prints the version and exits 0', () => {
  const result = runSync(['--version']);
  assert.equal(result.code, 0);
  assert.equal(result.stdout, `calorix-monitor ${version} (sensor library: simulated)\n`);
  assert.equal(result.stderr, '');
});

test('--http and --metrics on one port: the clash is named, exit 2, nothing started', async (t) => {
  const dir = tempDir(t);
  const cases = [
    [['--http', '9464', '--metrics', '9464']],
    [['--http', '0.0.0.0:9464', '--metrics', '127.0.0.1:9464']],
    [['--http', '9464', '--config', writeJson(path.join(dir, 'c.json'), { metrics: 9464 })], ` (with ${path.join(dir, 'c.json')})`],
  ];
  for (const [args, suffix = ''] of cases) {
    await t.test(args.join(' '), async () => {
      const result = runSync(args);
      assert.equal(result.code, 2, args.join(' '));
      assert.equal(result.stderr.split('\n')[0], `calorix-monitor: options '--http' and '--metrics' both ask for port 9464: give each its own${suffix}`);
      assert.doesNotMatch(result.stderr, /port is in use|^calorix-monitor: (Simulated|metrics at|web page on)/m);
    });
  }
  assert.equal(runSync(['--http', '9465', '--metrics', '9464', '--version']).code, 0, 'two ports are fine');
});

test('--quiet: without a terminal, the events but no table each period', async (t) => {
  const loud = start(t, ['--interval', '50', '--demo-churn', '0']);
  const quiet = start(t, ['--interval', '50', '--demo-churn', '0', '--quiet']);
  await loud.until((run) => (run.stdout.match(/^— /gm) || []).length >= 3, 'three tables');
  await quiet.until((run) => (run.stdout.match(/attached/g) || []).length >= 3, 'the attach events');
  await new Promise((resolve) => setTimeout(resolve, 300));
  await Promise.all([loud.stop(), quiet.stop()]);
  assert.match(quiet.stdout, /attached/);
  assert.doesNotMatch(quiet.stdout, /^— |SERIAL/m);
});

test('SIGUSR1 opens no debugger and does not end the monitor', async (t) => {
  const run = start(t, ['--json', '--interval', '50', '--demo-churn', '0']);
  await run.until((r) => r.stdout.includes('"reading"'), 'readings');
  run.child.kill('SIGUSR1');
  await run.until((r) => /SIGUSR1 ignored/.test(r.stderr), 'the signal noted');
  const before = run.stdout.length;
  await run.until((r) => r.stdout.length > before + 500, 'readings go on');
  assert.equal(run.child.exitCode, null, 'still running');
  assert.doesNotMatch(run.stderr, /Debugger listening|Starting inspector/);
  assert.deepEqual(await run.stop(), { code: 0, signal: null });
});

test('SIGHUP re-reads the config: labels and alarms change; a bad config is reported and the running one kept', async (t) => {
  const dir = tempDir(t);
  const log = path.join(dir, 'log.ndjson');
  const config = path.join(dir, 'monitor.json');
  writeJson(config, { interval: 50, 'demo-churn': 0, log, boards: { 304127: { inputs: { 0: { label: 'before' } } } } });
  const run = start(t, ['--config', config, '--json']);
  await run.until((r) => r.stdout.includes('"label":"before"'), 'the first label');

  fs.writeFileSync(config, '{ "interval": 50, "boards": ');
  run.child.kill('SIGHUP');
  await run.until((r) => /SIGHUP: the config was not reloaded/.test(r.stderr), 'the bad config reported');
  assert.match(run.stderr, new RegExp(`calorix-monitor: SIGHUP: the config was not reloaded, the running one is kept: ${config.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: not valid JSON`));
  const kept = run.stdout.length;
  await run.until((r) => r.stdout.slice(kept).includes('"label":"before"'), 'the running config kept');

  writeJson(config, { interval: 60, 'demo-churn': 0, log, boards: { 304127: { inputs: { 0: { label: 'after', high: 10 } } } } });
  fs.renameSync(log, `${log}.old`);
  run.child.kill('SIGHUP');
  await run.until((r) => /SIGHUP: log file reopened, config .* reloaded; interval changed, which takes a restart/.test(r.stderr), 'the reload said');
  await run.until((r) => r.stdout.includes('"label":"after"') && r.stdout.includes('"type":"alarm"'), 'the new label and alarm');
  await run.until(() => readLines(log).some((line) => line.label === 'after'), 'the log file made anew');
  // Still not applied at the next reload: still said.
  run.child.kill('SIGHUP');
  await run.until((r) => (r.stderr.match(/interval changed, which takes a restart/g) || []).length === 2, 'said again');
  assert.equal(run.child.exitCode, null, 'still running');
  assert.deepEqual(await run.stop(), { code: 0, signal: null });
  assert.ok(readLines(`${log}.old`).every((line) => line.label !== 'after'), 'nothing new in the renamed file');
});

test('SIGHUP: a reloaded config with an alarm program that cannot run is refused; a board taken out clears its alarms', async (t) => {
  const dir = tempDir(t);
  const config = path.join(dir, 'monitor.json');
  const boards = { 304127: { inputs: { 0: { high: 10 } } }, 999001: { 'missing-after': 0.1 } };
  writeJson(config, { interval: 50, 'demo-churn': 0, boards });
  const run = start(t, ['--config', config, '--json']);
  await run.until((r) => r.stdout.includes('"kind":"missing"') && r.stdout.includes('"kind":"high"'), 'both alarms raised');
  writeJson(config, { interval: 50, 'demo-churn': 0, boards: { ...boards, 304127: { 'on-alarm': '/nonexistent/page', inputs: {} } } });
  run.child.kill('SIGHUP');
  await run.until((r) => /not reloaded.*boards\.304127\.on-alarm: cannot run \/nonexistent\/page: no such file/.test(r.stderr), 'refused');
  writeJson(config, { interval: 50, 'demo-churn': 0, boards: { 304127: boards[304127] } });
  run.child.kill('SIGHUP');
  await run.until((r) => /"state":"cleared","kind":"missing","serialNumber":999001/.test(r.stdout), 'the missing alarm cleared');
  assert.doesNotMatch(run.stdout, /"state":"cleared","kind":"high"/, 'the high alarm still stands');
  await run.stop();
});

test('alarm programs that cannot run stop the monitor at start, naming the key, --once too', async (t) => {
  const dir = tempDir(t);
  const notExecutable = path.join(dir, 'page');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
  const file = writeJson(path.join(dir, 'monitor.json'), {
    boards: { 470023: { inputs: { 3: { high: 30, 'on-alarm': [notExecutable, '--urgent'] } } } },
  });
  const cases = [
    [['--once', '--on-alarm', '/usr/local/bin/page-somone'], "calorix-monitor: option '--on-alarm': cannot run /usr/local/bin/page-somone: no such file"],
    [['--once', '--on-alarm', 'page-somone-xyz'], "calorix-monitor: option '--on-alarm': cannot run page-somone-xyz: not found in PATH"],
    [['--once', '--on-alarm', dir], `calorix-monitor: option '--on-alarm': cannot run ${dir}: not a file`],
    [['--once', '--config', file], `calorix-monitor: ${file}: boards.470023.inputs.3.on-alarm: cannot run ${notExecutable}: not executable`],
    [
      ['--once', '--config', writeJson(path.join(dir, 'top.json'), { 'on-alarm': ['/no/such/program'] })],
      `calorix-monitor: ${path.join(dir, 'top.json')}: on-alarm: cannot run /no/such/program: no such file`,
    ],
  ];
  for (const [args, line] of cases) {
    await t.test(args.join(' '), async () => {
      const result = runSync(args);
      assert.equal(result.code, 2, args.join(' '));
      assert.equal(result.stderr, `${line}\n`);
      assert.equal(result.stdout, '', 'nothing started');
    });
  }
});

test('--on-alarm with no board to watch, and config inputs a board does not have, are warned about once', async (t) => {
  const dir = tempDir(t);
  const alone = runSync(['--once', '--on-alarm', process.execPath]);
  assert.equal(alone.code, 0);
  assert.match(alone.stderr, /^calorix-monitor: warning: --on-alarm will never run: no board is watched/m);
  const config = writeJson(path.join(dir, 'monitor.json'), {
    interval: 50,
    'demo-churn': 0.2,
    boards: { 304127: { inputs: { 2: { high: 500 }, 7: { high: 30 }, 12: { label: 'x' } } }, 304688: { inputs: { 1: { low: 0 } } } },
  });
  const run = start(t, ['--config', config, '--json']);
  // The churn unplugs and plugs the boards again: still one warning each.
  await run.until((r) => (r.stdout.match(/"type":"attached"/g) || []).length >= 6, 'boards attached again');
  await run.stop();
  const warnings = run.stderr.split('\n').filter((line) => line.includes('warning'));
  assert.deepEqual(warnings, [
    `calorix-monitor: warning: ${config}: boards.304127.inputs.7: board 304127 has inputs 0 to 3 only: this entry is never read and never alarms`,
    `calorix-monitor: warning: ${config}: boards.304127.inputs.12: board 304127 has inputs 0 to 3 only: this entry is never read and never alarms`,
    `calorix-monitor: warning: ${config}: boards.304688.inputs.1: board 304688 has input 0 only: this entry is never read and never alarms`,
  ]);
});

test('alarm programs get an environment without the monitor\'s secrets', async (t) => {
  const dir = tempDir(t);
  const out = path.join(dir, 'calls.ndjson');
  const envDump = path.join(dir, 'env.js');
  fs.writeFileSync(envDump, `require('node:fs').appendFileSync(${JSON.stringify(out)}, JSON.stringify(process.env) + '\\n');\n`);
  const config = writeJson(path.join(dir, 'monitor.json'), {
    interval: 50,
    'demo-churn': 0,
    boards: { 304127: { inputs: { 0: { high: 10, 'on-alarm': [process.execPath, envDump] } } } },
  });
  const credentials = path.join(dir, 'credentials');
  fs.mkdirSync(credentials);
  const run = start(t, ['--config', config], {
    env: { CALORIX_MQTT_PASSWORD: 's3cret', CREDENTIALS_DIRECTORY: credentials, KEEP_ME: 'yes' },
    stdout: 'ignore',
  });
  await run.until(() => readLines(out).length > 0, 'the program ran');
  await run.stop();
  const [childEnv] = readLines(out);
  assert.equal(childEnv.KEEP_ME, 'yes');
  assert.equal(childEnv.CALORIX_ALARM_KIND, 'high');
  assert.equal(childEnv.CALORIX_MQTT_PASSWORD, undefined);
  assert.equal(childEnv.CREDENTIALS_DIRECTORY, undefined);
  assert.ok(!JSON.stringify(childEnv).includes('s3cret'));
});

// A broker that accepts any MQTT connection and keeps each CONNECT packet.
function fakeBroker() {
  const connects = [];
  const server = net.createServer((socket) => {
    socket.on('data', (chunk) => {
      if (chunk[0] >> 4 === 1) {
        connects.push(chunk);
        socket.write(Buffer.from([0x20, 0x02, 0x00, 0x00]));
      } else if (chunk[0] >> 4 === 12) {
        socket.write(Buffer.from([0xd0, 0x00]));
      }
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, connects, port: server.address().port })));
}

test('the broker password from --mqtt-password-file, from systemd\'s credential, from the environment; one line on connecting', async (t) => {
  const dir = tempDir(t);
  const broker = await fakeBroker();
  t.after(() => broker.server.close());
  const file = path.join(dir, 'password');
  fs.writeFileSync(file, 'from-file\n', { mode: 0o600 });
  const credentials = path.join(dir, 'credentials');
  fs.mkdirSync(credentials);
  fs.writeFileSync(path.join(credentials, 'mqtt-password'), 'from-credential');
  const url = `mqtt://monitor@127.0.0.1:${broker.port}`;
  const emptyCredentials = path.join(dir, 'empty-credentials');
  fs.mkdirSync(emptyCredentials);
  fs.writeFileSync(path.join(emptyCredentials, 'mqtt-password'), '');
  const cases = [
    [['--mqtt-password-file', file], { CREDENTIALS_DIRECTORY: credentials, CALORIX_MQTT_PASSWORD: 'from-env' }, 'from-file'],
    [[], { CREDENTIALS_DIRECTORY: credentials, CALORIX_MQTT_PASSWORD: 'from-env' }, 'from-credential'],
    [[], { CREDENTIALS_DIRECTORY: path.join(dir, 'none'), CALORIX_MQTT_PASSWORD: 'from-env' }, 'from-env'],
    // The unit always loads the credential: left empty, it gives no password.
    [[], { CREDENTIALS_DIRECTORY: emptyCredentials, CALORIX_MQTT_PASSWORD: 'from-env' }, 'from-env'],
  ];
  for (const [args, env, password] of cases) {
    await t.test(`${args.join(' ') || 'no flag'}, ${Object.entries(env).map(([k, v]) => `${k}=${path.basename(v)}`).join(' ')}: ${password}`, async (t) => {
      try {
        const run = start(t, ['--mqtt', url, '--json', '--no-demo', ...args], { env, stdout: 'ignore' });
        await run.until(() => broker.connects.length > 0, 'a connection');
        await run.until((r) => /connected/.test(r.stderr), 'the connection said');
        await run.stop();
        const connect = broker.connects.shift().toString('latin1');
        assert.ok(connect.includes(password), `${password} sent`);
        assert.equal(run.stderr.split('\n').filter((line) => /MQTT broker .* connected$/.test(line)).length, 1, run.stderr);
        assert.match(run.stderr, new RegExp(`^calorix-monitor: MQTT broker mqtt://127\\.0\\.0\\.1:${broker.port} connected$`, 'm'));
        assert.ok(!run.stderr.includes(password), 'the password never printed');
      } finally {
        broker.connects.length = 0;
      }
    });
  }
  const twoLines = path.join(dir, 'two');
  fs.writeFileSync(twoLines, 'a\nb\n');
  const empty = path.join(dir, 'empty');
  fs.writeFileSync(empty, '');
  const problems = [
    [['--mqtt-password-file', path.join(dir, 'absent')], `calorix-monitor: cannot read the MQTT password file ${path.join(dir, 'absent')} (ENOENT)`],
    [['--mqtt-password-file', twoLines], /must hold the password on one line/],
    [['--mqtt-password-file', empty], /must hold the password on one line/],
  ];
  for (const [args, message] of problems) {
    await t.test(args.join(' '), async () => {
      const result = runSync(['--mqtt', url, '--no-demo', ...args]);
      assert.equal(result.code, 2, result.stderr);
      if (typeof message === 'string') assert.equal(result.stderr.split('\n')[0], message);
      else assert.match(result.stderr.split('\n')[0], message);
    });
  }
  const noUser = runSync(['--mqtt', `mqtt://127.0.0.1:${broker.port}`, '--no-demo', '--mqtt-password-file', file]);
  assert.equal(noUser.code, 2);
  assert.match(noUser.stderr, /^calorix-monitor: --mqtt-password-file is set but the --mqtt URL names no user/);
  assert.equal(broker.connects.length, 0, 'no broker contacted on a mistake');
});

test('board errors reach the log file, NDJSON and CSV, and the NDJSON output', async (t) => {
  const dir = tempDir(t);
  const csv = path.join(dir, 'log.csv');
  const ndjson = path.join(dir, 'log.ndjson');
  const runs = [
    start(t, ['--json', '--interval', '50', '--demo-churn', '0.1', '--log', csv]),
    start(t, ['--json', '--interval', '50', '--demo-churn', '0.1', '--log', ndjson]),
  ];
  for (const run of runs) await run.until((r) => r.stdout.includes('"type":"error"'), 'a board error');
  await Promise.all(runs.map((run) => run.stop()));
  const errorLine = runs[1].stdout.split('\n').find((line) => line.includes('"type":"error"'));
  const error = JSON.parse(errorLine);
  assert.ok(readLines(ndjson).some((line) => line.type === 'error' && line.serialNumber === error.serialNumber && line.code === error.code));
  const rows = fs.readFileSync(csv, 'utf8').split('\n');
  assert.ok(rows.some((row) => /^[^,]+,\d+,[^,]*,,,\d+,board error: /.test(row)), rows.slice(0, 5).join('\n'));
});

// script(1) and its shell must not get a sanitizer runtime preloaded into node.
const { LD_PRELOAD: preload, ...shellEnv } = baseEnv;
const hasScript = spawnSync('script', ['--version'], { encoding: 'utf8', env: shellEnv }).status === 0;

test('the live table marks the rows of raised alarms, lists a missing board\'s, and shows alarm program failures', { skip: !hasScript && 'no script(1)' }, async (t) => {
  const dir = tempDir(t);
  const failing = path.join(dir, 'page.js');
  fs.writeFileSync(failing, 'process.exit(3)\n');
  const config = writeJson(path.join(dir, 'monitor.json'), {
    interval: 100,
    'demo-churn': 0,
    boards: { 304127: { inputs: { 0: { high: 10, 'on-alarm': [process.execPath, failing] } } }, 999001: { label: 'far away', 'missing-after': 0.1 } },
  });
  const node = `${preload ? `env LD_PRELOAD=${JSON.stringify(preload)} ` : ''}${JSON.stringify(process.execPath)}`;
  // A wide terminal: the table cuts a line at its width, and the failure
  // follows the program's path, which is as long as node's own.
  const command = `stty cols 250 rows 50; exec ${node} ${JSON.stringify(bin)} --config ${JSON.stringify(config)}`;
  const child = spawn('script', ['-qfec', command, '/dev/null'], { env: shellEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => child.once('close', resolve));
  const lastFrame = () => output.slice(output.lastIndexOf('\x1b[H'));
  await waitFor(() => /input 0 .*! ALARM high/.test(lastFrame()) && /! ALARM missing {2}board 999001 {2}far away/.test(lastFrame()), {
    what: `the marks in the table:\n${lastFrame()}`,
    timeoutMs: 20000,
  });
  await waitFor(() => /alarm program .*: exited with code 3/.test(output), { what: 'the failure in the table', timeoutMs: 20000 });
  child.stdin.write('q');
  assert.equal(await exited, 0);
});

test('on the vendor\'s library: no demo, no simulation notice, and --version says so', () => {
  const preload = ['--require', path.join(__dirname, 'fixtures', 'vendor-library.js')];
  const run = (args) => spawnSync(process.execPath, [...preload, bin, ...args], { env: baseEnv, encoding: 'utf8', timeout: 30000 });
  const version = run(['--version']);
  assert.equal(version.stdout, `calorix-monitor ${require('../package.json').version} (sensor library: vendor)\n`);
  const once = run(['--once', '--json']);
  assert.equal(once.status, 0, once.stderr);
  assert.doesNotMatch(once.stderr, /simulated/i);
  assert.equal(once.stdout, '', 'no notice line and no demo board');
});

test('max-alarm-programs bounds the programs running at once: six boards missing together, two at a time', async (t) => {
  const dir = tempDir(t);
  const out = path.join(dir, 'calls.ndjson');
  const boards = Object.fromEntries([1, 2, 3, 4, 5, 6].map((n) => [String(999000 + n), { 'missing-after': 0.05 }]));
  const config = writeJson(path.join(dir, 'monitor.json'), {
    interval: 50,
    'max-alarm-programs': 2,
    'on-alarm': [process.execPath, program, out, '--hold', '200'],
    boards,
  });
  const run = start(t, ['--config', config, '--no-demo'], { stdout: 'ignore' });
  await run.until(() => readLines(out).filter((line) => line.end).length === 6, 'six programs run');
  await run.stop();
  let running = 0;
  let most = 0;
  for (const line of readLines(out)) {
    running += line.start ? 1 : -1;
    most = Math.max(most, running);
  }
  assert.equal(most, 2);
  const bad = runSync(['--max-alarm-programs', '0', '--version']);
  assert.equal(bad.code, 2);
  assert.match(bad.stderr, /^calorix-monitor: option '--max-alarm-programs' must be a positive whole number of programs, not '0'$/m);
});

test('a log file that could not be written is tried again at once when reopened (SIGHUP), not at the next retry', async (t) => {
  const { createLogFile } = require('../lib/log-file');
  const dir = tempDir(t);
  const folder = path.join(dir, 'logs');
  const file = path.join(folder, 'readings.ndjson');
  const said = [];
  // A retry an hour away: only the reopen can write the records before that.
  const log = createLogFile(file, { retryMs: 3600000, stderr: { write: (text) => said.push(text) } });
  t.after(() => log.stop());
  log.write('{"n":1}\n');
  await waitFor(() => said.length === 1, { what: 'the failure said' });
  assert.match(said[0], /its folder does not exist/);
  fs.mkdirSync(folder);
  log.write('{"n":2}\n');
  log.reopen();
  await waitFor(() => fs.existsSync(file) && readLines(file).length === 2, { what: 'the held records written' });
  assert.deepEqual(readLines(file), [{ n: 1 }, { n: 2 }]);
  assert.match(said[1], /writing again \(2 held records written\)/);
});
