'use strict';
// A site: three monitors, each with boards of its own, on one real
// mosquitto and scraped by one real Prometheus that loads the shipped
// alerting rules (their `for:` shortened to seconds). One monitor killed
// with SIGKILL takes down only its own entities and its `up`; restarted,
// its state returns; a board moved between hosts ends up claimed by the
// new one after Home Assistant's birth message; the rules fire for a hot
// input, an unplugged board and a dead monitor; the values published
// follow the deadband and the heartbeat.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const mqtt = require('mqtt');
const { freePort, waitFor, startMosquitto, startPrometheus, startMonitor } = require('./servers');

const RULES = fs.readFileSync(path.join(__dirname, '..', '..', 'prometheus', 'alerts.yml'), 'utf8');
const INTERVAL_MS = 200;
const HEARTBEAT_SECONDS = 2;
const DEADBAND = 0.5;

function board(serialNumber, temperatures) {
  return {
    serialNumber,
    deviceId: 50,
    deviceName: 'Plant board',
    deviceVersion: 300,
    inputs: temperatures.map((temperature) => ({ temperature, thermocoupleType: 1 })),
    ambient: { temperature: 24 },
  };
}

// host -> its boards; 530009 starts on a and moves to b.
const HOSTS = {
  a: [board(530001, [20, 21]), board(530009, [30])],
  b: [board(530002, [40, 41, 42])],
  c: [board(530003, [50])],
};
// c sends values on change only (its config turns the heartbeat off).
const CONFIG = { 'mqtt-heartbeat': 0, boards: { 530003: { inputs: { 0: { high: 100 } } } } };

const statusOf = (host) => `calorix/monitor/plant-${host}/status`;

async function watch(url, t) {
  const client = mqtt.connect(url, { reconnectPeriod: 100 });
  t.after(() => client.end(true));
  const messages = [];
  client.on('message', (topic, payload, packet) => messages.push({ topic, payload: payload.toString(), retain: packet.retain, at: Date.now() }));
  await waitFor(() => client.connected, { what: 'the subscriber to connect' });
  await client.subscribeAsync('#');
  const latest = (topic) => messages.filter((message) => message.topic === topic).at(-1);
  const payload = (topic) => (latest(topic) || {}).payload;
  return { client, messages, latest, payload };
}

test('a plant: three monitors on one broker and one Prometheus', async (t) => {
  const broker = await startMosquitto(await freePort());
  t.after(() => broker.stop());
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-plant-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const configFile = path.join(dir, 'c.json');
  fs.writeFileSync(configFile, JSON.stringify(CONFIG));

  const ports = {};
  for (const host of Object.keys(HOSTS)) ports[host] = await freePort();
  const monitors = {};
  async function start(host, boards) {
    const args = [
      '--json',
      '--interval', String(INTERVAL_MS),
      '--mqtt', broker.url,
      '--mqtt-client-id', `plant-${host}`,
      '--mqtt-deadband', String(DEADBAND),
      '--metrics', `127.0.0.1:${ports[host]}`,
      ...(host === 'c' ? ['--config', configFile] : ['--mqtt-heartbeat', String(HEARTBEAT_SECONDS)]),
    ];
    const monitor = startMonitor(args);
    t.after(() => monitor.stop('SIGKILL'));
    monitors[host] = monitor;
    await waitFor(() => monitor.child.stderrText.includes('metrics at'), { what: `monitor ${host} to listen:\n${monitor.child.output}` });
    for (const each of boards) await monitor.control('plug', each);
    return monitor;
  }
  const watcher = await watch(broker.url, t);
  for (const [host, boards] of Object.entries(HOSTS)) await start(host, boards);

  const rules = RULES.replace(/for: \d+m/g, 'for: 2s');
  const prometheus = await startPrometheus(Object.values(ports).map((port) => `127.0.0.1:${port}`), { rules: { 'alerts.yml': rules } });
  t.after(() => prometheus.stop());
  const instanceOf = (host) => `127.0.0.1:${ports[host]}`;
  const firing = async (alertname) =>
    (await prometheus.query(`ALERTS{alertname="${alertname}",alertstate="firing"}`)).map(({ metric }) => metric);

  // Every monitor online under its own status topic; every board's values retained.
  await waitFor(
    () =>
      Object.keys(HOSTS).every((host) => watcher.payload(statusOf(host)) === 'online') &&
      watcher.payload('calorix/530002/input/2/temperature') === '42' &&
      watcher.payload('calorix/530009/input/0/temperature') === '30',
    { what: 'every monitor online and publishing' },
  );
  const configOf = (serial) => JSON.parse(watcher.payload(`homeassistant/device/calorix_${serial}/config`) || 'null');
  await waitFor(() => Object.values(HOSTS).flat().every(({ serialNumber }) => configOf(serialNumber)), { what: 'every device config' });
  for (const [host, boards] of Object.entries(HOSTS)) {
    for (const { serialNumber } of boards) {
      for (const component of Object.values(configOf(serialNumber).cmps)) {
        assert.equal(component.availability[0].topic, statusOf(host), `${serialNumber} names its own monitor`);
      }
    }
  }

  // Message counts: constant values are sent once per heartbeat; without a
  // heartbeat, a change within the deadband is not sent at all, one past it at once.
  const windowStart = Date.now();
  await new Promise((resolve) => setTimeout(resolve, 3 * HEARTBEAT_SECONDS * 1000));
  const sentIn = (topic, from) => watcher.messages.filter((m) => m.topic === topic && m.at >= from);
  const reads = (3 * HEARTBEAT_SECONDS * 1000) / INTERVAL_MS;
  const constant = sentIn('calorix/530002/input/0/temperature', windowStart).length;
  assert.ok(constant >= 2 && constant <= 4, `${constant} messages in ${reads} reads of a constant value`);
  t.diagnostic(`constant value: ${constant} messages in ${reads} reads (heartbeat ${HEARTBEAT_SECONDS} s)`);
  const onChange = 'calorix/530003/input/0/temperature';
  assert.deepEqual(sentIn(onChange, windowStart), [], 'no heartbeat: a constant value is not sent again');
  await monitors.c.control('setTemperature', 530003, 0, 50.3);
  const small = Date.now();
  await new Promise((resolve) => setTimeout(resolve, 4 * INTERVAL_MS));
  assert.deepEqual(sentIn(onChange, small), [], 'a move within the deadband is not sent');
  await monitors.c.control('setTemperature', 530003, 0, 51.25);
  await waitFor(() => watcher.payload(onChange) === '51.25', { what: 'a move past the deadband sent' });
  assert.deepEqual(sentIn(onChange, small).map((m) => m.payload), ['51.25']);

  // A hot input, and an unplugged board.
  await monitors.c.control('setTemperature', 530003, 0, 150);
  await monitors.b.control('unplug', 530002);
  await waitFor(async () => (await firing('CalorixTemperatureHigh')).some((m) => m.instance === instanceOf('c') && m.serial === '530003'), {
    what: 'CalorixTemperatureHigh firing for c',
  });
  await waitFor(async () => (await firing('CalorixBoardMissing')).some((m) => m.instance === instanceOf('b') && m.serial === '530002'), {
    what: 'CalorixBoardMissing firing for b',
  });
  await waitFor(() => watcher.payload('calorix/530002/availability') === 'offline', { what: 'the unplugged board offline' });

  // Monitor a killed: its status goes offline (its will, once the broker
  // has held it for the will delay), the others stay online.
  const killed = await monitors.a.stop('SIGKILL');
  assert.equal(killed.signal, 'SIGKILL');
  await waitFor(() => watcher.payload(statusOf('a')) === 'offline', { what: "a's last will" });
  await waitFor(async () => (await firing('CalorixMonitorDown')).some((m) => m.instance === instanceOf('a')), { what: 'CalorixMonitorDown for a' });
  const up = Object.fromEntries((await prometheus.query('up')).map(({ metric, value }) => [metric.instance, Number(value[1])]));
  assert.deepEqual(up, { [instanceOf('a')]: 0, [instanceOf('b')]: 1, [instanceOf('c')]: 1 });
  assert.equal(watcher.payload(statusOf('b')), 'online');
  assert.equal(watcher.payload(statusOf('c')), 'online');
  assert.equal((await firing('CalorixMonitorDown')).length, 1, 'only a is down');

  // While a is down, its board 530009 moves to b.
  await monitors.b.control('plug', HOSTS.a[1]);
  await waitFor(() => configOf(530009).cmps.input0.availability[0].topic === statusOf('b'), { what: "530009's config naming b" });

  // a comes back with its other board only: online again, its values back,
  // and the moved board stays b's, online.
  const before = watcher.messages.length;
  await start('a', [HOSTS.a[0]]);
  await waitFor(() => watcher.payload(statusOf('a')) === 'online', { what: 'a online again' });
  await waitFor(() => watcher.messages.slice(before).some((m) => m.topic === 'calorix/530001/input/1/temperature' && m.payload === '21'), {
    what: "a's values again",
  });
  await waitFor(async () => (await prometheus.query(`up{instance="${instanceOf('a')}"} == 1`)).length === 1, { what: "a's up back to 1" });
  // a's release of its former boards comes 2 s after it connects; b answers for its own.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  await waitFor(() => watcher.payload('calorix/530009/availability') === 'online', { what: '530009 online, on b' });
  // a did let go of it (its former list, retained by the broker, named it), and b answered.
  const movedAvailability = watcher.messages.slice(before).filter((m) => m.topic === 'calorix/530009/availability').map((m) => m.payload);
  assert.deepEqual(movedAvailability.slice(-2), ['offline', 'online'], movedAvailability.join(' '));
  assert.equal(watcher.payload(`calorix/monitor/plant-a/boards`), '[530001]');

  // Home Assistant restarts: only b sends 530009's config, naming b.
  const birth = watcher.messages.length;
  await watcher.client.publishAsync('homeassistant/status', 'online');
  await waitFor(
    () => ['a', 'b', 'c'].every((host) => watcher.messages.slice(birth).some((m) => m.topic.startsWith('homeassistant/device/') && configNames(m, host))),
    { what: 'every monitor republished its configs' },
  );
  const moved = watcher.messages.slice(birth).filter((m) => m.topic === 'homeassistant/device/calorix_530009/config');
  assert.ok(moved.length >= 1);
  for (const message of moved) assert.equal(JSON.parse(message.payload).cmps.input0.availability[0].topic, statusOf('b'));
  assert.equal(configOf(530009).cmps.input0.availability[0].topic, statusOf('b'));
  assert.equal(watcher.payload('calorix/530009/availability'), 'online');

  // A clean stop of b: every board it has goes offline with its status.
  const stopped = await monitors.b.stop('SIGTERM');
  assert.equal(stopped.code, 0, monitors.b.child.output);
  await waitFor(() => watcher.payload(statusOf('b')) === 'offline', { what: "b's status offline" });
  assert.equal(watcher.payload('calorix/530009/availability'), 'offline');
  assert.equal(watcher.payload(statusOf('c')), 'online');
  for (const host of Object.keys(monitors)) await monitors[host].stop();
});

// Whether a device config message is one naming this host's monitor.
function configNames(message, host) {
  try {
    const components = Object.values(JSON.parse(message.payload).cmps);
    return components.some((component) => component.availability[0].topic === statusOf(host));
  } catch {
    return false;
  }
}
