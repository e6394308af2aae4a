'use strict';
// Alarms of a config through every output at once, with a real mosquitto
// broker: a temperature driven across a threshold and back, a board
// unplugged and a sensor failing, seen as retained MQTT messages (by a late
// subscriber too), as the calorix_alarm gauge, as CSV log records and as
// lines on stderr; the labels in the Home Assistant names and the series.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const mqtt = require('mqtt');
const { freePort, waitFor, startMosquitto, startMonitor } = require('./servers');

const FREEZER = {
  serialNumber: 430001,
  deviceId: 50,
  inputs: [{ temperature: -20 }, { temperature: -21 }],
  ambient: { temperature: 22 },
};

const CONFIG = {
  interval: 100,
  boards: {
    430001: {
      label: 'freezer',
      'missing-after': 1,
      inputs: { 0: { label: 'freezer-top', high: -15, hysteresis: 1 }, 1: { 'failing-after': 1 } },
    },
  },
};

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (response) => {
      let body = '';
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

async function subscriber(url, t) {
  const client = mqtt.connect(url, { reconnectPeriod: 100 });
  t.after(() => client.end(true));
  const messages = [];
  client.on('message', (topic, payload, packet) => messages.push({ topic, payload: payload.toString(), retain: packet.retain }));
  await waitFor(() => client.connected, { what: 'the subscriber to connect' });
  await client.subscribeAsync('#');
  return {
    latest: (topic) => messages.filter((message) => message.topic === topic).at(-1),
    state: (topic) => {
      const message = messages.filter((candidate) => candidate.topic === topic).at(-1);
      return message && JSON.parse(message.payload).state;
    },
  };
}

test('an alarm reaches stderr, the log, the metrics and the broker, raised and cleared; labels name the series and entities', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-alarms-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const configFile = path.join(dir, 'monitor.json');
  const logFile = path.join(dir, 'readings.csv');
  fs.writeFileSync(configFile, JSON.stringify(CONFIG));
  const broker = await startMosquitto(await freePort());
  t.after(() => broker.stop());
  const metricsPort = await freePort();
  const monitor = startMonitor(['--config', configFile, '--mqtt', broker.url, '--metrics', String(metricsPort), '--log', logFile]);
  t.after(() => monitor.stop());
  await waitFor(() => monitor.child.stderrText.includes('metrics at'), { what: `the monitor to listen:\n${monitor.child.output}` });
  const metrics = () => get(`http://127.0.0.1:${metricsPort}/metrics`);
  const watcher = await subscriber(broker.url, t);
  const high = 'calorix/430001/input/0/alarm/high';
  const missing = 'calorix/430001/alarm/missing';
  const failing = 'calorix/430001/input/1/alarm/failing';

  // Never plugged: missing once the second has passed, an entity of its
  // device already, which is offline.
  await waitFor(() => watcher.state(missing) === 'raised', { what: 'the missing alarm' });
  const configTopic = 'homeassistant/device/calorix_430001/config';
  await waitFor(() => watcher.latest(configTopic) && watcher.latest('calorix/430001/availability'), { what: 'the config of the board not seen yet' });
  const absent = JSON.parse(watcher.latest(configTopic).payload);
  assert.deepEqual([absent.dev.name, absent.cmps.alarm_missing.state_topic], ['freezer', missing]);
  assert.ok(!('input0' in absent.cmps), 'no input before the board is seen');
  assert.equal(watcher.latest('calorix/430001/availability').payload, 'offline');
  await monitor.control('plug', FREEZER);
  await waitFor(() => watcher.state(missing) === 'cleared', { what: 'the missing alarm cleared' });

  await monitor.control('setTemperature', FREEZER.serialNumber, 0, -14.5);
  await waitFor(() => watcher.state(high) === 'raised', { what: 'the high alarm' });
  const raised = JSON.parse(watcher.latest(high).payload);
  assert.deepEqual(
    [raised.kind, raised.serialNumber, raised.input, raised.label, raised.value, raised.threshold],
    ['high', 430001, 0, 'freezer-top', -14.5, -15],
  );
  assert.match(await metrics(), /^calorix_alarm\{serial="430001",input="0",kind="high"\} 1$/m);
  assert.match(await metrics(), /^calorix_temperature_celsius\{serial="430001",input="1"\} -21$/m);
  assert.match(await metrics(), /^calorix_input_info\{serial="430001",input="1",label="freezer input 1"\} 1$/m);

  // Back below the threshold by more than the hysteresis: cleared.
  await monitor.control('setTemperature', FREEZER.serialNumber, 0, -16.5);
  await waitFor(() => watcher.state(high) === 'cleared', { what: 'the high alarm cleared' });
  assert.match(await metrics(), /^calorix_alarm\{serial="430001",input="0",kind="high"\} 0$/m);

  await monitor.control('fail', 'CPhidgetTemperatureSensor_getTemperature', { serialNumber: 430001, input: 1, times: 'Infinity' });
  await waitFor(() => watcher.state(failing) === 'raised', { what: 'the failing alarm' });
  await monitor.control('clearFailures');
  await waitFor(() => watcher.state(failing) === 'cleared', { what: 'the failing alarm cleared' });

  // A subscriber that comes later gets every alarm's last state, retained.
  const late = await subscriber(broker.url, t);
  await waitFor(() => [high, missing, failing].every((topic) => late.latest(topic)), { what: 'the retained alarms' });
  for (const topic of [high, missing, failing]) {
    assert.equal(late.latest(topic).retain, true, topic);
    assert.equal(late.state(topic), 'cleared', topic);
  }
  const device = JSON.parse(late.latest('homeassistant/device/calorix_430001/config').payload);
  assert.deepEqual([device.cmps.input0.name, device.dev.name], ['freezer-top', 'freezer']);
  assert.deepEqual([device.cmps.input0_high.p, device.cmps.input0_high.state_topic], ['binary_sensor', high]);

  await monitor.stop();
  const stderr = monitor.child.stderrText;
  const alarmLines = stderr.split('\n').filter((line) => line.startsWith('calorix-monitor: alarm '));
  assert.deepEqual(
    alarmLines.map((line) => line.replace(/^calorix-monitor: alarm (\w+): (\w+),.*$/, '$1 $2')),
    ['raised missing', 'cleared missing', 'raised high', 'cleared high', 'raised failing', 'cleared failing'],
    stderr,
  );
  const alarmRows = fs
    .readFileSync(logFile, 'utf8')
    .split('\n')
    .filter((line) => /,(raised|cleared) \w+$/.test(line))
    .map((line) => line.split(','));
  assert.deepEqual(
    alarmRows.map((row) => [row[1], row[2], row[3], row[6]]),
    [
      ['430001', 'freezer', '', 'raised missing'],
      ['430001', 'freezer', '', 'cleared missing'],
      ['430001', 'freezer-top', '0', 'raised high'],
      ['430001', 'freezer-top', '0', 'cleared high'],
      ['430001', 'freezer input 1', '1', 'raised failing'],
      ['430001', 'freezer input 1', '1', 'cleared failing'],
    ],
  );
});
