'use strict';
// The MQTT publisher on a stand-in API object and a stand-in client that
// records what it is handed (the real broker is in the integration tests),
// and the broker URLs the monitor accepts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const { createLoop } = require('../lib/loop');
const { createPublisher, parseBrokerUrl, brokerName } = require('../lib/mqtt');
const { createFakeApi, fakeBoard } = require('./fake-api');

// Records publishes; connected or not as the test says.
function recordingClient({ connected = true } = {}) {
  const client = new EventEmitter();
  client.connected = connected;
  client.sent = [];
  client.subscriptions = [];
  client.publish = (topic, payload, options) => client.sent.push([topic, String(payload), options.retain]);
  client.subscribe = (topic) => client.subscriptions.push(topic);
  client.end = (force, options, done) => {
    client.ended = { force };
    done();
  };
  client.connect = () => {
    client.connected = true;
    client.emit('connect');
  };
  return client;
}

const topics = (sent) => sent.map(([topic, payload]) => `${topic} ${payload}`);

test('readings, availability and status: retained; failed reads publish nothing', () => {
  const api = createFakeApi([fakeBoard(77, { temperatures: [21.25, { err: 108 }], ambient: 22.5 })]);
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(createPublisher(api, client, { discovery: false }));
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  api.boards.get(77).ambient = { err: 106 };
  loop.readNow();
  loop.detached([api.unplug(77)]);
  assert.deepEqual(topics(client.sent), [
    'calorix/status online',
    'calorix/77/availability online',
    'calorix/77/input/0/temperature 21.25',
    'calorix/77/ambient 22.5',
    'calorix/77/input/0/temperature 21.25',
    'calorix/77/availability offline',
  ]);
  assert.ok(client.sent.every(([, , retain]) => retain === true));
  assert.deepEqual(client.subscriptions, []);
});

test('discovery: one config per input and ambient, sent again when Home Assistant comes online', () => {
  const api = createFakeApi([fakeBoard(5, { temperatures: [1, 2], name: 'Two-input', version: 201 })]);
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(createPublisher(api, client, { prefix: 'site/a', discoveryPrefix: 'ha' }));
  assert.deepEqual(client.subscriptions, ['ha/status']);
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const configs = client.sent.filter(([topic]) => topic.startsWith('ha/'));
  assert.deepEqual(
    configs.map(([topic]) => topic),
    ['ha/sensor/calorix_5_input0/config', 'ha/sensor/calorix_5_input1/config', 'ha/sensor/calorix_5_ambient/config'],
  );
  const ambient = JSON.parse(configs[2][1]);
  assert.deepEqual(ambient, {
    name: 'Ambient',
    unique_id: 'calorix_5_ambient',
    state_topic: 'site/a/5/ambient',
    device_class: 'temperature',
    unit_of_measurement: '°C',
    state_class: 'measurement',
    availability: [{ topic: 'site/a/status' }, { topic: 'site/a/5/availability' }],
    availability_mode: 'all',
    device: { identifiers: ['calorix_5'], name: 'Two-input 5', model: 'Two-input', sw_version: '201' },
  });
  assert.equal(JSON.parse(configs[1][1]).state_topic, 'site/a/5/input/1/temperature');

  loop.readNow();
  assert.equal(client.sent.filter(([topic]) => topic.startsWith('ha/')).length, 3, 'configs are not repeated each read');
  client.sent.length = 0;
  client.emit('message', 'ha/status', Buffer.from('offline'));
  assert.deepEqual(client.sent, []);
  client.emit('message', 'ha/status', Buffer.from('online'));
  assert.deepEqual(
    client.sent.filter(([topic]) => topic.startsWith('ha/')).map(([topic]) => topic),
    configs.map(([topic]) => topic),
  );
  assert.ok(topics(client.sent).includes('site/a/5/input/1/temperature 2'), 'and the states after them');

  // The board comes back with one input: the config of the other is emptied.
  client.sent.length = 0;
  api.boards.get(5).temperatures = [3];
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  assert.ok(topics(client.sent).includes('ha/sensor/calorix_5_input1/config '), topics(client.sent).join('\n'));
});

test('while disconnected nothing reaches the client; the connect sends the latest of every topic once', () => {
  const api = createFakeApi([fakeBoard(9, { temperatures: [10] })]);
  const client = recordingClient({ connected: false });
  const loop = createLoop(api);
  loop.use(createPublisher(api, client, { discovery: false }));
  loop.attached(api.Manager.listDevices());
  for (const value of [10, 11, 12]) {
    api.boards.get(9).temperatures[0] = value;
    loop.readNow();
  }
  assert.deepEqual(client.sent, []);
  client.connect();
  assert.deepEqual(topics(client.sent).sort(), [
    'calorix/9/ambient 22',
    'calorix/9/availability online',
    'calorix/9/input/0/temperature 12',
    'calorix/status online',
  ]);
});

test('a clean stop marks the status offline and closes; without a connection it closes at once', async () => {
  for (const connected of [true, false]) {
    const client = recordingClient({ connected });
    const publisher = createPublisher(createFakeApi(), client);
    client.sent.length = 0;
    await publisher.stop();
    assert.deepEqual(topics(client.sent), connected ? ['calorix/status offline'] : [], String(connected));
    assert.deepEqual(client.ended, { force: !connected });
  }
});

test('bad prefixes are refused', () => {
  for (const prefix of ['', 'a/#', 'a/+/b', 'a//b', '/a', 'a/']) {
    assert.throws(() => createPublisher(createFakeApi(), recordingClient(), { prefix }), /prefix/, prefix);
  }
});

test('broker URLs: scheme, host, port, user and password', () => {
  const cases = [
    ['mqtt://127.0.0.1', { protocol: 'mqtt', host: '127.0.0.1', port: 1883 }],
    ['mqtts://broker.example:8884', { protocol: 'mqtts', host: 'broker.example', port: 8884 }],
    ['mqtts://broker.example', { protocol: 'mqtts', host: 'broker.example', port: 8883 }],
    ['mqtt://[::1]:1884', { protocol: 'mqtt', host: '::1', port: 1884 }],
    ['mqtt://monitor@h', { protocol: 'mqtt', host: 'h', port: 1883, username: 'monitor' }],
    ['mqtt://us%40er:p%3Ass@h:1', { protocol: 'mqtt', host: 'h', port: 1, username: 'us@er', password: 'p:ss' }],
    ['http://h', null],
    ['ws://h:80', null],
    ['mqtt:h', null],
    ['mqtt://', null],
    ['mqtt://h:99999', null],
    ['127.0.0.1:1883', null],
    ['', null],
  ];
  for (const [text, expected] of cases) {
    const parsed = parseBrokerUrl(text);
    if (expected === null) {
      assert.equal(parsed, null, text);
      continue;
    }
    assert.deepEqual(
      Object.fromEntries(Object.entries(parsed).filter(([, value]) => value !== undefined)),
      expected,
      text,
    );
  }
  assert.equal(brokerName(parseBrokerUrl('mqtt://u:secret@[::1]:5')), 'mqtt://[::1]:5');
});
