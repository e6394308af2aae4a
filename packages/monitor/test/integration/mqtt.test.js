'use strict';
// A real mosquitto broker between the monitor and MQTT.js subscribers:
// retained states and Home Assistant discovery for a late subscriber,
// availability on detach, the last will on a cut connection, and a broker
// that is down at start and restarts mid-run.
const test = require('node:test');
const assert = require('node:assert/strict');
const mqtt = require('mqtt');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freePort, waitFor, startMosquitto, startMonitor } = require('./servers');
const { rackAndKiln } = require('./boards');

const { rack: RACK, kiln: KILN } = rackAndKiln(420001, 420002);

const CLIENT_ID = 'calorix-test-host';
const STATUS = `calorix/monitor/${CLIENT_ID}/status`;
const STATES = {
  [STATUS]: 'online',
  'calorix/420001/availability': 'online',
  'calorix/420001/input/0/temperature': '21.5',
  'calorix/420001/input/1/temperature': '-18.25',
  'calorix/420001/input/2/temperature': '612.125',
  'calorix/420001/input/3/temperature': '0',
  'calorix/420001/input/0/availability': 'online',
  'calorix/420001/ambient': '23.75',
  'calorix/420001/ambient/availability': 'online',
  'calorix/420002/availability': 'online',
  'calorix/420002/input/0/temperature': '1180.5',
  'calorix/420002/ambient': '31',
  [`calorix/monitor/${CLIENT_ID}/boards`]: '[420001,420002]',
};
// Device discovery topic -> [device name, model, sw, { component key: [state topic, name] }]
const CONFIGS = {
  'homeassistant/device/calorix_420001/config': [
    'Rack 4-input 420001',
    'Rack 4-input (simulated sensor library)',
    '207',
    {
      input0: ['calorix/420001/input/0/temperature', 'Input 0'],
      input1: ['calorix/420001/input/1/temperature', 'Input 1'],
      input2: ['calorix/420001/input/2/temperature', 'Input 2'],
      input3: ['calorix/420001/input/3/temperature', 'Input 3'],
      ambient: ['calorix/420001/ambient', 'Ambient'],
    },
  ],
  'homeassistant/device/calorix_420002/config': [
    'Kiln 1-input 420002',
    'Kiln 1-input (simulated sensor library)',
    '100',
    { input0: ['calorix/420002/input/0/temperature', 'Input 0'], ambient: ['calorix/420002/ambient', 'Ambient'] },
  ],
};

// A subscriber to everything that keeps every message it receives.
async function watch(url, t, options = {}) {
  const client = mqtt.connect(url, { reconnectPeriod: 100, ...options });
  t.after(() => client.end(true));
  const messages = [];
  client.on('message', (topic, payload, packet) => messages.push({ topic, payload: payload.toString(), retain: packet.retain }));
  await waitFor(() => client.connected, { what: 'the subscriber to connect' });
  await client.subscribeAsync('#');
  const latest = (topic) => messages.filter((message) => message.topic === topic).at(-1);
  return {
    client,
    messages,
    latest,
    until: (predicate, what) => waitFor(() => predicate(latest, messages), { what }),
  };
}

const shows = (topic, payload) => (latest) => latest(topic) && latest(topic).payload === payload;

async function monitorOn(broker, t, { url = broker.url, env = {} } = {}) {
  const monitor = startMonitor(['--json', '--interval', '200', '--mqtt', url, '--mqtt-client-id', CLIENT_ID], { env });
  t.after(() => monitor.stop());
  await monitor.control('plug', RACK);
  await monitor.control('plug', KILN);
  return monitor;
}

test('a late subscriber gets the retained states and discovery configs; detach makes a board unavailable', async (t) => {
  const broker = await startMosquitto(await freePort());
  t.after(() => broker.stop());
  const monitor = await monitorOn(broker, t);
  const early = await watch(broker.url, t);
  await early.until(
    (latest) => Object.keys(CONFIGS).every((topic) => latest(topic)) && Object.entries(STATES).every(([topic, payload]) => shows(topic, payload)(latest)),
    'every state and config published',
  );

  const late = await watch(broker.url, t);
  await late.until((latest) => [...Object.keys(STATES), ...Object.keys(CONFIGS)].every((topic) => latest(topic)), 'the retained messages');
  for (const [topic, payload] of Object.entries(STATES)) {
    const message = late.messages.find((candidate) => candidate.topic === topic);
    assert.equal(message.payload, payload, topic);
    assert.equal(message.retain, true, `${topic} is retained`);
  }
  for (const [topic, [deviceName, model, sw, components]] of Object.entries(CONFIGS)) {
    const message = late.messages.find((candidate) => candidate.topic === topic);
    assert.equal(message.retain, true, `${topic} is retained`);
    const config = JSON.parse(message.payload);
    const serial = topic.match(/calorix_(\d+)\//)[1];
    assert.deepEqual(config.dev, { ids: [`calorix_${serial}`], name: deviceName, mdl: model, sw, sn: serial }, topic);
    assert.equal(config.o.name, 'calorix-monitor');
    assert.deepEqual(
      Object.fromEntries(Object.entries(config.cmps).map(([key, component]) => [key, [component.state_topic, component.name]])),
      components,
      topic,
    );
    for (const component of Object.values(config.cmps)) {
      assert.deepEqual(component.availability.slice(0, 2), [{ topic: STATUS }, { topic: `calorix/${serial}/availability` }]);
      assert.equal(component.suggested_display_precision, 2);
    }
  }

  await monitor.control('unplug', RACK.serialNumber);
  await late.until(shows('calorix/420001/availability', 'offline'), 'the rack offline');
  assert.equal(late.latest('calorix/420002/availability').payload, 'online');
  const fresh = await watch(broker.url, t);
  await fresh.until(shows('calorix/420001/availability', 'offline'), 'the retained offline for a new subscriber');

  const before = late.messages.length;
  await late.client.publishAsync('homeassistant/status', 'online');
  // Home Assistant restarted: the configs of the boards attached now come again.
  const kiln = 'homeassistant/device/calorix_420002/config';
  await late.until((_, messages) => messages.slice(before).some((message) => message.topic === kiln), 'the kiln config again after homeassistant/status online');
  await late.until((_, messages) => messages.slice(before).some((message) => message.topic === 'calorix/420002/ambient'), 'and its states');
  const rack = 'homeassistant/device/calorix_420001/config';
  assert.ok(!late.messages.slice(before).some((message) => message.topic === rack), 'not the detached rack');
});

test('the status goes offline on a clean stop and, as the last will, when the connection is cut', async (t) => {
  const broker = await startMosquitto(await freePort());
  t.after(() => broker.stop());
  for (const [signal, code] of [
    ['SIGTERM', 0],
    ['SIGKILL', null],
  ]) {
    const monitor = await monitorOn(broker, t);
    const watcher = await watch(broker.url, t);
    await watcher.until(shows('calorix/420002/ambient', '31'), `${signal}: publishing`);
    await watcher.until(shows(STATUS, 'online'), `${signal}: online`);
    const exit = await monitor.stop(signal);
    assert.equal(exit.code, code, `${signal}: ${monitor.child.output}`);
    await watcher.until(shows(STATUS, 'offline'), `${signal}: the status offline`);
  }
});

test('a broker down at start and restarted mid-run: the monitor keeps reading, says so once, publishes again', async (t) => {
  const port = await freePort();
  const url = `mqtt://127.0.0.1:${port}`;
  const monitor = await monitorOn({ url }, t);
  const readings = () => monitor.child.output.split('\n').filter((line) => line.includes('"type":"reading"')).length;
  const before = readings();
  await waitFor(() => readings() > before + 10, { what: 'readings while the broker is down' });
  await waitFor(() => /not reachable/.test(monitor.child.stderrText), { what: 'the monitor to say the broker is down' });

  let broker = await startMosquitto(port);
  t.after(() => broker.stop());
  let watcher = await watch(url, t);
  await watcher.until(shows('calorix/420002/ambient', '31'), 'publishing once the broker is up');
  await waitFor(() => /connected$/m.test(monitor.child.stderrText), { what: 'the monitor to say it connected' });

  await broker.stop();
  await waitFor(() => /lost/.test(monitor.child.stderrText), { what: 'the monitor to say the broker is lost' });
  const during = readings();
  await waitFor(() => readings() > during + 10, { what: 'readings while the broker restarts' });
  await monitor.control('setTemperature', KILN.serialNumber, 0, 1190.25);
  broker = await startMosquitto(port);
  watcher = await watch(url, t);
  // The restarted broker lost every retained message: these are published anew.
  await watcher.until(shows('calorix/420002/input/0/temperature', '1190.25'), 'the new reading after the restart');
  await watcher.until(
    (latest) => shows(STATUS, 'online')(latest) && Object.keys(CONFIGS).every((topic) => latest(topic)),
    'the status and configs after the restart',
  );

  const said = monitor.child.stderrText.split('\n').filter((line) => /MQTT broker/.test(line));
  assert.deepEqual(
    said.map((line) => line.replace(/^calorix-monitor: MQTT broker \S+ /, '').replace(/ \(.*\).*/, '')),
    ['not reachable', 'connected', 'lost', 'connected again'],
    said.join('\n'),
  );
});

test('a broker with passwords: the password from the environment or the URL, never printed; a wrong one is said once', async (t) => {
  const password = 'pa:ss w@rd';
  const broker = await startMosquitto(await freePort(), { users: { monitor: password, reader: 'reader-pw' } });
  t.after(() => broker.stop());
  const base = `127.0.0.1:${broker.port}`;
  const cases = [
    ['from the environment', `mqtt://monitor@${base}`, { CALORIX_MQTT_PASSWORD: password }, true, false],
    ['in the URL', `mqtt://monitor:${encodeURIComponent(password)}@${base}`, {}, true, true],
    ['the URL wins over the environment', `mqtt://monitor:${encodeURIComponent(password)}@${base}`, { CALORIX_MQTT_PASSWORD: 'wrong' }, true, true],
    ['a wrong one', `mqtt://monitor@${base}`, { CALORIX_MQTT_PASSWORD: 'wrong' }, false, false],
  ];
  for (const [name, url, env, accepted, warned] of cases) {
    const monitor = await monitorOn(broker, t, { url, env });
    const watcher = await watch(broker.url, t, { username: 'reader', password: 'reader-pw' });
    if (accepted) {
      await watcher.until(shows('calorix/420002/ambient', '31'), `${name}: publishing`);
    } else {
      await waitFor(() => /not reachable \(.*(Bad username or password|Not authorized)/i.test(monitor.child.stderrText), {
        what: `${name}: the refusal said: ${monitor.child.stderrText}`,
      });
      const readings = () => monitor.child.output.split('\n').filter((line) => line.includes('"type":"reading"')).length;
      const before = readings();
      await waitFor(() => readings() > before + 10, { what: `${name}: readings go on` });
      assert.equal(monitor.child.stderrText.match(/MQTT broker/g).length, 1, `${name}: said once\n${monitor.child.stderrText}`);
    }
    assert.equal(/password in --mqtt can be read by other users/.test(monitor.child.stderrText), warned, `${name}: ${monitor.child.stderrText}`);
    await monitor.stop();
    for (const secret of [password, encodeURIComponent(password), 'wrong']) {
      assert.ok(!monitor.child.output.includes(secret), `${name}: the password is never printed`);
    }
    await watcher.client.publishAsync(STATUS, '', { retain: true });
  }
});

// The broker hangs (stopped by its pid) past the monitor's keepalive, so
// that the monitor gives up its connection and attempts queue in the
// broker's backlog, then resumes and handles them all at once: the
// connection given up on and every attempt closed without a DISCONNECT.
// With MQTT 5 the will waits and the attempt that connects resumes the
// session, so the status never reads offline; with 3.1.1 the broker sends
// the will of each and the monitor says online again.
const HUNG_MS = 8000;
const WILL_DELAY_SECONDS = 12;
for (const [name, query, neverOffline] of [
  ['MQTT 5: the status never reads offline', '', true],
  ['MQTT 3.1.1: the status ends online', '?protocolVersion=4', false],
]) {
  test(`a hung broker that resumes, ${name}`, async (t) => {
    const broker = await startMosquitto(await freePort());
    t.after(() => broker.stop());
    const watcher = await watch(broker.url, t, { keepalive: 600 });
    const statusMessages = () => watcher.messages.filter((message) => message.topic === STATUS);
    const monitor = startMonitor([
      '--json',
      '--interval',
      '200',
      '--mqtt',
      `${broker.url}${query}`,
      '--mqtt-client-id',
      CLIENT_ID,
      '--mqtt-keepalive',
      '1',
      '--mqtt-will-delay',
      String(WILL_DELAY_SECONDS),
    ]);
    t.after(() => monitor.stop());
    await monitor.control('plug', KILN);
    await watcher.until(shows(STATUS, 'online'), 'online');

    process.kill(broker.child.pid, 'SIGSTOP');
    let stopped = true;
    t.after(() => stopped && process.kill(broker.child.pid, 'SIGCONT'));
    await waitFor(() => /lost/.test(monitor.child.stderrText), { what: `the monitor to notice the hung broker\n${monitor.child.stderrText}` });
    await new Promise((resolve) => setTimeout(resolve, HUNG_MS));
    process.kill(broker.child.pid, 'SIGCONT');
    stopped = false;
    await waitFor(() => /connected again/.test(monitor.child.stderrText), { what: `the monitor connected again\n${monitor.child.stderrText}` });
    // A will the broker holds would be sent within its delay.
    await new Promise((resolve) => setTimeout(resolve, (WILL_DELAY_SECONDS + 3) * 1000));
    await watcher.until(shows(STATUS, 'online'), 'online at the end');

    const payloads = statusMessages().map((message) => `${message.payload}${message.retain ? '' : ' (live)'}`);
    t.diagnostic(`status messages: ${payloads.join(', ')}`);
    assert.equal(monitor.child.exitCode, null, 'the monitor still runs');
    if (neverOffline) assert.ok(!payloads.some((payload) => payload.startsWith('offline')), payloads.join(', '));
    const exit = await monitor.stop();
    assert.equal(exit.code, 0, monitor.child.output);
    await watcher.until(shows(STATUS, 'offline'), 'offline after a clean stop');
  });
}

test('with the web page on, the device config links it; --no-mqtt-discovery sends no config at all', async (t) => {
  const broker = await startMosquitto(await freePort());
  t.after(() => broker.stop());
  const watcher = await watch(broker.url, t);
  const paged = startMonitor(['--json', '--interval', '200', '--mqtt', broker.url, '--mqtt-client-id', 'paged', '--http', '0']);
  t.after(() => paged.stop());
  await paged.control('plug', KILN);
  const page = await waitFor(() => /web page on (http:\/\/\S+)/.exec(paged.child.stderrText), { what: 'the page address' });
  const topic = 'homeassistant/device/calorix_420002/config';
  await watcher.until((latest) => latest(topic), 'the kiln config');
  assert.equal(JSON.parse(watcher.latest(topic).payload).dev.cu, page[1]);
  await paged.stop();

  const quiet = startMonitor(['--json', '--interval', '200', '--mqtt', broker.url, '--mqtt-client-id', 'quiet', '--no-mqtt-discovery']);
  t.after(() => quiet.stop());
  await quiet.control('plug', RACK);
  await watcher.until(shows('calorix/420001/input/2/temperature', '612.125'), 'the rack published');
  await watcher.until(shows('calorix/monitor/quiet/status', 'online'), 'quiet online');
  assert.ok(!watcher.messages.some((message) => message.topic === 'homeassistant/device/calorix_420001/config'));
});

test('boards of the config: one never seen is a device from the start; one another monitor has stays its, until it lets it go', async (t) => {
  const broker = await startMosquitto(await freePort());
  t.after(() => broker.stop());
  const watcher = await watch(broker.url, t);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-configured-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const configFile = path.join(dir, 'monitor.json');
  fs.writeFileSync(configFile, JSON.stringify({ boards: { 420002: { label: 'kiln', 'missing-after': 1 }, 420003: { label: 'spare', 'missing-after': 1 } } }));
  const configTopic = (serial) => `homeassistant/device/calorix_${serial}/config`;
  const names = (message) => JSON.parse(message.payload).cmps.alarm_missing?.availability[0].topic ?? JSON.parse(message.payload).cmps.input0.availability[0].topic;
  const configsOf = (serial, from = 0) => watcher.messages.slice(from).filter((message) => message.topic === configTopic(serial) && message.payload);

  // The holder has the kiln; the keeper's config names it and a spare board nobody has.
  const holder = startMonitor(['--json', '--interval', '200', '--mqtt', broker.url, '--mqtt-client-id', 'holder']);
  t.after(() => holder.stop());
  await holder.control('plug', KILN);
  await watcher.until(shows('calorix/420002/availability', 'online'), 'the kiln online on the holder');
  const keeper = startMonitor(['--json', '--interval', '200', '--mqtt', broker.url, '--mqtt-client-id', 'keeper', '--config', configFile]);
  t.after(() => keeper.stop());
  await watcher.until(() => configsOf(420003).length > 0, "the spare board's config");
  const spare = JSON.parse(configsOf(420003)[0].payload);
  assert.deepEqual([spare.dev.name, Object.keys(spare.cmps), names(configsOf(420003)[0])], ['spare', ['alarm_missing', 'ambient_failing'], 'calorix/monitor/keeper/status']);
  await watcher.until(shows('calorix/420003/availability', 'offline'), 'the spare board offline');
  await watcher.until(shows('calorix/monitor/keeper/boards', '[420002,420003]'), "the keeper's claim");
  assert.deepEqual(configsOf(420002).map(names), ['calorix/monitor/holder/status'], 'the keeper leaves the kiln to the holder');
  assert.equal(watcher.latest('calorix/420002/availability').payload, 'online');
  // The keeper's missing alarm of the kiln is its own view: it does not speak for a board another has.
  await waitFor(() => /alarm raised: missing, board 420002/.test(keeper.child.stderrText), {
    what: `the keeper's missing alarms\n${keeper.child.stderrText}`,
  });
  // A message of the watcher's own through the broker, after what the keeper sent with the alarm.
  await watcher.client.publishAsync('test/marker', 'after the alarm', { qos: 1 });
  await watcher.until(shows('test/marker', 'after the alarm'), 'the marker back');
  assert.equal(watcher.latest('calorix/420002/alarm/missing'), undefined);

  // Home Assistant restarts: the kiln's config comes from the holder alone.
  const birth = watcher.messages.length;
  await watcher.client.publishAsync('homeassistant/status', 'online');
  await watcher.until(() => configsOf(420002, birth).length > 0 && configsOf(420003, birth).length > 0, 'the configs again');
  assert.deepEqual([...new Set(configsOf(420002, birth).map(names))], ['calorix/monitor/holder/status']);

  // The holder stops: the keeper claims the kiln, its missing alarm an entity of the keeper.
  await holder.stop();
  await watcher.until(() => configsOf(420002).some((message) => names(message) === 'calorix/monitor/keeper/status'), 'the kiln claimed by the keeper');
  await watcher.until(shows('calorix/420002/availability', 'offline'), 'the kiln offline');
  const claimed = JSON.parse(configsOf(420002).at(-1).payload);
  assert.equal(claimed.dev.name, 'kiln');
  assert.ok('alarm_missing' in claimed.cmps);
  await watcher.until((latest) => latest('calorix/420002/alarm/missing'), "the keeper's missing alarm of the kiln, once it claims it");
  assert.equal(JSON.parse(watcher.latest('calorix/420002/alarm/missing').payload).state, 'raised');
});
