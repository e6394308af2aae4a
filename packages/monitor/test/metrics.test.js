'use strict';
// The Prometheus collector on a stand-in API object and a real prom-client
// registry, and the HTTP endpoint that serves it.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { Registry } = require('prom-client');
const { createLoop } = require('../lib/loop');
const { createMetrics, serveMetrics, parseListenAddress } = require('../lib/metrics');
const { createFakeApi, fakeBoard } = require('./fake-api');

// The calorix_ samples of the registry as "name{labels} value" lines.
async function samples(registry) {
  const text = await registry.metrics();
  return text
    .split('\n')
    .filter((line) => line.startsWith('calorix_'))
    .sort();
}

function mounted(boards, options = { defaultMetrics: false }) {
  const api = createFakeApi(boards);
  const registry = new Registry();
  const loop = createLoop(api);
  const metrics = createMetrics(api, registry, options);
  loop.use(metrics);
  return { api, registry, loop, metrics };
}

const info = (serial, name = `Fake Sensor ${serial}`, version = 100) =>
  `calorix_device_info{serial="${serial}",device_name="${name}",device_version="${version}",library_version="fake 1.0"} 1`;

test('a read: exact values and labels; a failed read gives no sample and counts an error by input and code', async () => {
  const { api, registry, loop } = mounted([
    fakeBoard(41, { temperatures: [21.5, { err: 108 }, -3.125], ambient: { err: 106 } }),
    fakeBoard(7, { temperatures: [180], ambient: 23.5, name: 'One "quoted" input' }),
  ]);
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  loop.readNow();
  assert.deepEqual(
    await samples(registry),
    [
      'calorix_ambient_temperature_celsius{serial="7"} 23.5',
      info(41),
      'calorix_device_info{serial="7",device_name="One \\"quoted\\" input",device_version="100",library_version="fake 1.0"} 1',
      'calorix_read_errors_total{serial="41",input="1",code="108"} 2',
      'calorix_read_errors_total{serial="41",input="ambient",code="106"} 2',
      'calorix_sensor_attached{serial="41"} 1',
      'calorix_sensor_attached{serial="7"} 1',
      'calorix_temperature_celsius{serial="41",input="0"} 21.5',
      'calorix_temperature_celsius{serial="41",input="2"} -3.125',
      'calorix_temperature_celsius{serial="7",input="0"} 180',
    ].sort(),
  );

  // A value that read before and fails now leaves no stale sample.
  api.boards.get(7).temperatures[0] = { err: 101 };
  loop.readNow();
  const now = await samples(registry);
  assert.ok(!now.some((line) => line.startsWith('calorix_temperature_celsius{serial="7"')), now.join('\n'));
  assert.ok(now.includes('calorix_read_errors_total{serial="7",input="0",code="101"} 1'));
});

test('detach removes every series of the board, unless it was plugged back first; attach comes back fresh', async () => {
  const { api, registry, loop } = mounted([fakeBoard(1, { temperatures: [10, { err: 108 }] }), fakeBoard(2)]);
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const device = api.unplug(1);
  loop.detached([device]);
  assert.deepEqual(
    (await samples(registry)).filter((line) => line.includes('serial="1"')),
    [],
  );
  assert.equal((await samples(registry)).filter((line) => line.includes('serial="2"')).length, 4);

  // Plugged back and its new attach delivered before the old detach.
  api.plug(fakeBoard(1, { temperatures: [11] }));
  loop.attached([api.boards.get(1).device]);
  loop.readNow();
  loop.attached([api.boards.get(1).device]);
  loop.detached([api.boards.get(1).device]);
  const kept = (await samples(registry)).filter((line) => line.includes('serial="1"'));
  assert.deepEqual(kept.sort(), [
    'calorix_ambient_temperature_celsius{serial="1"} 22',
    info(1),
    'calorix_sensor_attached{serial="1"} 1',
    'calorix_temperature_celsius{serial="1",input="0"} 11',
  ]);
});

test('mounted late: boards already attached show as attached before the first read; other devices do not', async () => {
  const { registry } = mounted([fakeBoard(5), fakeBoard(6, { deviceId: 58 })]);
  assert.deepEqual(await samples(registry), [info(5), 'calorix_sensor_attached{serial="5"} 1']);
});

test('a board that comes back with another version has one info series', async () => {
  const { api, registry, loop } = mounted([fakeBoard(3, { version: 100 })]);
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  api.boards.get(3).device.deviceVersion = 101;
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  assert.deepEqual(
    (await samples(registry)).filter((line) => line.startsWith('calorix_device_info')),
    [info(3, undefined, 101)],
  );
});

test('a gauge of another output goes with its board; default process metrics are on unless turned off', async () => {
  const { api, registry, loop, metrics } = mounted([fakeBoard(8), fakeBoard(9)]);
  const alarm = metrics.boardGauge({ name: 'calorix_test_alarm', help: 'x', labelNames: ['serial', 'rule'] });
  alarm.set({ serial: '8', rule: 'high' }, 1);
  alarm.set({ serial: '9', rule: 'high' }, 0);
  loop.detached([api.unplug(8)]);
  assert.deepEqual(
    (await samples(registry)).filter((line) => line.startsWith('calorix_test_alarm')),
    ['calorix_test_alarm{serial="9",rule="high"} 0'],
  );
  assert.throws(() => metrics.boardGauge({ name: 'calorix_no_serial', help: 'x', labelNames: ['rule'] }), /serial/);
  assert.doesNotMatch(await registry.metrics(), /process_cpu/);

  const withDefaults = mounted([], {}).registry;
  assert.match(await withDefaults.metrics(), /^process_cpu_user_seconds_total \d/m);
});

test('createMetrics wants a registry', () => {
  assert.throws(() => createMetrics(createFakeApi(), undefined), /Registry/);
});

test('listen addresses: [host:]port', () => {
  const cases = [
    ['9464', { host: '127.0.0.1', port: 9464 }],
    ['0.0.0.0:80', { host: '0.0.0.0', port: 80 }],
    ['localhost:65535', { host: 'localhost', port: 65535 }],
    ['[::1]:9100', { host: '::1', port: 9100 }],
    ['0', null],
    ['65536', null],
    ['host:', null],
    [':9100', null],
    ['::1:9100', null],
    ['a b:1', null],
    ['a/b:80', null],
    ['9464x', null],
    ['', null],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseListenAddress(text), expected, text);
  assert.deepEqual(parseListenAddress('0', { lowestPort: 0 }), { host: '127.0.0.1', port: 0 });
});

function get(port, path, method = 'GET') {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, path, method }, (response) => {
      let body = '';
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => resolve({ status: response.statusCode, type: response.headers['content-type'], body }));
    });
    request.on('error', reject);
    request.end();
  });
}

test('the endpoint: /metrics in the text format, 404 elsewhere, 405 for other methods; a taken port rejects', async (t) => {
  const { api, registry, loop } = mounted([fakeBoard(12, { temperatures: [1.5] })]);
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const server = await serveMetrics(registry, { host: '127.0.0.1', port: 0 });
  t.after(() => server.close());
  const { port } = server.address();

  const metrics = await get(port, '/metrics?x=1');
  assert.equal(metrics.status, 200);
  assert.match(metrics.type, /^text\/plain; version=0\.0\.4/);
  assert.match(metrics.body, /^calorix_temperature_celsius\{serial="12",input="0"\} 1\.5$/m);
  for (const [path, method, status] of [
    ['/', 'GET', 404],
    ['/metrics/', 'GET', 404],
    ['/favicon.ico', 'GET', 404],
    ['/metrics', 'POST', 405],
    ['/metrics', 'HEAD', 200],
  ]) {
    assert.equal((await get(port, path, method)).status, status, `${method} ${path}`);
  }

  await assert.rejects(serveMetrics(registry, { host: '127.0.0.1', port }), { code: 'EADDRINUSE' });
});
