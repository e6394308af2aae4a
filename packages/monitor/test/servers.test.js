'use strict';
// The web page's and the metrics' servers against hostile and careless
// clients: a foreign Host (DNS rebinding), too many connections, clients
// that ask and never read, many clients asking at once; and the history a
// snapshot carries, by time and bounded.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { Registry, Gauge } = require('prom-client');
const { createLoop } = require('../lib/loop');
const { createDashboard } = require('../lib/dashboard');
const { createHistory } = require('../lib/history');
const { serveMetrics } = require('../lib/metrics');
const { hostName } = require('../lib/host-check');
const { createFakeApi, fakeBoard, waitFor } = require('./fake-api');

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');
const env = { ...process.env, CALORIX_MONITOR_NO_DEMO: '1' };

async function page(options = {}, boards = [fakeBoard(11)]) {
  const api = createFakeApi(boards);
  const loop = createLoop(api, { intervalMs: 1000 });
  const dashboard = createDashboard({ state: loop.state, ...options });
  loop.use(dashboard);
  const address = await dashboard.listen({ host: '127.0.0.1', port: 0 });
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  return { api, loop, dashboard, port: address.port, close: () => loop.stop() };
}

async function metricsServer(options) {
  const registry = new Registry();
  new Gauge({ name: 'calorix_test', help: 'x', registers: [registry] }).set(1);
  const server = await serveMetrics(registry, { host: '127.0.0.1', port: 0 }, options);
  return { registry, server, port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

function get(port, pathname, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: pathname, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// What a raw connection gets for the bytes it sends, until the server closes it.
function raw(port, text) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    let got = '';
    socket.on('data', (chunk) => (got += chunk));
    socket.on('error', () => {});
    socket.on('close', () => resolve(got));
  });
}

test('Host names: the name part of the header, for every way of writing it', async (t) => {
  const cases = [
    ['localhost:8080', 'localhost'],
    ['LOCALHOST.', 'localhost'],
    ['[::1]:9464', '::1'],
    ['[::1]', '::1'],
    ['::1', '::1'],
    ['127.0.0.1', '127.0.0.1'],
    ['attacker.example:18080', 'attacker.example'],
  ];
  for (const [header, name] of cases) {
    await t.test(`${header}: ${name}`, () => assert.equal(hostName(header), name, header));
  }
});

test('DNS rebinding: both servers answer their own names and localhost, and 421 to any other Host', async (t) => {
  const dashboard = await page();
  const metrics = await metricsServer();
  const proxied = await page({ allowedHosts: ['monitor.lab.example'] });
  const proxiedMetrics = await metricsServer({ allowedHosts: ['monitor.lab.example', '[fd00::5]'] });
  t.after(() => Promise.all([dashboard.close(), metrics.close(), proxied.close(), proxiedMetrics.close()]));
  // [Host header, answered by default, answered with the proxy's names]
  const cases = [
    ['127.0.0.1:PORT', true, true],
    ['localhost:PORT', true, true],
    ['LocalHost.:PORT', true, true],
    ['app.localhost', true, true],
    ['[::1]:PORT', true, true],
    ['127.0.0.2', true, true],
    ['attacker.example:PORT', false, false],
    ['attacker.example', false, false],
    ['127.0.0.1.attacker.example', false, false],
    ['localhost.attacker.example', false, false],
    ['monitor.lab.example', false, true],
    ['monitor.lab.example:443', false, true],
    ['other.lab.example', false, false],
  ];
  const servers = [
    ['page', dashboard, proxied, '/api/state'],
    ['metrics', metrics, proxiedMetrics, '/metrics'],
  ];
  for (const [what, plain, withProxy, pathname] of servers) {
    for (const [host, byDefault, behindProxy] of cases) {
      for (const [server, answered] of [
        [plain, byDefault],
        [withProxy, behindProxy],
      ]) {
        const header = host.replace('PORT', String(server.port));
        const name = `${what}${server === withProxy ? ' behind the proxy' : ''}, Host ${header}: ${answered ? 200 : 421}`;
        await t.test(name, async () => {
          const { status, body } = await get(server.port, pathname, { Host: header });
          assert.equal(status, answered ? 200 : 421, name);
          if (!answered) assert.doesNotMatch(body, /calorix_|Fake Sensor|serialNumber/, 'nothing of the readings');
        });
      }
    }
  }
  assert.equal((await get(proxiedMetrics.port, '/metrics', { Host: '[fd00::5]:9464' })).status, 200, 'an IPv6 name of the proxy');
  // A request without a Host (HTTP/1.0) is no browser's: answered.
  assert.match(await raw(dashboard.port, 'GET /api/state HTTP/1.0\r\n\r\n'), /^HTTP\/1\.1 200/);
  assert.match(await raw(metrics.port, 'GET /metrics HTTP/1.0\r\n\r\n'), /^HTTP\/1\.1 200/);
});

test('calorix-monitor: --metrics on all addresses warns as --http does; --allowed-hosts is checked', async (t) => {
  const free = net.createServer();
  await new Promise((resolve) => free.listen(0, '127.0.0.1', resolve));
  const { port } = free.address();
  await new Promise((resolve) => free.close(resolve));
  const child = spawn(process.execPath, [bin, '--json', '--metrics', `0.0.0.0:${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  await waitFor(() => /metrics at /.test(stderr), { what: 'the metrics served' });
  assert.match(stderr, new RegExp(`warning: serving the metrics on 0\\.0\\.0\\.0:${port} opens them to other machines`));
  // Answers under this computer's own addresses, not under a foreign name.
  assert.equal((await get(port, '/metrics', { Host: `127.0.0.1:${port}` })).status, 200);
  assert.equal((await get(port, '/metrics', { Host: `attacker.example:${port}` })).status, 421);
  child.kill('SIGTERM');

  const bad = spawnSync(process.execPath, [bin, '--http', '0', '--allowed-hosts', 'a.example,bad name'], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(bad.status, 2);
  assert.match(bad.stderr.split('\n')[0], /^calorix-monitor: option '--allowed-hosts' must be host names separated by commas, not 'a\.example,bad name'$/);
});

test('connections beyond the cap are closed as they come, on both servers; room again once one goes', async (t) => {
  const dashboard = await page({ maxConnections: 3 });
  const metrics = await metricsServer({ maxConnections: 3 });
  t.after(() => Promise.all([dashboard.close(), metrics.close()]));
  for (const [what, port, pathname] of [
    ['page', dashboard.port, '/api/state'],
    ['metrics', metrics.port, '/metrics'],
  ]) {
    await t.test(what, async () => {
      const idle = await Promise.all(
        Array.from({ length: 3 }, () => new Promise((resolve) => {
          const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
          socket.on('error', () => {});
        })),
      );
      assert.equal(await raw(port, `GET ${pathname} HTTP/1.1\r\nHost: localhost\r\n\r\n`), '', `${what}: a fourth gets nothing`);
      idle[0].destroy();
      await waitFor(async () => /^HTTP\/1\.1 200/.test(await raw(port, `GET ${pathname} HTTP/1.0\r\n\r\n`)), { what: `${what}: room again` });
      for (const socket of idle) socket.destroy();
    });
  }
});

// Readings of `count` boards of 4 inputs over an hour, one a second, with
// values that take room as JSON.
function heavyHistory(dashboard, count) {
  const boards = Array.from({ length: count }, (_, b) => ({
    serialNumber: 1000 + b,
    details: { numberOfInputs: 4, deviceName: `board ${b}` },
    readings: [0, 1, 2, 3].map((input) => ({ input, temperature: 0 })),
    ambient: { temperature: 0 },
  }));
  for (let s = 0; s < 3600; s++) {
    for (const board of boards) {
      for (const reading of board.readings) reading.temperature = 20 + Math.sin(s + reading.input + board.serialNumber) / 3;
      board.ambient.temperature = 21 + Math.cos(s) / 7;
    }
    dashboard.history.record(boards, new Date(Date.now() - (3600 - s) * 1000));
  }
}

test('a client that asks for /api/state and never reads is dropped after the send timeout, with what it held', async (t) => {
  const served = await page({ historyMinutes: 60, sendTimeoutMs: 300 });
  t.after(() => served.close());
  heavyHistory(served.dashboard, 60);
  const { body } = await get(served.port, '/api/state');
  const size = Buffer.byteLength(body);
  assert.ok(size > 12e6, `a snapshot larger than the socket buffers (${size} bytes)`);

  const socket = net.connect(served.port, '127.0.0.1');
  socket.on('error', () => {});
  socket.pause();
  socket.write('GET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n');
  // Not read for well over the timeout; then whatever is there is taken.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  let got = 0;
  socket.on('data', (chunk) => (got += chunk.length));
  socket.resume();
  await new Promise((resolve) => socket.on('close', resolve));
  assert.ok(got < size, `the response was cut: ${got} of ${size} bytes`);
});

test('one snapshot per change whatever the number of clients, the same bytes to each; one metrics text per read', async (t) => {
  const served = await page({ historyMinutes: 10 });
  let version = 0;
  const metrics = await metricsServer({ version: () => version, cacheMs: 60000 });
  t.after(() => Promise.all([served.close(), metrics.close()]));
  const built = served.dashboard.snapshotsBuilt();
  const bodies = await Promise.all(Array.from({ length: 20 }, () => get(served.port, '/api/state')));
  assert.equal(served.dashboard.snapshotsBuilt() - built, 1, 'built once for 20 clients');
  assert.equal(new Set(bodies.map(({ body }) => body)).size, 1);
  served.loop.readNow();
  await get(served.port, '/api/state');
  await get(served.port, '/api/state');
  assert.equal(served.dashboard.snapshotsBuilt() - built, 2, 'built again after a read, once');

  let renders = 0;
  const render = metrics.registry.metrics.bind(metrics.registry);
  metrics.registry.metrics = () => {
    renders++;
    return render();
  };
  const scrapes = await Promise.all(Array.from({ length: 10 }, () => get(metrics.port, '/metrics')));
  assert.ok(scrapes.every(({ status, body }) => status === 200 && body.includes('calorix_test 1')));
  assert.equal(renders, 1, '10 scrapes, one render');
  version++;
  await get(metrics.port, '/metrics');
  await get(metrics.port, '/metrics');
  assert.equal(renders, 2, 'rendered again after a read, once');
});

test('history by time: an hour at 50 ms is shown whole, older reads as lows and highs, in bounded rows', () => {
  const windowMs = 3600000;
  const history = createHistory({ windowMs, intervalMs: 50 });
  const start = 1_700_000_000_000;
  const board = { serialNumber: 5, details: { numberOfInputs: 1 }, readings: [{ input: 0, temperature: 0 }], ambient: { temperature: 20 } };
  const reads = windowMs / 50;
  for (let i = 0; i <= reads; i++) {
    // A spike once, half an hour back: it must survive the downsampling.
    board.readings[0].temperature = i === reads / 2 ? 999 : 20 + (i % 10) / 10;
    history.record([board], new Date(start + i * 50));
  }
  const series = history.series(5);
  const first = series.times[0] * 1000;
  assert.ok(first - start <= history.bucketMs, `the window's first ${history.bucketMs} ms are there (from ${first - start} ms)`);
  assert.equal(series.times.at(-1) * 1000, start + reads * 50, 'the newest read');
  assert.ok(series.times.length <= history.maxRows, `${series.times.length} rows at most ${history.maxRows}`);
  assert.equal(Math.max(...series.inputs[0]), 999, 'the spike kept');
  assert.equal(Math.min(...series.inputs[0]), 20);
  assert.ok(JSON.stringify(series).length < 200000, 'a bounded snapshot');
});
