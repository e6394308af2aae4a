'use strict';

// The simulator's board: one table of fields (src/simulator/types.h) that the
// control add-on lists as boardFields and inputFields, and that plug, update,
// the default board and simulator.d.ts follow; and a change of a serial never
// plugged, which throws instead of being lost. Read back through the probe
// (calorix_probe.node), a C client of the sensor operations.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { sim, probe, buildDir, skip, settle } = require('./probe/helpers.js');

const native = sim.available ? require(path.join(buildDir, 'calorix_simulator.node')) : null;

// A value for each field that no default board has.
const changed = {
  INT: (field) => ({ deviceId: 60, deviceClass: 7, deviceVersion: 321 })[field.name],
  DOUBLE: (field) => ({ ambient: 31.25, ambientMax: 99.5, ambientMin: -11.75 })[field.name],
  NAME: () => 'Board Under Test',
  INPUTS: () => [{ temperature: 150.5, temperatureMax: 900, temperatureMin: -10, thermocoupleType: 3 }],
};

function given(field, value) {
  return field.group === null ? { [field.key]: value } : { [field.group]: { [field.key]: value } };
}

// The board as the probe reads it through the sensor operations, one entry per
// field of the table.
function readBack(sensor) {
  const read = (what, input) => {
    const result = probe.probeRead(sensor, what, input);
    assert.equal(result.rc, 0, what);
    return result.value;
  };
  const seen = {};
  for (const field of sim.available ? native.boardFields : []) {
    if (field.kind !== 'INPUTS') {
      seen[field.name] = read(field.name);
      continue;
    }
    seen[field.name] = Array.from({ length: read('inputCount') }, (_, input) =>
      Object.fromEntries(native.inputFields.map(({ name }) => [name, read(name, input)])),
    );
  }
  return seen;
}

let nextSerial = 7000;
function plugged(t, board = {}) {
  const serialNumber = nextSerial++;
  sim.plug({ serialNumber, ...board });
  const opened = probe.probeOpen(serialNumber);
  assert.equal(opened.rc, 0);
  t.after(() => {
    probe.probeClose(opened.id);
    sim.unplug(serialNumber);
    settle();
  });
  settle();
  return { serialNumber, sensor: opened.id };
}

test('the default board has every field of the table, where a script board holds it', { skip }, () => {
  const keys = [...new Set(native.boardFields.map((field) => field.group ?? field.key))];
  assert.deepEqual(Object.keys(sim.defaultBoard).sort(), keys.sort());
  for (const field of native.boardFields.filter((entry) => entry.group !== null)) {
    assert.equal(typeof sim.defaultBoard[field.group][field.key], 'number', `${field.group}.${field.key}`);
  }
  const inputKeys = native.inputFields.map((field) => field.name).sort();
  for (const input of sim.defaultBoard.inputs) {
    assert.deepEqual(Object.keys(input).sort(), inputKeys);
  }
});

test('simulator.d.ts declares the fields of the table, no more and no fewer', { skip }, () => {
  const source = fs.readFileSync(path.join(__dirname, '..', 'lib', 'simulator.d.ts'), 'utf8');
  const members = (name) => {
    const body = source.match(new RegExp(`interface ${name} \\{([^}]*)\\}`))[1];
    return [...body.matchAll(/^\s*(\w+)\??:/gm)].map((match) => match[1]).sort();
  };
  const topLevel = [...new Set(native.boardFields.map((field) => field.group ?? field.key))].sort();
  assert.deepEqual(members('BoardFields'), topLevel);
  const ambient = native.boardFields.filter((field) => field.group === 'ambient').map((field) => field.key);
  assert.deepEqual(members('Ambient'), ambient.sort());
  assert.deepEqual(members('Input'), native.inputFields.map((field) => field.name).sort());
});

test('a plug fills every field it leaves out from the default board', { skip }, (t) => {
  const { sensor } = plugged(t);
  const expected = readBack(sensor);
  assert.equal(expected.deviceName, sim.defaultBoard.deviceName);
  for (const field of native.boardFields) {
    const value = field.group === null ? sim.defaultBoard[field.key] : sim.defaultBoard[field.group][field.key];
    assert.deepEqual(expected[field.name], value, field.name);
  }
});

for (const field of sim.available ? native.boardFields : []) {
  test(`${field.name}: a plug and an update each set that field and no other`, { skip }, (t) => {
    const value = changed[field.kind](field);
    const one = plugged(t, given(field, value));
    const before = readBack(plugged(t).sensor);
    assert.deepEqual(readBack(one.sensor), { ...before, [field.name]: value }, 'plugged with it');

    const other = plugged(t);
    sim.update(other.serialNumber, given(field, value));
    settle();
    assert.deepEqual(readBack(other.sensor), { ...before, [field.name]: value }, 'updated');
  });
}

const changes = [
  ['update', (serialNumber) => sim.update(serialNumber, { deviceId: 60 })],
  ['unplug', (serialNumber) => sim.unplug(serialNumber)],
  ['setTemperature', (serialNumber) => sim.setTemperature(serialNumber, 0, 30)],
  ['setAmbient', (serialNumber) => sim.setAmbient(serialNumber, 30)],
  ['raiseError', (serialNumber) => sim.raiseError(serialNumber)],
  ['reportAgain', (serialNumber) => sim.reportAgain(serialNumber)],
];

test('a change of a serial never plugged throws, naming the serial', { skip }, async (t) => {
  for (const [name, change] of changes) {
    await t.test(name, () => {
      assert.throws(() => change(4321), {
        message: 'no board with serial number 4321 is plugged: plug it first',
        code: sim.errorCodes.NOT_ATTACHED,
      });
    });
  }
});

test('a change right after its plug, and of a board plugged once and unplugged, is taken', { skip }, async (t) => {
  for (const [name, change] of changes) {
    await t.test(name, () => {
      const serialNumber = nextSerial++;
      sim.plug({ serialNumber });
      change(serialNumber);
      settle();
      if (sim.boards().includes(serialNumber)) sim.unplug(serialNumber);
      settle();
      change(serialNumber);
      settle();
    });
  }
  const { serialNumber, sensor } = plugged(t);
  sim.setTemperature(serialNumber, 1, 42.5);
  settle();
  assert.deepEqual(probe.probeRead(sensor, 'temperature', 1), { rc: 0, value: 42.5 });
});

test('the instruments of tests and benchmarks are apart from the world changes', { skip }, () => {
  const instruments = ['storm', 'stormWait', 'stormDone', 'burst', 'burstWait', 'burstDone', 'handlerStats'];
  assert.deepEqual(Object.keys(sim.instruments).sort(), instruments.sort());
  assert.deepEqual(
    instruments.filter((name) => name in sim),
    [],
  );
  assert.ok(Object.isFrozen(sim.instruments));
});
