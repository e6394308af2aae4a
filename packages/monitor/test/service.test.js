'use strict';
// The files for running the monitor as a service stay in step with the
// monitor: the unit's command line and the example config are accepted, the
// unit is hardened and keeps what the monitor needs, and the mail example
// sends without a local mail spool.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { parseArgs } = require('../lib/args');
const { loadConfig } = require('../lib/config');
const { DEMO_BOARDS } = require('../lib/demo');

const serviceDir = path.join(__dirname, '..', 'service');
const unitFile = path.join(serviceDir, 'calorix-monitor.service');
const unit = fs.readFileSync(unitFile, 'utf8');
const settings = (name) => [...unit.matchAll(new RegExp(`^${name}=(.*)$`, 'gm'))].map((match) => match[1]);
const setting = (name) => settings(name).at(-1);

// The highest exposure `systemd-analyze security` may give the unit.
const MAX_EXPOSURE = 4.0;

function hasProgram(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).status === 0;
}

test('the systemd unit starts the monitor with flags it accepts, under its own user, with the demo off', () => {
  const [program, ...args] = setting('ExecStart').split(' ');
  assert.match(program, /^\/.*\/calorix-monitor$/);
  const parsed = parseArgs(args);
  assert.equal(parsed.error, undefined);
  assert.equal(parsed.options.config, '/etc/calorix/monitor.json');
  assert.equal(parsed.options.demo, false, 'no demo board plugs in under the service');
  assert.ok(setting('User') && setting('User') !== 'root', 'a user of its own');
});

test('the unit reloads with SIGHUP and hands the broker password as a credential, not in the environment', () => {
  assert.equal(setting('ExecReload'), '/bin/kill -HUP $MAINPID');
  assert.deepEqual(settings('LoadCredential'), ['mqtt-password:/etc/calorix/mqtt-password']);
  assert.deepEqual(settings('EnvironmentFile'), []);
  assert.deepEqual(settings('Environment').filter((line) => /PASSWORD/i.test(line)), []);
});

test('the hardened unit keeps what the monitor needs: its boards, its log folder, its sockets, a JIT', () => {
  assert.equal(setting('DevicePolicy'), 'closed');
  assert.ok(settings('DeviceAllow').includes('char-usb_device rw'), 'the USB boards');
  assert.equal(setting('Group'), 'calorix', 'the udev rule\'s group');
  assert.match(fs.readFileSync(path.join(serviceDir, '99-calorix.rules'), 'utf8'), /GROUP="calorix"/);
  assert.equal(setting('LogsDirectory'), 'calorix');
  assert.equal(setting('ProtectSystem'), 'strict');
  const families = setting('RestrictAddressFamilies').split(' ');
  for (const family of ['AF_UNIX', 'AF_INET', 'AF_INET6', 'AF_NETLINK']) assert.ok(families.includes(family), family);
  assert.notEqual(setting('MemoryDenyWriteExecute'), 'yes', 'V8 writes the code it compiles');
  assert.equal(setting('PrivateNetwork'), undefined, 'it listens and reaches the broker');
});

test(`systemd-analyze rates the unit ${MAX_EXPOSURE.toFixed(1)} or better`, (t) => {
  if (!hasProgram('systemd-analyze')) {
    t.skip('systemd-analyze is not installed here');
    return;
  }
  const result = spawnSync('systemd-analyze', ['security', '--offline=yes', '--no-pager', unitFile], { encoding: 'utf8' });
  const match = /Overall exposure level for .*: (\d+(?:\.\d+)?) /.exec(result.stdout);
  assert.ok(match, `${result.stdout}${result.stderr}`);
  const exposure = Number(match[1]);
  assert.ok(exposure <= MAX_EXPOSURE, `exposure ${exposure}:\n${result.stdout.split('\n').filter((line) => line.includes('✗')).join('\n')}`);
});

test('systemd-analyze verify finds no unknown or malformed setting in the unit', (t) => {
  if (!hasProgram('systemd-analyze')) {
    t.skip('systemd-analyze is not installed here');
    return;
  }
  // Verified with a program that exists here in place of the monitor's path.
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'calorix-unit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const copy = path.join(dir, 'calorix-monitor.service');
  fs.writeFileSync(copy, unit.replace(/^ExecStart=\S+/m, 'ExecStart=/bin/true'));
  const result = spawnSync('systemd-analyze', ['verify', '--man=no', copy], { encoding: 'utf8' });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
});

test('the example config is a valid config whose log goes to the unit\'s log folder, with no demo serial', () => {
  const { config, error } = loadConfig(path.join(serviceDir, 'monitor.json'));
  assert.equal(error, undefined);
  assert.equal(path.dirname(config.settings.log), '/var/log/calorix');
  assert.ok(config.boards.size > 0);
  const demoSerials = DEMO_BOARDS.map((board) => board.serialNumber);
  for (const serial of config.boards.keys()) assert.ok(!demoSerials.includes(serial), `${serial} is a demo board's`);
});

// A mail server that takes every message and keeps it.
function smtpSink() {
  const messages = [];
  const server = net.createServer((socket) => {
    let buffer = '';
    let data = null;
    let envelope = { from: null, to: [] };
    socket.write('220 sink ESMTP\r\n');
    socket.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while (data === null && (end = buffer.indexOf('\r\n')) !== -1) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const verb = line.slice(0, 4).toUpperCase();
        if (verb === 'EHLO' || verb === 'HELO') socket.write('250-sink\r\n250 OK\r\n');
        else if (verb === 'MAIL') (envelope.from = line), socket.write('250 OK\r\n');
        else if (verb === 'RCPT') envelope.to.push(line), socket.write('250 OK\r\n');
        else if (verb === 'DATA') (data = ''), socket.write('354 go on\r\n');
        else if (verb === 'QUIT') socket.end('221 bye\r\n');
        else socket.write('250 OK\r\n');
      }
      if (data !== null) {
        data += buffer;
        buffer = '';
        const stop = data.indexOf('\r\n.\r\n');
        if (stop !== -1) {
          messages.push({ ...envelope, body: data.slice(0, stop) });
          buffer = data.slice(stop + 5);
          data = null;
          envelope = { from: null, to: [] };
          socket.write('250 queued\r\n');
        }
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, messages, port: server.address().port })));
}

test('the mail example sends the alarm through an SMTP server, with no local mail program', async (t) => {
  if (!hasProgram('curl')) {
    t.skip('curl is not installed here');
    return;
  }
  const sink = await smtpSink();
  t.after(() => sink.server.close());
  const script = path.join(serviceDir, 'mail-alarm.sh');
  const message = 'alarm raised: high, board 470023 input 0 (greenhouse-north): 35.20 °C above 35.00 °C';
  const fields = ['raised', 'high', '470023', '0', 'greenhouse-north', '35.2', '35', '2026-03-01T12:00:00.500Z'];
  const code = await new Promise((resolve, reject) => {
    const child = spawn(script, [`smtp://127.0.0.1:${sink.port}`, 'calorix@example.org', 'lab@example.org', ...fields], {
      env: { PATH: process.env.PATH, CALORIX_ALARM_MESSAGE: message },
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    child.on('error', reject);
    child.on('exit', resolve);
  });
  assert.equal(code, 0);
  assert.equal(sink.messages.length, 1);
  const [mail] = sink.messages;
  assert.match(mail.from, /<calorix@example\.org>/);
  assert.deepEqual(mail.to.map((line) => /<(.*)>/.exec(line)[1]), ['lab@example.org']);
  assert.match(mail.body, /^Subject: calorix: high alarm raised, board 470023 input 0 \(greenhouse-north\)\r$/m);
  assert.ok(mail.body.includes(`\r\n\r\n${message}`), mail.body);
});
