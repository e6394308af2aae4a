'use strict';
// A real Prometheus server scrapes the monitor every second; PromQL through
// its HTTP API shows the simulated boards' exact values and labels, the
// error counter of injected read failures from 0, and a detached board as
// not attached, its values gone.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { debian, freePort, waitFor, startPrometheus, startMonitor } = require('./servers');
const { rackAndKiln } = require('./boards');

const { rack: RACK, kiln: KILN } = rackAndKiln(410001, 410002);
const BOARDS = [RACK, KILN];

// "serial/input" -> value, over every series of an instant vector.
const bySeries = (result, key) => Object.fromEntries(result.map(({ metric, value }) => [key(metric), Number(value[1])]));

test('Prometheus scrapes the monitor: exact values and labels, read errors, a detached board', async (t) => {
  const port = await freePort();
  const monitor = startMonitor(['--json', '--interval', '200', '--metrics', `127.0.0.1:${port}`]);
  t.after(() => monitor.stop());
  await waitFor(() => monitor.child.stderrText.includes('metrics at'), { what: `the monitor to listen:\n${monitor.child.output}` });
  for (const board of BOARDS) await monitor.control('plug', board);

  const prometheus = await startPrometheus(`127.0.0.1:${port}`);
  t.after(() => prometheus.stop());
  const query = prometheus.query.bind(prometheus);

  // The first scrape takes a few seconds: poll until every input is there.
  const temperatures = await waitFor(async () => {
    const result = await query('calorix_temperature_celsius');
    return result.length === 5 && result;
  }, { what: 'the first scrape with every input' });
  assert.deepEqual(
    bySeries(temperatures, (m) => `${m.serial}/${m.input}`),
    {
      '410001/0': 21.5,
      '410001/1': -18.25,
      '410001/2': 612.125,
      '410001/3': 0,
      '410002/0': 1180.5,
    },
  );
  for (const { metric } of temperatures) {
    assert.deepEqual(Object.keys(metric).sort(), ['__name__', 'input', 'instance', 'job', 'serial']);
    assert.equal(metric.job, 'calorix');
    assert.equal(metric.instance, `127.0.0.1:${port}`);
  }

  const cases = [
    ['calorix_ambient_temperature_celsius', (m) => m.serial, { 410001: 23.75, 410002: 31 }],
    ['calorix_sensor_attached', (m) => m.serial, { 410001: 1, 410002: 1 }],
    [
      'calorix_device_info',
      (m) => [m.serial, m.device_name, m.device_version, m.library_version, m.label ?? ''].join('|'),
      {
        '410001|Rack 4-input|207|calorix-sim phidget21 1.0|': 1,
        '410002|Kiln 1-input|100|calorix-sim phidget21 1.0|': 1,
      },
    ],
    ['calorix_read_errors_total', (m) => `${m.serial}/${m.input}`, {
      '410001/0': 0,
      '410001/1': 0,
      '410001/2': 0,
      '410001/3': 0,
      '410001/ambient': 0,
      '410002/0': 0,
      '410002/ambient': 0,
    }],
    ['calorix_build_info', (m) => `${m.version}|${m.sensor_library}`, { [`${require('../../package.json').version}|simulated`]: 1 }],
    ['count(process_cpu_user_seconds_total)', () => 'count', { count: 1 }],
  ];
  for (const [promql, key, expected] of cases) {
    assert.deepEqual(bySeries(await query(promql), key), expected, promql);
  }

  // Three failed reads of the kiln's input, then good reads again.
  await monitor.control('setTemperature', KILN.serialNumber, 0, 1181.25);
  await monitor.control('fail', 'CPhidgetTemperatureSensor_getTemperature', {
    serialNumber: KILN.serialNumber,
    input: 0,
    code: 108,
    times: 3,
  });
  const errors = await waitFor(async () => {
    const result = await query('calorix_read_errors_total > 0');
    return result.length === 1 && Number(result[0].value[1]) === 3 && result;
  }, { what: 'the error counter at 3' });
  const { __name__, job, instance, ...labels } = errors[0].metric;
  assert.deepEqual(labels, { serial: '410002', input: '0' });
  // Counted from 0: increase() sees the first failures.
  const increase = await query('increase(calorix_read_errors_total{serial="410002",input="0"}[1m])');
  assert.ok(Number(increase[0].value[1]) > 0, JSON.stringify(increase));
  await waitFor(async () => {
    const result = await query('calorix_temperature_celsius{serial="410002"}');
    return result.length === 1 && Number(result[0].value[1]) === 1181.25;
  }, { what: 'the kiln read well again' });
  // Never shown as another number while failing: the last good one stays.
  const lows = await query('min_over_time(calorix_temperature_celsius{serial="410002"}[1m])');
  assert.equal(Number(lows[0].value[1]), 1180.5);

  // Unplugged: the rack's values go at the next scrape; it shows as not attached.
  await monitor.control('unplug', RACK.serialNumber);
  await waitFor(async () => (await query('calorix_temperature_celsius{serial="410001"}')).length === 0, {
    what: 'no values of the detached board',
  });
  await waitFor(async () => JSON.stringify(bySeries(await query('calorix_sensor_attached'), (m) => m.serial)) === JSON.stringify({ 410001: 0, 410002: 1 }), {
    what: 'the rack not attached',
  });
  assert.equal((await query('calorix_read_errors_total{serial="410001"}')).length, 5, 'its counters kept');
});

test('promtool check metrics accepts the monitor output', async (t) => {
  const port = await freePort();
  const monitor = startMonitor(['--json', '--interval', '200', '--metrics', String(port)]);
  t.after(() => monitor.stop());
  await waitFor(() => monitor.child.stderrText.includes('metrics at'), { what: 'the monitor to listen' });
  for (const board of BOARDS) await monitor.control('plug', board);
  await monitor.control('fail', 'CPhidgetTemperatureSensor_getAmbientTemperature', { serialNumber: RACK.serialNumber, times: 'Infinity' });
  const text = await waitFor(async () => {
    const body = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
    return /calorix_read_errors_total\{serial="410001",input="ambient"\} [1-9]/.test(body) && body.includes('calorix_temperature_celsius{serial="410002"') && body;
  }, { what: 'a read of both boards' });
  const promtool = path.join(debian(), 'usr', 'bin', 'promtool');
  const result = spawnSync(promtool, ['check', 'metrics'], { input: text, encoding: 'utf8' });
  assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
  assert.equal(`${result.stdout}${result.stderr}`.trim(), '', 'no lint findings');
});
