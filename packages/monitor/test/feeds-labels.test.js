'use strict';
// Labels and alarms of the config in the feeds: the Prometheus series and
// the alarm gauge, the retained alarm messages and the Home Assistant names.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Registry } = require('prom-client');
const { createLoop } = require('../lib/loop');
const { createMetrics } = require('../lib/metrics');
const { createPublisher } = require('../lib/mqtt');
const { parseConfig, labelOf, ownLabelOf, alarmKindsOf } = require('../lib/config');
const { alarmsOutput } = require('../lib/alarms');
const { createFakeApi, fakeBoard } = require('./fake-api');
const { recordingClient } = require('./recording-client');

const { config } = parseConfig({
  boards: {
    41: { label: 'kiln', inputs: { 0: { label: 'kiln-top', high: 30 }, ambient: { low: 10 } } },
    99: { 'missing-after': 0 },
  },
});
const labels = (serial, input) => labelOf(config, serial, input);

function mounted() {
  const api = createFakeApi([fakeBoard(41, { temperatures: [35, 20], ambient: 22 }), fakeBoard(7)]);
  const registry = new Registry();
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(createMetrics(api, registry, { defaultMetrics: false, labelOf: labels }));
  const publisher = createPublisher(api, client, {
    labelOf: labels,
    ownLabelOf: (serial, input) => ownLabelOf(config, serial, input),
    alarmsOf: (serial, inputs) => alarmKindsOf(config, serial, inputs),
  });
  loop.use(publisher);
  loop.use(alarmsOutput(loop, config));
  loop.attached(api.Manager.listDevices());
  return { api, registry, client, loop, publisher };
}

async function samples(registry, prefix) {
  return (await registry.metrics())
    .split('\n')
    .filter((line) => line.startsWith(prefix))
    .sort();
}

test('metrics: the config\'s labels in the info series, not the values; the alarm gauge is 1 while raised, 0 once cleared, kept on detach', async () => {
  const { api, registry, loop } = mounted();
  loop.readNow();
  assert.deepEqual(await samples(registry, 'calorix_temperature_celsius'), [
    'calorix_temperature_celsius{serial="41",input="0"} 35',
    'calorix_temperature_celsius{serial="41",input="1"} 20',
    'calorix_temperature_celsius{serial="7",input="0"} 20',
  ]);
  assert.deepEqual(await samples(registry, 'calorix_ambient'), [
    'calorix_ambient_temperature_celsius{serial="41"} 22',
    'calorix_ambient_temperature_celsius{serial="7"} 22',
  ]);
  assert.deepEqual(await samples(registry, 'calorix_input_info{serial="41"'), [
    'calorix_input_info{serial="41",input="0",label="kiln-top"} 1',
    'calorix_input_info{serial="41",input="1",label="kiln input 1"} 1',
    'calorix_input_info{serial="41",input="ambient",label="kiln ambient"} 1',
  ]);
  assert.match((await samples(registry, 'calorix_device_info{serial="41"'))[0], /label="kiln"\} 1$/);
  const alarm = 'calorix_alarm{serial="41",input="0",kind="high"}';
  assert.deepEqual(await samples(registry, 'calorix_alarm'), [`${alarm} 1`]);

  api.boards.get(41).temperatures[0] = 29;
  api.boards.get(41).ambient = 9.5;
  loop.readNow();
  assert.deepEqual(await samples(registry, 'calorix_alarm'), [
    `${alarm} 0`,
    'calorix_alarm{serial="41",input="ambient",kind="low"} 1',
  ]);
  loop.detached([api.unplug(41)]);
  assert.equal((await samples(registry, 'calorix_alarm')).length, 2, 'alarms outlive the board');
  assert.deepEqual(await samples(registry, 'calorix_temperature_celsius{serial="41"'), []);
});

test('MQTT: each raise and clear is a retained JSON record under its board, input or ambient', async (t) => {
  const { api, client, loop, publisher } = mounted();
  loop.readNow();
  api.boards.get(41).temperatures[0] = 20;
  loop.readNow();
  const alarms = client.sent.filter(([topic]) => topic.includes('/alarm/'));
  assert.deepEqual(
    alarms.map(([topic, payload, retain]) => [topic, JSON.parse(payload).state, JSON.parse(payload).value, retain]),
    [
      ['calorix/41/input/0/alarm/high', 'raised', 35, true],
      ['calorix/41/input/0/alarm/high', 'cleared', 20, true],
    ],
  );
  assert.equal(JSON.parse(alarms[0][1]).label, 'kiln-top');

  // [record, topic]
  const cases = [
    [{ serialNumber: 99, input: null, kind: 'missing' }, 'calorix/99/alarm/missing'],
    [{ serialNumber: 41, input: 'ambient', kind: 'low' }, 'calorix/41/ambient/alarm/low'],
    [{ serialNumber: 41, input: 3, kind: 'failing' }, 'calorix/41/input/3/alarm/failing'],
  ];
  for (const [record, topic] of cases) {
    await t.test(`${record.kind} of board ${record.serialNumber}, input ${record.input}`, () => {
      publisher.alarm({ ...record, state: 'raised' });
      assert.deepEqual(client.sent.at(-1).slice(0, 1), [topic]);
    });
  }
});

test('Home Assistant: entities named by their own labels after their device, alarms of the config as binary sensors', () => {
  const { client, loop } = mounted();
  loop.readNow();
  const devices = Object.fromEntries(
    client.sent
      .filter(([topic]) => topic.startsWith('homeassistant/device/'))
      .map(([topic, payload]) => [topic.split('/')[2], JSON.parse(payload)]),
  );
  const names = Object.fromEntries(
    Object.entries(devices).map(([id, config]) => [
      id,
      [config.dev.name, Object.fromEntries(Object.entries(config.cmps).map(([key, component]) => [key, `${component.p}: ${component.name}`]))],
    ]),
  );
  assert.deepEqual(names, {
    calorix_41: [
      'kiln',
      {
        input0: 'sensor: kiln-top',
        input1: 'sensor: Input 1',
        ambient: 'sensor: Ambient',
        alarm_missing: 'binary_sensor: Missing alarm',
        input0_failing: 'binary_sensor: kiln-top failing alarm',
        input0_high: 'binary_sensor: kiln-top high alarm',
        input1_failing: 'binary_sensor: Input 1 failing alarm',
        ambient_failing: 'binary_sensor: Ambient failing alarm',
        ambient_low: 'binary_sensor: Ambient low alarm',
      },
    ],
    calorix_7: ['Fake Sensor 7 7', { input0: 'sensor: Input 0', ambient: 'sensor: Ambient' }],
  });
  const high = devices.calorix_41.cmps.input0_high;
  assert.deepEqual(
    [high.state_topic, high.value_template, high.payload_on, high.payload_off, high.device_class],
    ['calorix/41/input/0/alarm/high', '{{ value_json.state }}', 'raised', 'cleared', 'heat'],
  );
  assert.equal(devices.calorix_41.cmps.ambient_low.device_class, 'cold');
  // A missing board's alarm stays available while the board is away.
  assert.equal(devices.calorix_41.cmps.alarm_missing.availability.length, 1);
});

test('a board plugged back with fewer inputs, its new attach before its old detach: every feed follows its current inputs', async () => {
  const api = createFakeApi([fakeBoard(3002, { temperatures: [10, 11, 12, 13] })]);
  const registry = new Registry();
  const client = recordingClient();
  const loop = createLoop(api);
  loop.use(createMetrics(api, registry, { defaultMetrics: false }));
  loop.use(createPublisher(api, client, {}));
  const seen = [];
  loop.on('event', (event) => seen.push(event.type));
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  const old = api.unplug(3002);
  const plugged = api.plug(fakeBoard(3002, { temperatures: [20] }));
  loop.attached([plugged]);
  loop.readNow();
  loop.detached([old]);
  loop.readNow();
  assert.deepEqual(await samples(registry, 'calorix_temperature_celsius'), ['calorix_temperature_celsius{serial="3002",input="0"} 20']);
  assert.deepEqual(await samples(registry, 'calorix_sensor_attached'), ['calorix_sensor_attached{serial="3002"} 1']);
  assert.deepEqual(seen, ['attached', 'detached', 'attached'], 'the detach given once, at the new attach');
  const availability = client.sent.filter(([topic]) => topic.endsWith('/3002/availability')).map(([, payload]) => payload);
  assert.equal(availability.at(-1), 'online');
  assert.ok(availability.includes('offline'), 'the board was seen to go');
  assert.deepEqual(
    loop.state.readBoards().map((board) => board.inputs.map(({ reading }) => reading.input)),
    [[0]],
  );
});
