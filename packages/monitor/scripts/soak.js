'use strict';
// A soak of the monitor with every feed on, against real servers, under
// the faults it must live through. Not a test: a tool that prints what it
// saw, for a person to judge.
//
//   node packages/monitor/scripts/soak.js MINUTES      (scripts/soak.sh MINUTES)
//
// The monitor reads 16 simulated boards every 50 ms with NDJSON on stdout,
// --log on a small tmpfs (a folder when this user cannot mount one: then
// no full disk), --metrics, --mqtt to mosquitto from Debian, --http with an
// hour of history, and alarms from a config. In a cycle of eight minutes:
//   full disk      the log's file system filled for 90 s (more than the
//                  100 000 records held), then half freed, then all
//   hostile        clients that ask /api/state, /events and /metrics and
//                  never read; a foreign Host; a burst of connections
//   broker stop    mosquitto stopped for 60 s, then started again
//   re-plugs       boards unplugged and plugged at once, one of them with
//                  fewer inputs, and a board error with escape sequences
// and all the while a scrape a second, a poll of /api/state every 2 s, and
// the first input of every board drifting by a degree or so (every 5 s), so
// that MQTT publishes past its deadband and the configured alarms go off.
// Every 10 s: the monitor's RSS (from /proc), V8 heap and event-loop lag
// p99 (from its own metrics); a line a minute; at the end the trend, and
// the records: each one on stdout must be in the log once, or be counted
// as dropped by the monitor.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const http = require('node:http');
const { spawn, spawnSync } = require('node:child_process');
const mqtt = require('mqtt');
const servers = require('../test/integration/servers');

const minutes = Number(process.argv[2]);
if (!(minutes > 0)) {
  process.stderr.write('usage: soak.js MINUTES\n');
  process.exit(2);
}
const INTERVAL_MS = 50;
const BOARDS = 16;
const CYCLE_MS = 8 * 60000;
const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');
const simControl = path.join(__dirname, '..', 'test', 'integration', 'sim-control.js');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const startedAt = Date.now();
const elapsed = () => Date.now() - startedAt;
const stamp = () => `${(elapsed() / 60000).toFixed(1).padStart(5)} min`;
const say = (text) => process.stdout.write(`[${stamp()}] ${text}\n`);

function board(i) {
  const inputs = i % 4 === 3 ? 1 : 4;
  return {
    serialNumber: 500000 + i,
    deviceId: inputs === 1 ? 60 : 50,
    deviceName: `Soak ${inputs}-input ${i}`,
    inputs: Array.from({ length: inputs }, (_, k) => ({ temperature: 20 + i + k / 10, thermocoupleType: 1 + (k % 4) })),
    ambient: { temperature: 22 + i / 10 },
  };
}

// The log's folder: a 24 MiB tmpfs when this user may mount one.
function logFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-soak-log-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=24m', 'calorix-soak', dir], { encoding: 'utf8' });
  if (mounted.status === 0) return { dir, tmpfs: true, cleanup: () => spawnSync('umount', ['-l', dir]) && fs.rmSync(dir, { recursive: true, force: true }) };
  say(`no tmpfs (${String(mounted.stderr || mounted.error).trim()}): the log goes to a folder, and the full-disk fault is skipped`);
  return { dir, tmpfs: false, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Reads every generation of the log as it grows, by inode, so that files
// rotated away are read to their end before they are removed.
function logReader(dir, name) {
  const files = new Map(); // inode -> { offset, rest }
  // Per record key, the times seen in the last minute: a time seen twice
  // is a duplicate. (Records may be read a little out of order when a file
  // is rotated while it is read, so a time earlier than the last is not one.)
  const seenTimes = new Map(); // serial/type/input -> Map(time -> true)
  const tally = { records: 0, duplicates: 0, torn: 0 };
  let newest = 0;
  let prunedAt = 0;
  function take(line) {
    if (line === '') return;
    let record;
    try {
      record = JSON.parse(line);
    } catch {
      tally.torn++;
      return;
    }
    tally.records++;
    if (record.type === 'alarm') return;
    const key = `${record.serialNumber}/${record.type}/${record.input ?? ''}`;
    const time = Date.parse(record.time);
    if (!seenTimes.has(key)) seenTimes.set(key, new Map());
    const times = seenTimes.get(key);
    if (times.has(time)) tally.duplicates++;
    times.set(time, true);
    newest = Math.max(newest, time);
    if (newest - prunedAt > 10000) {
      prunedAt = newest;
      for (const entries of seenTimes.values()) {
        for (const seen of entries.keys()) {
          if (seen < newest - 60000) entries.delete(seen);
          else break;
        }
      }
    }
  }
  function poll() {
    let names;
    try {
      names = fs.readdirSync(dir).filter((entry) => entry === name || entry.startsWith(`${name}.`));
    } catch {
      return;
    }
    // Oldest generation first, so that records come in order.
    names.sort((a, b) => generation(b) - generation(a));
    for (const entry of names) {
      const file = path.join(dir, entry);
      let fd;
      try {
        fd = fs.openSync(file, 'r');
      } catch {
        continue;
      }
      try {
        const { ino, size } = fs.fstatSync(fd);
        const seen = files.get(ino) || { offset: 0, rest: '' };
        files.set(ino, seen);
        if (size < seen.offset) seen.offset = 0; // cut back after a failed write
        if (size === seen.offset) continue;
        const buffer = Buffer.alloc(size - seen.offset);
        fs.readSync(fd, buffer, 0, buffer.length, seen.offset);
        seen.offset = size;
        const text = seen.rest + buffer.toString('utf8');
        const lines = text.split('\n');
        seen.rest = lines.pop();
        for (const line of lines) take(line);
      } finally {
        fs.closeSync(fd);
      }
    }
  }
  function generation(entry) {
    const match = /\.(\d+)$/.exec(entry);
    return match ? Number(match[1]) : 0;
  }
  return { poll, tally };
}

function get(port, pathname, headers = {}) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: pathname, headers, agent: false, timeout: 20000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', () => resolve({ status: 0, body }));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve({ status: 0, body: '' }));
  });
}

function metric(text, name) {
  const match = new RegExp(`^${name}(?:\\{[^}]*\\})? ([^ \\n]+)`, 'm').exec(text);
  return match ? Number(match[1]) : NaN;
}

function rssOf(pid) {
  try {
    const match = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) * 1024 : NaN;
  } catch {
    return NaN;
  }
}

// Connections that ask and never read: they pin what they were sent until
// the monitor drops them.
function stalledClients(port, count, request) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
    socket.on('error', () => {});
    socket.pause();
    sockets.push(socket);
  }
  return () => sockets.forEach((socket) => socket.destroy());
}

async function main() {
  const log = logFolder();
  const logName = 'readings.ndjson';
  const brokerPort = await servers.freePort();
  let broker = await servers.startMosquitto(brokerPort);
  const metricsPort = await servers.freePort();
  const httpPort = await servers.freePort();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-soak-'));
  const config = path.join(work, 'monitor.json');
  const boards = Array.from({ length: BOARDS }, (_, i) => board(i));
  fs.writeFileSync(
    config,
    JSON.stringify({
      'on-alarm': '/bin/true',
      boards: Object.fromEntries(boards.slice(0, 4).map((b) => [b.serialNumber, { label: `rack ${b.serialNumber}`, 'missing-after': 5, inputs: { 0: { high: b.inputs[0].temperature + 0.5 } } }])),
    }),
  );
  const args = [
    '-r', simControl, bin, '--no-demo', '--json', '--interval', String(INTERVAL_MS),
    '--config', config,
    '--log', path.join(log.dir, logName), '--log-max-bytes', String(256 * 1024), '--log-keep', '60',
    '--metrics', String(metricsPort), '--mqtt', broker.url, '--http', String(httpPort), '--history', '60',
  ];
  const env = { ...process.env };
  delete env.CALORIX_MONITOR_NO_DEMO;
  const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe', 'ipc'] });
  const control = servers.controlChannel(child);
  say(`monitor ${child.pid}: ${BOARDS} boards every ${INTERVAL_MS} ms; log on ${log.tmpfs ? 'a 24 MiB tmpfs' : 'a folder'}; metrics ${metricsPort}, web ${httpPort}, mosquitto ${brokerPort}`);

  // stdout: every record, by type; the monitor's own count of what it dropped.
  const stdout = { reading: 0, ambient: 0, alarm: 0, other: 0, dropped: 0, bad: 0 };
  let rest = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      let record;
      try {
        record = JSON.parse(line);
      } catch {
        stdout.bad++;
        continue;
      }
      if (record.type in stdout) stdout[record.type]++;
      else stdout.other++;
      const dropped = record.type === 'notice' && /^(\d+) records dropped/.exec(record.message);
      if (dropped) stdout.dropped += Number(dropped[1]);
    }
  });
  // stderr: the log's counts of what it could not write.
  const stderrLines = [];
  let logDropped = 0;
  let logNotWritten = 0;
  let stderrRest = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const lines = (stderrRest + chunk).split('\n');
    stderrRest = lines.pop();
    for (const line of lines) {
      stderrLines.push(`[${stamp()}] ${line}`);
      const dropped = /writing again \(\d+ held records written, (\d+) oldest dropped/.exec(line);
      if (dropped) logDropped += Number(dropped[1]);
      const notWritten = /: (\d+) records not written(?: \(and (\d+) older ones dropped)?/.exec(line);
      if (notWritten) logNotWritten += Number(notWritten[1]) + Number(notWritten[2] || 0);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  await servers.waitFor(async () => (await get(metricsPort, '/metrics')).status === 200, { what: 'the metrics' });
  for (const b of boards) await control('plug', b);

  // MQTT: every message the monitor publishes.
  const mqttTally = { messages: 0, perMinute: [] };
  const subscriber = mqtt.connect(broker.url, { reconnectPeriod: 1000 });
  subscriber.on('connect', () => subscriber.subscribe('calorix/#'));
  subscriber.on('message', () => mqttTally.messages++);
  subscriber.on('error', () => {});

  const reader = logReader(log.dir, logName);
  const logPoll = setInterval(() => reader.poll(), 200);

  // Ordinary clients all along.
  const refused = { foreign: 0, foreignAnswered: 0, foreignClosed: 0 };
  const scrape = setInterval(() => get(metricsPort, '/metrics'), 1000);
  let drifting = false;
  const drift = setInterval(async () => {
    if (drifting) return;
    drifting = true;
    try {
      for (const [i, b] of boards.entries()) {
        const value = b.inputs[0].temperature + Math.sin(elapsed() / 30000 + i) * 1.2;
        await control('setTemperature', b.serialNumber, 0, Math.round(value * 100) / 100).catch(() => {});
      }
    } finally {
      drifting = false;
    }
  }, 5000);
  const poll = setInterval(() => get(httpPort, '/api/state'), 2000);

  // Samples.
  const samples = [];
  async function sample() {
    const { body } = await get(metricsPort, '/metrics');
    samples.push({
      t: elapsed(),
      rss: rssOf(child.pid),
      heap: metric(body, 'nodejs_heap_size_used_bytes'),
      lag: metric(body, 'nodejs_eventloop_lag_p99_seconds'),
      reads: stdout.ambient,
      log: reader.tally.records,
      mqtt: mqttTally.messages,
    });
  }
  const sampler = setInterval(sample, 10000);
  let lastMinute = null;
  const reporter = setInterval(() => {
    const s = samples.at(-1);
    if (!s) return;
    const before = lastMinute || { t: 0, reads: 0, mqtt: 0 };
    const seconds = (s.t - before.t) / 1000;
    const readsPerSecond = (s.reads - before.reads) / BOARDS / seconds;
    say(
      `RSS ${(s.rss / 1048576).toFixed(1)} MB, heap ${(s.heap / 1048576).toFixed(1)} MB, lag p99 ${(s.lag * 1000).toFixed(1)} ms, ` +
        `${readsPerSecond.toFixed(1)} reads/s a board, log ${s.log} records, MQTT ${((s.mqtt - before.mqtt) / seconds).toFixed(0)}/s`,
    );
    lastMinute = s;
  }, 60000);

  // The faults, in a cycle.
  const faults = [];
  async function fullDisk() {
    if (!log.tmpfs) return;
    say('fault: full disk for 90 s');
    const filler = path.join(log.dir, 'filler');
    const fd = fs.openSync(filler, 'w');
    const chunk = Buffer.alloc(65536, 0x2e);
    let size = 0;
    try {
      for (;;) size += fs.writeSync(fd, chunk);
    } catch {
      // Full.
    }
    fs.closeSync(fd);
    await sleep(90000);
    say('fault: half the filler freed');
    fs.truncateSync(filler, Math.floor(size / 2));
    await sleep(20000);
    fs.rmSync(filler);
    say('fault: disk freed');
  }
  async function hostile() {
    say('fault: hostile clients for 30 s');
    for (let i = 0; i < 20; i++) {
      for (const [port, p] of [[httpPort, '/api/state'], [metricsPort, '/metrics']]) {
        const { status } = await get(port, p, { Host: `attacker.example:${port}` });
        if (status === 421) refused.foreign++;
        else if (status === 0) refused.foreignClosed++;
        else refused.foreignAnswered++;
      }
    }
    const stop = [
      stalledClients(httpPort, 40, 'GET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n'),
      stalledClients(httpPort, 20, 'GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n'),
      stalledClients(metricsPort, 20, 'GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n'),
      stalledClients(httpPort, 100, ''),
    ];
    await sleep(30000);
    stop.forEach((end) => end());
  }
  async function brokerStop() {
    say('fault: broker stopped for 60 s');
    await broker.stop();
    await sleep(60000);
    broker = await servers.startMosquitto(brokerPort);
    say('fault: broker back');
  }
  async function replugs() {
    say('fault: 20 re-plugs, one with fewer inputs, and a board error with escape sequences');
    for (let i = 0; i < 20; i++) {
      const b = boards[i % BOARDS];
      await control('unplug', b.serialNumber);
      await control('plug', i === 5 ? { ...b, inputs: b.inputs.slice(0, 1) } : b);
      await sleep(500);
    }
    await control('unplug', boards[5].serialNumber);
    await control('plug', boards[5]);
    await control('raiseError', boards[0].serialNumber, 4, '\x1b]0;owned\x07');
  }
  const schedule = [
    [60000, fullDisk],
    [180000, hostile],
    [300000, brokerStop],
    [420000, replugs],
  ];
  const end = minutes * 60000;
  const timers = [];
  for (let cycle = 0; cycle * CYCLE_MS < end; cycle++) {
    for (const [at, fault] of schedule) {
      const when = cycle * CYCLE_MS + at;
      if (when + 120000 < end) timers.push(setTimeout(() => faults.push(fault().catch((error) => say(`fault failed: ${error.message}`))), when));
    }
  }
  await sample();
  await sleep(end);
  timers.forEach(clearTimeout);
  await Promise.all(faults);
  await sample();

  clearInterval(scrape);
  clearInterval(drift);
  clearInterval(poll);
  clearInterval(sampler);
  clearInterval(reporter);
  child.kill('SIGTERM');
  const { code, signal } = await exited;
  reader.poll();
  clearInterval(logPoll);
  subscriber.end(true);
  await broker.stop();
  log.cleanup();
  fs.rmSync(work, { recursive: true, force: true });

  // The trend, after two minutes of warm-up (the history filling).
  const warm = samples.filter((s) => s.t >= 120000);
  const slope = (key) => {
    if (warm.length < 2) return NaN;
    const points = warm.filter((s) => Number.isFinite(s[key]));
    if (points.length < 2) return NaN;
    const n = points.length;
    const mt = points.reduce((sum, s) => sum + s.t, 0) / n;
    const mv = points.reduce((sum, s) => sum + s[key], 0) / n;
    const num = points.reduce((sum, s) => sum + (s.t - mt) * (s[key] - mv), 0);
    const den = points.reduce((sum, s) => sum + (s.t - mt) ** 2, 0);
    return (num / den) * 3600000; // per hour
  };
  const finite = (key) => samples.map((s) => s[key]).filter(Number.isFinite);
  const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
  const lags = samples.map((s) => s.lag * 1000).filter(Number.isFinite).sort((a, b) => a - b);
  const onStdout = stdout.reading + stdout.ambient + stdout.alarm;
  const accounted = reader.tally.records + logDropped + logNotWritten;
  const lines = [
    '',
    `soak of ${minutes} min: monitor exit ${code ?? signal}`,
    `RSS: ${mb(samples[0].rss)} at start, ${warm.length ? mb(warm[0].rss) : '-'} after warm-up, ${mb(samples.at(-1).rss)} at the end, max ${mb(Math.max(...finite('rss')))}; trend after warm-up ${(slope('rss') / 1048576).toFixed(1)} MB/hour`,
    `heap used: min ${mb(Math.min(...finite('heap')))}, max ${mb(Math.max(...finite('heap')))} (${samples.length - finite('heap').length} samples missed: scrapes refused while hostile clients held the connections); trend after warm-up ${(slope('heap') / 1048576).toFixed(1)} MB/hour`,
    `event-loop lag p99 (10 s windows): median ${lags[Math.floor(lags.length / 2)].toFixed(1)} ms, worst ${lags.at(-1).toFixed(1)} ms`,
    `reads: ${(stdout.ambient / BOARDS / (end / 1000)).toFixed(2)} a second a board (at ${INTERVAL_MS} ms: ${(1000 / INTERVAL_MS).toFixed(0)} asked)`,
    `records on stdout: ${onStdout} (+${stdout.dropped} the monitor said it dropped there), unparsable ${stdout.bad}`,
    `records in the log: ${reader.tally.records}, torn ${reader.tally.torn}, duplicated ${reader.tally.duplicates}; counted as dropped by the log ${logDropped}, not written at exit ${logNotWritten}`,
    `records lost without being counted: ${onStdout + stdout.dropped - accounted} (stdout's and dropped, less the log's and its counted drops)`,
    `MQTT messages received: ${mqttTally.messages}`,
    `foreign Host: ${refused.foreign} refused with 421, ${refused.foreignAnswered} answered, ${refused.foreignClosed} closed unanswered`,
    '',
    'the monitor on stderr:',
    ...stderrLines.slice(0, 60),
    stderrLines.length > 60 ? `… ${stderrLines.length - 60} more lines` : '',
  ];
  process.stdout.write(`${lines.join('\n')}\n`);
}

main().catch((error) => {
  process.stderr.write(`soak: ${error.stack}\n`);
  process.exit(1);
});
