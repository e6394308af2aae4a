'use strict';
// The MQTT publisher on a stand-in API object and a stand-in client that
// records what it is handed (the real broker is in the integration tests),
// and the broker URLs the monitor accepts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createLoop } = require('../lib/loop');
const { createPublisher } = require('../lib/mqtt');
const { parseBrokerUrl, brokerName, defaultClientId, defaultStatusTopic } = require('../lib/broker');
const { createFakeApi, fakeBoard } = require('./fake-api');
const { recordingClient } = require('./recording-client');

const topics = (sent) => sent.map(([topic, payload]) => `${topic} ${payload}`);
const STATUS = 'calorix/monitor/calorix-test/status';
const BOARDS = 'calorix/monitor/calorix-test/boards';
// The publisher with a fixed client id, a clock the test turns and no delays.
function publisherOn(api, client, options = {}) {
  const clock = { now: 0 };
  const publisher = createPublisher(api, client, {
    clientId: 'calorix-test',
    birthDelayMs: 0,
    releaseDelayMs: 0,
    now: () => clock.now,
    ...options,
  });
  return Object.assign(publisher, { clock });
}

test('readings, availability and status: retained, per monitor; a failed read makes its input unavailable', () => {
  const api = createFakeApi([fakeBoard(77, { temperatures: [21.25, { err: 108 }], ambient: 22.5 })]);
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(publisherOn(api, client, { discovery: false }));
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  api.boards.get(77).ambient = { err: 106 };
  loop.readNow();
  api.boards.get(77).ambient = 22.5;
  loop.readNow();
  loop.detached([api.unplug(77)]);
  assert.deepEqual(topics(client.sent), [
    `${STATUS} online`,
    `${BOARDS} []`,
    `${BOARDS} [77]`,
    'calorix/77/availability online',
    'calorix/77/input/0/temperature 21.25',
    'calorix/77/input/0/availability online',
    'calorix/77/input/1/availability offline',
    'calorix/77/ambient 22.5',
    'calorix/77/ambient/availability online',
    'calorix/77/ambient/availability offline',
    'calorix/77/ambient/availability online',
    'calorix/77/availability offline',
    `${BOARDS} []`,
  ]);
  assert.ok(client.sent.every(([, , retain]) => retain === true));
  assert.deepEqual(client.subscriptions, [BOARDS, STATUS, 'calorix/+/availability']);
});

test('deadband and heartbeat: a value is sent when it moved past the deadband or the heartbeat passed', async (t) => {
  // [deadband, heartbeat s, [[ms, value], ...], values sent]
  const cases = [
    [0.1, 60, [[0, 20], [1000, 20.05], [2000, 20.1], [3000, 20.11], [4000, 20.2], [5000, 20.31]], ['20', '20.11', '20.31']],
    [0.1, 60, [[0, 20], [59000, 20], [60000, 20], [61000, 20.05], [120000, 20.05]], ['20', '20', '20.05']],
    [0, 60, [[0, 20], [1000, 20], [2000, 20.01], [3000, 20.01]], ['20', '20.01']],
    [0.5, 0, [[0, 20], [1e9, 20], [2e9, 19.4]], ['20', '19.4']],
    [1, 60, [[0, 20], [1000, 20.9], [2000, 21], [3000, 21.05]], ['20', '21.05']],
  ];
  for (const [deadband, heartbeatSeconds, reads, sent] of cases) {
    await t.test(JSON.stringify([deadband, heartbeatSeconds, reads]), () => {
      const api = createFakeApi([fakeBoard(3, { temperatures: [20] })]);
      const client = recordingClient();
      const loop = createLoop(api);
      const publisher = publisherOn(api, client, { discovery: false, deadband, heartbeatSeconds });
      loop.use(publisher);
      loop.attached(api.Manager.listDevices());
      for (const [at, value] of reads) {
        publisher.clock.now = at;
        api.boards.get(3).temperatures[0] = value;
        loop.readNow();
      }
      const values = client.sent.filter(([topic]) => topic === 'calorix/3/input/0/temperature').map(([, payload]) => payload);
      assert.deepEqual(values, sent, JSON.stringify([deadband, heartbeatSeconds, reads]));
    });
  }
});

test('device discovery: one config per board with its components, sent again when Home Assistant comes online', () => {
  const api = createFakeApi([fakeBoard(5, { temperatures: [1, 2], name: 'Two-input', version: 201 })]);
  const client = recordingClient();
  const loop = createLoop(api);
  const origin = { name: 'calorix-monitor', sw: '9.9.9' };
  loop.use(
    publisherOn(api, client, {
      prefix: 'site/a',
      discoveryPrefix: 'ha',
      origin,
      sensorLibrary: 'vendor',
      configurationUrl: 'http://127.0.0.1:8080/',
      heartbeatSeconds: 30,
      intervalMs: 2000,
    }),
  );
  assert.deepEqual(client.subscriptions, ['site/a/monitor/calorix-test/boards', 'site/a/monitor/calorix-test/status', 'site/a/+/availability', 'ha/status']);
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const configs = client.sent.filter(([topic]) => topic.startsWith('ha/'));
  assert.deepEqual(configs.map(([topic]) => topic), ['ha/device/calorix_5/config']);
  const status = { topic: 'site/a/monitor/calorix-test/status' };
  const board = { topic: 'site/a/5/availability' };
  const sensor = (key, name, stateTopic, availability, extra = {}) => ({
    p: 'sensor',
    unique_id: `calorix_5_${key}`,
    name,
    state_topic: stateTopic,
    device_class: 'temperature',
    unit_of_measurement: '°C',
    state_class: 'measurement',
    suggested_display_precision: 2,
    expire_after: 62,
    availability: [status, board, { topic: availability }],
    availability_mode: 'all',
    ...extra,
  });
  assert.deepEqual(JSON.parse(configs[0][1]), {
    dev: {
      ids: ['calorix_5'],
      name: 'Two-input 5',
      mdl: 'Two-input (phidget21)',
      sw: '201',
      sn: '5',
      cu: 'http://127.0.0.1:8080/',
    },
    o: origin,
    cmps: {
      input0: sensor('input0', 'Input 0', 'site/a/5/input/0/temperature', 'site/a/5/input/0/availability'),
      input1: sensor('input1', 'Input 1', 'site/a/5/input/1/temperature', 'site/a/5/input/1/availability'),
      ambient: sensor('ambient', 'Ambient', 'site/a/5/ambient', 'site/a/5/ambient/availability', { entity_category: 'diagnostic' }),
    },
    qos: 0,
  });

  loop.readNow();
  assert.equal(client.sent.filter(([topic]) => topic.startsWith('ha/')).length, 1, 'the config is not repeated each read');
  client.sent.length = 0;
  client.emit('message', 'ha/status', Buffer.from('offline'), {});
  assert.deepEqual(client.sent, []);
  client.emit('message', 'ha/status', Buffer.from('online'), {});
  return new Promise((resolve) => setTimeout(resolve, 5)).then(() => {
    assert.deepEqual(client.sent.filter(([topic]) => topic.startsWith('ha/')).map(([topic]) => topic), ['ha/device/calorix_5/config']);
    assert.ok(topics(client.sent).includes('site/a/5/input/1/temperature 2'), 'and the states after it');

    // The board comes back with one input: its config has one input component.
    client.sent.length = 0;
    api.boards.get(5).temperatures = [3];
    loop.attached(api.Manager.listDevices());
    loop.readNow();
    const [again] = client.sent.filter(([topic]) => topic.startsWith('ha/'));
    assert.deepEqual(Object.keys(JSON.parse(again[1]).cmps), ['input0', 'ambient']);
  });
});

test('a board that left is no longer republished, on Home Assistant\'s birth or a reconnect', async () => {
  const api = createFakeApi([fakeBoard(1), fakeBoard(2)]);
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(publisherOn(api, client));
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  loop.detached([api.unplug(1)]);
  client.sent.length = 0;
  client.emit('message', 'homeassistant/status', Buffer.from('online'), {});
  await new Promise((resolve) => setTimeout(resolve, 5));
  client.connected = false;
  client.connect();
  const sent = topics(client.sent);
  assert.ok(sent.includes('homeassistant/device/calorix_2/config ' + JSON.stringify(JSON.parse(sent.find((line) => line.startsWith('homeassistant/device/calorix_2/')).split(' ').slice(1).join(' ')))));
  assert.deepEqual(sent.filter((line) => /\/(calorix_)?1(\/|_)/.test(line.split(' ')[0])), [], sent.join('\n'));
});

test('on connect, the boards of its former list that it has no longer go offline; its own boards stay online', () => {
  const api = createFakeApi([fakeBoard(9001)]);
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(publisherOn(api, client, { discovery: false }));
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  client.sent.length = 0;
  // The retained list of the run before, then the echo of this run's own.
  client.emit('message', BOARDS, Buffer.from('[9000,9001]'), { retain: true });
  client.emit('message', BOARDS, Buffer.from('[7]'), { retain: false });
  assert.deepEqual(topics(client.sent), ['calorix/9000/availability offline']);
});

test('a will of its own older connection, or an offline of a board it has: said online again', async (t) => {
  const api = createFakeApi([fakeBoard(4)]);
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(publisherOn(api, client, { discovery: false }));
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  client.sent.length = 0;
  const cases = [
    [STATUS, 'offline', [`${STATUS} online`]],
    [STATUS, 'online', []],
    ['calorix/4/availability', 'offline', ['calorix/4/availability online']],
    ['calorix/4/availability', 'online', []],
    ['calorix/5/availability', 'offline', []],
  ];
  for (const [topic, payload, expected] of cases) {
    await t.test(`${topic} ${payload}: ${expected.length ? 'online again' : 'nothing said'}`, () => {
      client.sent.length = 0;
      client.emit('message', topic, Buffer.from(payload), { retain: false });
      assert.deepEqual(topics(client.sent), expected, `${topic} ${payload}`);
    });
  }
});

test('while disconnected nothing reaches the client; the connect sends the latest of every topic once', () => {
  const api = createFakeApi([fakeBoard(9, { temperatures: [10] })]);
  const client = recordingClient({ connected: false });
  const loop = createLoop(api);
  loop.use(publisherOn(api, client, { discovery: false }));
  loop.attached(api.Manager.listDevices());
  for (const value of [10, 11, 12]) {
    api.boards.get(9).temperatures[0] = value;
    loop.readNow();
  }
  assert.deepEqual(client.sent, []);
  client.connect();
  assert.deepEqual(topics(client.sent).sort(), [
    `${BOARDS} [9]`,
    `${STATUS} online`,
    'calorix/9/ambient 22',
    'calorix/9/ambient/availability online',
    'calorix/9/availability online',
    'calorix/9/input/0/availability online',
    'calorix/9/input/0/temperature 12',
  ].sort());
  assert.deepEqual(client.sent.filter(([, , retain]) => retain !== true), [], 'every one of them retained');
});

test('a clean stop marks every board and the status offline and closes; without a connection it closes at once', async (t) => {
  for (const connected of [true, false]) {
    await t.test(connected ? 'connected' : 'not connected', async () => {
      const api = createFakeApi([fakeBoard(6)]);
      const client = recordingClient({ connected });
      const publisher = publisherOn(api, client);
      client.sent.length = 0;
      await publisher.stop();
      assert.deepEqual(topics(client.sent), connected ? ['calorix/6/availability offline', `${BOARDS} []`, `${STATUS} offline`] : [], String(connected));
      assert.deepEqual(client.ended, { force: !connected });
    });
  }
});

test('the default client id and status topic name the host', () => {
  assert.equal(defaultClientId('lab-3.example'), 'calorix-lab-3.example');
  assert.equal(defaultClientId('host with spaces/#'), 'calorix-host-with-spaces--');
  assert.equal(defaultStatusTopic('site', 'calorix-lab-3'), 'site/monitor/calorix-lab-3/status');
  const client = recordingClient();
  const publisher = createPublisher(createFakeApi(), client, { statusTopic: 'plant/hosts/a' });
  assert.equal(publisher.statusTopic, 'plant/hosts/a');
  assert.deepEqual(client.sent[0].slice(0, 2), ['plant/hosts/a', 'online']);
});

test('bad prefixes are refused', async (t) => {
  for (const prefix of ['', 'a/#', 'a/+/b', 'a//b', '/a', 'a/']) {
    await t.test(`prefix ${JSON.stringify(prefix)}`, () =>
      assert.throws(() => createPublisher(createFakeApi(), recordingClient(), { prefix }), /prefix/, prefix),
    );
  }
  for (const [options, code] of [
    [{ prefix: 'a/#' }, 'TOPIC_PREFIX_INVALID'],
    [{ discoveryPrefix: 'ha/+' }, 'DISCOVERY_PREFIX_INVALID'],
    [{ statusTopic: 'a//status' }, 'STATUS_TOPIC_INVALID'],
  ]) {
    await t.test(code, () => assert.throws(() => createPublisher(createFakeApi(), recordingClient(), options), { name: 'TypeError', code }, code));
  }
});

test('broker URLs: scheme, host, port, user and password', async (t) => {
  const cases = [
    ['mqtt://127.0.0.1', { protocol: 'mqtt', host: '127.0.0.1', port: 1883 }],
    ['mqtts://broker.example:8884', { protocol: 'mqtts', host: 'broker.example', port: 8884 }],
    ['mqtts://broker.example', { protocol: 'mqtts', host: 'broker.example', port: 8883 }],
    ['mqtt://[::1]:1884', { protocol: 'mqtt', host: '::1', port: 1884 }],
    ['mqtt://monitor@h', { protocol: 'mqtt', host: 'h', port: 1883, username: 'monitor' }],
    ['mqtt://us%40er:p%3Ass@h:1', { protocol: 'mqtt', host: 'h', port: 1, username: 'us@er', password: 'p:ss' }],
    ['http://h', null],
    ['ws://h:8080/mqtt', { protocol: 'ws', host: 'h', port: 8080, path: '/mqtt' }],
    ['wss://h', { protocol: 'wss', host: 'h', port: 443, path: '/' }],
    ['mqtt://h?protocolVersion=5', { protocol: 'mqtt', host: 'h', port: 1883, protocolVersion: 5 }],
    ['mqtts://h:1?protocolVersion=3', { protocol: 'mqtts', host: 'h', port: 1, protocolVersion: 3 }],
    ['mqtt://h?protocolVersion=6', null],
    ['mqtt://h?protocolVersion=5&protocolVersion=4', null],
    ['mqtt://h?clean=false', null],
    ['mqtt://h/topic', null],
    ['mqtt:h', null],
    ['mqtt://', null],
    ['mqtt://h:99999', null],
    ['127.0.0.1:1883', null],
    ['', null],
  ];
  for (const [text, expected] of cases) {
    await t.test(text || '(empty)', () => {
      const parsed = parseBrokerUrl(text);
      if (expected === null) {
        assert.equal(parsed, null, text);
        return;
      }
      assert.deepEqual(
        Object.fromEntries(Object.entries(parsed).filter(([, value]) => value !== undefined)),
        expected,
        text,
      );
    });
  }
  assert.equal(brokerName(parseBrokerUrl('mqtt://u:secret@[::1]:5')), 'mqtt://[::1]:5');
});

test('the MQTT keys of the config file: checked as their flags are', async (t) => {
  const { parseConfig } = require('../lib/config');
  const good = parseConfig({
    'mqtt-deadband': 0.5,
    'mqtt-heartbeat': 0,
    'mqtt-keepalive': 30,
    'mqtt-will-delay': 45,
    'mqtt-client-id': 'lab-3',
    'mqtt-status-topic': 'site/hosts/lab-3',
    'no-mqtt-discovery': true,
    'mqtt-ca': '/etc/ssl/site-ca.pem',
  });
  assert.deepEqual(good.config.settings, {
    mqttDeadband: 0.5,
    mqttHeartbeatSeconds: 0,
    mqttKeepaliveSeconds: 30,
    mqttWillDelaySeconds: 45,
    mqttClientId: 'lab-3',
    mqttStatusTopic: 'site/hosts/lab-3',
    mqttDiscovery: false,
    mqttCa: '/etc/ssl/site-ca.pem',
  });
  const cases = [
    [{ 'mqtt-deadband': -1 }, 'config: mqtt-deadband: expected a temperature difference in °C, 0 or more, not -1'],
    [{ 'mqtt-keepalive': 0 }, 'config: mqtt-keepalive: expected a whole number of seconds from 1 to 65535, not 0'],
    [{ 'mqtt-will-delay': 1.5 }, 'config: mqtt-will-delay: expected a whole number of seconds from 0 to 86400, not 1.5'],
    [{ 'mqtt-will-delay': '30' }, 'config: mqtt-will-delay: expected a whole number of seconds from 0 to 86400, written as a JSON number, not "30"'],
    [{ 'mqtt-client-id': 'a/b' }, 'config: mqtt-client-id: expected 1 to 64 letters, digits, ".", "_" or "-", not "a/b"'],
    [{ 'no-mqtt-discovery': 'yes' }, 'config: no-mqtt-discovery: expected true or false, not "yes"'],
  ];
  for (const [value, error] of cases) {
    await t.test(JSON.stringify(value), () => assert.equal(parseConfig(value).error, error));
  }
});

test("the device's configuration URL: a page served on every interface is at the host's name", async (t) => {
  const { reachableUrl } = require('../lib/cli');
  const host = require('node:os').hostname();
  const cases = [
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080/'],
    ['http://[::1]:8080/', 'http://[::1]:8080/'],
    ['http://0.0.0.0:8080/', `http://${host}:8080/`],
    ['http://[::]:9000/', `http://${host}:9000/`],
  ];
  for (const [url, expected] of cases) {
    await t.test(url, () => assert.equal(reachableUrl(url), expected, url));
  }
});
