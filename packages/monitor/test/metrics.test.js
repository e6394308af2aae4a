'use strict';
// The Prometheus collector on a stand-in API object and a real prom-client
// registry, and the HTTP endpoint that serves it.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const zlib = require('node:zlib');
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

const info = (serial, name = `Fake Sensor ${serial}`, version = 100, label = '') =>
  `calorix_device_info{serial="${serial}",device_name="${name}",device_version="${version}",library_version="fake 1.0",label="${label}"} 1`;
const T0 = new Date('2026-01-01T00:00:00Z');
const at = (seconds) => new Date(T0.getTime() + seconds * 1000);

test('a read: exact values and labels; a failed read keeps the last value and its time, counts an error and shows its code', async () => {
  const { api, registry, loop } = mounted([
    fakeBoard(41, { temperatures: [21.5, { err: 108 }, -3.125], ambient: { err: 106 } }),
    fakeBoard(7, { temperatures: [180], ambient: 23.5, name: 'One "quoted" input' }),
  ]);
  loop.attached(api.Manager.listDevices());
  const read = (time) => {
    const boards = require('../lib/loop').readBoards(api, loop.state);
    loop.emit('readings', boards, time);
  };
  read(at(0));
  read(at(1));
  const t1 = T0.getTime() / 1000 + 1;
  assert.deepEqual(
    (await samples(registry)).filter((line) => !line.startsWith('calorix_input_info')),
    [
      'calorix_ambient_temperature_celsius{serial="7"} 23.5',
      'calorix_board_errors_total{serial="41"} 0',
      'calorix_board_errors_total{serial="7"} 0',
      info(41),
      'calorix_device_info{serial="7",device_name="One \\"quoted\\" input",device_version="100",library_version="fake 1.0",label=""} 1',
      'calorix_last_read_error_code{serial="41",input="0"} 0',
      'calorix_last_read_error_code{serial="41",input="1"} 108',
      'calorix_last_read_error_code{serial="41",input="2"} 0',
      'calorix_last_read_error_code{serial="41",input="ambient"} 106',
      'calorix_last_read_error_code{serial="7",input="0"} 0',
      'calorix_last_read_error_code{serial="7",input="ambient"} 0',
      `calorix_last_read_timestamp_seconds{serial="41",input="0"} ${t1}`,
      `calorix_last_read_timestamp_seconds{serial="41",input="2"} ${t1}`,
      `calorix_last_read_timestamp_seconds{serial="7",input="0"} ${t1}`,
      `calorix_last_read_timestamp_seconds{serial="7",input="ambient"} ${t1}`,
      'calorix_read_errors_total{serial="41",input="0"} 0',
      'calorix_read_errors_total{serial="41",input="1"} 2',
      'calorix_read_errors_total{serial="41",input="2"} 0',
      'calorix_read_errors_total{serial="41",input="ambient"} 2',
      'calorix_read_errors_total{serial="7",input="0"} 0',
      'calorix_read_errors_total{serial="7",input="ambient"} 0',
      'calorix_sensor_attached{serial="41"} 1',
      'calorix_sensor_attached{serial="7"} 1',
      'calorix_temperature_celsius{serial="41",input="0"} 21.5',
      'calorix_temperature_celsius{serial="41",input="2"} -3.125',
      'calorix_temperature_celsius{serial="7",input="0"} 180',
    ].sort(),
  );

  // A value that read before and fails now keeps its last sample and time.
  api.boards.get(7).temperatures[0] = { err: 101 };
  read(at(5));
  const now = await samples(registry);
  for (const line of [
    'calorix_temperature_celsius{serial="7",input="0"} 180',
    `calorix_last_read_timestamp_seconds{serial="7",input="0"} ${t1}`,
    'calorix_read_errors_total{serial="7",input="0"} 1',
    'calorix_last_read_error_code{serial="7",input="0"} 101',
  ]) {
    assert.ok(now.includes(line), `${line}\n${now.join('\n')}`);
  }
});

test('detach: attached 0, counters and read times kept, values gone; plugged back first, it stays; fewer inputs, fewer series', async () => {
  const { api, registry, loop } = mounted([fakeBoard(1, { temperatures: [10, { err: 108 }] }), fakeBoard(2)]);
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const device = api.unplug(1);
  loop.detached([device]);
  const names = (lines) => lines.map((line) => line.replace(/ [^ ]+$/, ''));
  assert.deepEqual(
    names((await samples(registry)).filter((line) => line.includes('serial="1"'))),
    [
      'calorix_board_errors_total{serial="1"}',
      'calorix_last_read_timestamp_seconds{serial="1",input="0"}',
      'calorix_last_read_timestamp_seconds{serial="1",input="ambient"}',
      'calorix_read_errors_total{serial="1",input="0"}',
      'calorix_read_errors_total{serial="1",input="1"}',
      'calorix_read_errors_total{serial="1",input="ambient"}',
      'calorix_sensor_attached{serial="1"}',
    ],
  );
  assert.ok((await samples(registry)).includes('calorix_sensor_attached{serial="1"} 0'));
  assert.ok((await samples(registry)).includes('calorix_read_errors_total{serial="1",input="1"} 1'));
  assert.equal((await samples(registry)).filter((line) => line.includes('serial="2"')).length, 13);

  // Plugged back with one input, its new attach delivered before the old detach.
  api.plug(fakeBoard(1, { temperatures: [11] }));
  loop.attached([api.boards.get(1).device]);
  loop.readNow();
  loop.attached([api.boards.get(1).device]);
  loop.readNow();
  loop.detached([api.boards.get(1).device]);
  const kept = (await samples(registry)).filter((line) => line.includes('serial="1"'));
  assert.ok(kept.includes('calorix_sensor_attached{serial="1"} 1'), kept.join('\n'));
  assert.ok(kept.includes('calorix_temperature_celsius{serial="1",input="0"} 11'));
  assert.ok(kept.includes('calorix_read_errors_total{serial="1",input="0"} 0'), 'the counter from before the detach');
  assert.deepEqual(kept.filter((line) => line.includes('input="1"')), [], 'no series of the input it no longer has');
});

test('boards of the config show as not attached until they are; board error events are counted', async () => {
  const api = createFakeApi([fakeBoard(5)]);
  const registry = new Registry();
  const loop = createLoop(api);
  loop.use(createMetrics(api, registry, { defaultMetrics: false, boards: [5, 6] }));
  assert.deepEqual((await samples(registry)).filter((line) => line.startsWith('calorix_sensor_attached')), [
    'calorix_sensor_attached{serial="5"} 1',
    'calorix_sensor_attached{serial="6"} 0',
  ]);
  loop.attached(api.Manager.listDevices());
  loop.errored([{ serialNumber: 5, code: 9, description: 'x' }, { serialNumber: 5, code: 9, description: 'x' }]);
  assert.ok((await samples(registry)).includes('calorix_board_errors_total{serial="5"} 2'));
});

test('build info, and the labels of the config in the info series only', async () => {
  const { parseConfig, labelOf, alarmThresholdsOf } = require('../lib/config');
  const { config } = parseConfig({ boards: { 3: { label: 'oven', inputs: { 0: { label: 'top', high: 250 } } } } });
  const api = createFakeApi([fakeBoard(3, { temperatures: [20, 21] })]);
  const registry = new Registry();
  const loop = createLoop(api);
  loop.use(
    createMetrics(api, registry, {
      defaultMetrics: false,
      labelOf: (serial, input) => labelOf(config, serial, input),
      thresholdsOf: (serial, inputs) => alarmThresholdsOf(config, serial, inputs),
      build: { version: '1.2.3', addonVersion: '4.5.6', sensorLibrary: 'simulated' },
      intervalMs: 2500,
    }),
  );
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const lines = await samples(registry);
  for (const line of [
    'calorix_build_info{version="1.2.3",addon_version="4.5.6",sensor_library="simulated"} 1',
    info(3, undefined, 100, 'oven'),
    'calorix_input_info{serial="3",input="0",label="top"} 1',
    'calorix_input_info{serial="3",input="1",label="oven input 1"} 1',
    'calorix_input_info{serial="3",input="ambient",label="oven ambient"} 1',
    'calorix_alarm_threshold_celsius{serial="3",input="0",kind="high"} 250',
    'calorix_temperature_celsius{serial="3",input="0"} 20',
  ]) {
    assert.ok(lines.includes(line), `${line}\n${lines.join('\n')}`);
  }
  assert.match(await registry.metrics(), /# HELP calorix_temperature_celsius .*read every 2500 ms \(--interval\)/);
});

test('mounted late: boards already attached show as attached before the first read; other devices do not', async () => {
  const { registry } = mounted([fakeBoard(5), fakeBoard(6, { deviceId: 58 })]);
  assert.deepEqual(await samples(registry), ['calorix_board_errors_total{serial="5"} 0', info(5), 'calorix_sensor_attached{serial="5"} 1']);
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
  assert.throws(() => metrics.boardGauge({ name: 'calorix_no_serial_2', help: 'x', labelNames: ['rule'] }), {
    name: 'TypeError',
    code: 'GAUGE_SERIAL_LABEL_MISSING',
  });
  assert.doesNotMatch(await registry.metrics(), /process_cpu/);

  const withDefaults = mounted([], {}).registry;
  assert.match(await withDefaults.metrics(), /^process_cpu_user_seconds_total \d/m);
});

test('createMetrics wants a registry', () => {
  assert.throws(() => createMetrics(createFakeApi(), undefined), /Registry/);
  assert.throws(() => createMetrics(createFakeApi(), undefined), { name: 'TypeError', code: 'METRICS_REGISTRY_MISSING' });
});

test('listen addresses: [host:]port', async (t) => {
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
  for (const [text, expected] of cases) {
    const what = `${JSON.stringify(text)}: ${expected ? `${expected.host} port ${expected.port}` : 'refused'}`;
    await t.test(what, () => assert.deepEqual(parseListenAddress(text), expected, text));
  }
  assert.deepEqual(parseListenAddress('0', { lowestPort: 0 }), { host: '127.0.0.1', port: 0 });
});

function get(port, path, method = 'GET', headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, path, method, headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const raw = Buffer.concat(chunks);
        const encoding = response.headers['content-encoding'];
        const body = (encoding === 'gzip' ? zlib.gunzipSync(raw) : raw).toString();
        resolve({ status: response.statusCode, type: response.headers['content-type'], encoding, body });
      });
    });
    request.on('error', reject);
    request.end();
  });
}

test('the endpoint: /metrics, gzip and OpenMetrics when asked, a page at / linking it, 404 elsewhere, 405 for other methods', async (t) => {
  const { api, registry, loop } = mounted([fakeBoard(12, { temperatures: [1.5, { err: 108 }] })]);
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const server = await serveMetrics(registry, { host: '127.0.0.1', port: 0 });
  t.after(() => server.close());
  const { port } = server.address();

  const metrics = await get(port, '/metrics?x=1');
  assert.equal(metrics.status, 200);
  assert.equal(metrics.encoding, undefined);
  assert.match(metrics.type, /^text\/plain; version=0\.0\.4/);
  assert.match(metrics.body, /^calorix_temperature_celsius\{serial="12",input="0"\} 1\.5$/m);

  const gzipped = await get(port, '/metrics', 'GET', { 'Accept-Encoding': 'br, gzip;q=0.8' });
  assert.equal(gzipped.encoding, 'gzip');
  assert.equal(gzipped.body, metrics.body);
  assert.equal((await get(port, '/metrics', 'GET', { 'Accept-Encoding': 'gzip;q=0' })).encoding, undefined);

  // Both at once, and the text format after: counter names as they were.
  const accept = { Accept: 'application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5' };
  const [open, text] = await Promise.all([get(port, '/metrics', 'GET', accept), get(port, '/metrics')]);
  assert.match(open.type, /^application\/openmetrics-text; version=1\.0\.0/);
  assert.match(open.body, /^# TYPE calorix_read_errors counter$/m);
  assert.match(open.body, /^calorix_read_errors_total\{serial="12",input="1"\} 1$/m);
  assert.match(open.body, /# EOF\n$/);
  for (const body of [text.body, (await get(port, '/metrics')).body]) {
    assert.match(body, /^# TYPE calorix_read_errors_total counter$/m);
    assert.match(body, /^calorix_read_errors_total\{serial="12",input="1"\} 1$/m);
  }

  const page = await get(port, '/');
  assert.equal(page.status, 200);
  assert.match(page.type, /^text\/html/);
  assert.match(page.body, /<a href="metrics">/);
  for (const [path, method, status] of [
    ['/metrics/', 'GET', 404],
    ['/favicon.ico', 'GET', 404],
    ['/metrics', 'POST', 405],
    ['/', 'DELETE', 405],
    ['/metrics', 'HEAD', 200],
  ]) {
    await t.test(`${method} ${path}: ${status}`, async () => assert.equal((await get(port, path, method)).status, status, `${method} ${path}`));
  }

  await assert.rejects(serveMetrics(registry, { host: '127.0.0.1', port }), { code: 'EADDRINUSE' });
});
