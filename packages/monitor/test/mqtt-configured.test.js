'use strict';
// Boards of the config in the MQTT publisher, whether or not they are
// attached: a device config for Home Assistant from the start (so that the
// missing alarm is an entity), claimed only while no other monitor has the
// board. A stand-in API object and a stand-in client that records what it is
// handed, as in mqtt.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createLoop } = require('../lib/loop');
const { createPublisher } = require('../lib/mqtt');
const { parseConfig, labelOf, ownLabelOf, alarmKindsOf } = require('../lib/config');
const { createFakeApi, fakeBoard } = require('./fake-api');
const { recordingClient } = require('./recording-client');

const STATUS = 'calorix/monitor/calorix-test/status';
const BOARDS = 'calorix/monitor/calorix-test/boards';
const CONFIG_OF = (serial) => `homeassistant/device/calorix_${serial}/config`;
const topics = (sent) => sent.map(([topic, payload]) => `${topic} ${payload}`);
const configSent = (client, serial) => client.sent.filter(([topic]) => topic === CONFIG_OF(serial)).map(([, payload]) => JSON.parse(payload));

// Board 8 is configured with a label, a missing alarm and a high limit on
// input 1; board 3 is attached and not configured.
const { config } = parseConfig({
  boards: { 8: { label: 'freezer', 'missing-after': 5, inputs: { 1: { label: 'door', high: -10 } } } },
});

function publisherOn(api, client, { releaseDelayMs = 0, configNow = () => config } = {}) {
  return createPublisher(api, client, {
    clientId: 'calorix-test',
    birthDelayMs: 0,
    releaseDelayMs,
    labelOf: (serial, input) => labelOf(configNow(), serial, input),
    ownLabelOf: (serial, input) => ownLabelOf(configNow(), serial, input),
    alarmsOf: (serial, numberOfInputs) => alarmKindsOf(configNow(), serial, numberOfInputs),
    configured: () => [...configNow().boards.keys()],
  });
}

test('a board of the config never attached: its label and alarms as a device, offline; its inputs come when it attaches', async () => {
  const api = createFakeApi([fakeBoard(3)]);
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(publisherOn(api, client));
  loop.attached(api.Manager.listDevices());
  loop.readNow();

  const [absent] = configSent(client, 8);
  assert.ok(absent, topics(client.sent).join('\n'));
  assert.deepEqual(absent.dev, { ids: ['calorix_8'], name: 'freezer', sn: '8' });
  // The inputs the config names, and the ambient every board has.
  assert.deepEqual(Object.keys(absent.cmps), ['alarm_missing', 'input1_failing', 'input1_high', 'ambient_failing']);
  assert.deepEqual(
    [absent.cmps.alarm_missing.p, absent.cmps.alarm_missing.name, absent.cmps.alarm_missing.state_topic, absent.cmps.alarm_missing.availability],
    ['binary_sensor', 'Missing alarm', 'calorix/8/alarm/missing', [{ topic: STATUS }]],
    'the missing alarm is available while the monitor runs',
  );
  assert.deepEqual(absent.cmps.input1_high.availability, [{ topic: STATUS }, { topic: 'calorix/8/availability' }]);
  assert.equal(absent.cmps.input1_high.name, 'door high alarm');
  assert.ok(topics(client.sent).includes('calorix/8/availability offline'));
  assert.ok(topics(client.sent).includes(`${BOARDS} [3,8]`), 'the monitor claims the boards it has and those of its config');
  assert.ok(!client.sent.some(([topic]) => topic.startsWith('calorix/8/input')), 'no input of a board not seen');

  // It attaches: its inputs join its config, and it is online.
  client.sent.length = 0;
  api.plug(fakeBoard(8, { temperatures: [-20, -18] }));
  loop.attached([api.Manager.listDevices().find((device) => device.serialNumber === 8)]);
  loop.readNow();
  const [present] = configSent(client, 8);
  assert.deepEqual(Object.keys(present.cmps), [
    'input0',
    'input1',
    'ambient',
    'alarm_missing',
    'input0_failing',
    'input1_failing',
    'input1_high',
    'ambient_failing',
  ]);
  assert.ok(topics(client.sent).includes('calorix/8/availability online'));

  // It leaves: still claimed, offline, and its config (with its inputs)
  // sent again when Home Assistant comes online.
  client.sent.length = 0;
  loop.detached([api.unplug(8)]);
  assert.deepEqual(topics(client.sent), ['calorix/8/availability offline']);
  client.emit('message', 'homeassistant/status', Buffer.from('online'), {});
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.deepEqual(configSent(client, 8), [present]);
  assert.ok(topics(client.sent).includes(`${BOARDS} [3,8]`));
});

test('a board of the config that another monitor has is not claimed; once the other lets it go, it is', async () => {
  const api = createFakeApi([fakeBoard(3)]);
  const client = recordingClient();
  const loop = createLoop(api);
  const publisher = publisherOn(api, client, { releaseDelayMs: 20 });
  loop.use(publisher);
  loop.attached(api.Manager.listDevices());
  // Raised here before the broker's retained availability has come; that
  // is from the monitor that has board 8.
  const missing = { serialNumber: 8, input: null, kind: 'missing', state: 'raised' };
  publisher.alarm(missing);
  client.emit('message', 'calorix/8/availability', Buffer.from('online'), { retain: true });
  await new Promise((resolve) => setTimeout(resolve, 40));
  loop.readNow();
  publisher.alarm({ ...missing, state: 'raised again' });
  const ofBoard8 = () => client.sent.filter(([topic]) => topic === CONFIG_OF(8) || topic.startsWith('calorix/8/'));
  assert.deepEqual(ofBoard8(), [], 'nothing of board 8 while another monitor has it, not even its alarms');
  client.emit('message', 'homeassistant/status', Buffer.from('online'), {});
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.deepEqual(ofBoard8(), [], 'nor on Home Assistant\'s birth');

  // The other monitor lets it go: this one claims it.
  client.emit('message', 'calorix/8/availability', Buffer.from('offline'), { retain: false });
  assert.equal(configSent(client, 8).length, 1);
  assert.deepEqual(topics(ofBoard8().filter(([topic]) => topic !== CONFIG_OF(8))), [
    'calorix/8/availability offline',
    `calorix/8/alarm/missing ${JSON.stringify({ ...missing, state: 'raised again' })}`,
  ]);
  // Its own echo changes nothing.
  const count = client.sent.length;
  client.emit('message', 'calorix/8/availability', Buffer.from('offline'), { retain: false });
  assert.equal(client.sent.length, count);

  // Taken by another again, then a clean stop: this one does not say it offline.
  client.emit('message', 'calorix/8/availability', Buffer.from('online'), { retain: false });
  client.sent.length = 0;
  await publisher.stop();
  assert.deepEqual(topics(client.sent), ['calorix/3/availability offline', `${BOARDS} []`, `${STATUS} offline`]);
});

test('a clean stop says the absent boards of the config offline too', async () => {
  const api = createFakeApi([]);
  const client = recordingClient();
  const publisher = publisherOn(api, client);
  client.sent.length = 0;
  await publisher.stop();
  assert.deepEqual(topics(client.sent), ['calorix/8/availability offline', `${BOARDS} []`, `${STATUS} offline`]);
});

test('a config read again: a board it adds is claimed, one it drops and that is not here is let go, a new label is sent', () => {
  const api = createFakeApi([]);
  const client = recordingClient();
  let running = config;
  const publisher = publisherOn(api, client, { configNow: () => running });
  running = parseConfig({ boards: { 8: { label: 'chest freezer', 'missing-after': 5 }, 12: { 'missing-after': 5 } } }).config;
  client.sent.length = 0;
  publisher.configChanged();
  assert.deepEqual(configSent(client, 8).map((sent) => sent.dev.name), ['chest freezer']);
  assert.deepEqual(configSent(client, 12).map((sent) => sent.dev.name), ['Temperature board 12']);
  assert.ok(topics(client.sent).includes(`${BOARDS} [8,12]`), topics(client.sent).join('\n'));

  running = parseConfig({ boards: { 12: { 'missing-after': 5 } } }).config;
  client.sent.length = 0;
  publisher.configChanged();
  assert.deepEqual(
    client.sent.filter(([topic]) => topic === CONFIG_OF(8)),
    [[CONFIG_OF(8), '', true]],
    'the device of a board dropped from the config is removed',
  );
  assert.ok(topics(client.sent).includes(`${BOARDS} [12]`));
});

test('a board this monitor has, said offline by another that claimed it: its config and online again', () => {
  const api = createFakeApi([fakeBoard(8)]);
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(publisherOn(api, client));
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const own = configSent(client, 8).at(-1);
  client.sent.length = 0;
  client.emit('message', 'calorix/8/availability', Buffer.from('offline'), { retain: false });
  assert.deepEqual(
    client.sent.map(([topic, payload]) => [topic, topic === CONFIG_OF(8) ? JSON.parse(payload) : payload]),
    [
      [CONFIG_OF(8), own],
      ['calorix/8/availability', 'online'],
    ],
  );
});
