'use strict';

// The simulator's failure injection, its reads' error codes and the checks
// of its control calls' arguments, read back through the probe
// (probe/helpers.js).

const assert = require('node:assert/strict');
const test = require('node:test');

const {
  sim,
  probe,
  skip,
  UNWRITTEN,
  serials,
  settle,
  kindsOf,
  openOn,
  clearBeforeEach,
} = require('./probe/helpers.js');

test.beforeEach(clearBeforeEach);

test('failure injection fires the given number of times, or until cleared', { skip }, async (t) => {
  const code = 4242;
  const cases = [
    { name: 'once', times: undefined, reads: [code, 0, 0] },
    { name: 'twice', times: 2, reads: [code, code, 0] },
    { name: 'until cleared', times: Infinity, reads: [code, code, code, code] },
  ];
  for (const { name, times, reads } of cases) {
    await t.test(name, (t) => {
      const [serialNumber] = serials(t, 1);
      sim.plug({ serialNumber });
      const sensor = openOn(serialNumber);
      settle();
      sim.fail('CPhidgetTemperatureSensor_getTemperature', { serialNumber, code, times });
      const results = reads.map(() => probe.probeRead(sensor, 'temperature', 0));
      assert.deepEqual(
        results.map((read) => read.rc),
        reads,
      );
      for (const read of results) {
        assert.equal(read.value, read.rc === 0 ? 20 : UNWRITTEN, 'no output on failure');
      }
      sim.clearFailures();
      assert.deepEqual(probe.probeRead(sensor, 'temperature', 0), { rc: 0, value: 20 });
    });
  }

  await t.test('filters by serial and input; the default code is UNEXPECTED', (t) => {
    const [target, other] = serials(t, 2);
    sim.plug({ serialNumber: target });
    sim.plug({ serialNumber: other });
    const onTarget = openOn(target);
    const onOther = openOn(other);
    settle();
    sim.fail('CPhidgetTemperatureSensor_getTemperature', { serialNumber: target, input: 1, times: Infinity });
    assert.equal(probe.probeRead(onTarget, 'temperature', 0).rc, 0);
    assert.equal(probe.probeRead(onTarget, 'temperature', 1).rc, sim.errorCodes.UNEXPECTED);
    assert.equal(probe.probeRead(onOther, 'temperature', 1).rc, 0);
    assert.equal(probe.probeRead(onTarget, 'ambient').rc, 0, 'an op without inputs never matches an input filter');
  });

  await t.test('a failed open opens nothing', (t) => {
    const [serialNumber] = serials(t, 1);
    sim.plug({ serialNumber });
    settle();
    sim.fail('CPhidget_open', { serialNumber, code: 31 });
    const opened = probe.probeOpen(serialNumber);
    assert.equal(opened.rc, 31);
    settle();
    assert.deepEqual(kindsOf(opened.id), ['openReturned']);
    assert.equal(probe.probeRead(opened.id, 'serialNumber').rc, sim.errorCodes.NOT_ATTACHED);
  });

  await t.test('an unknown operation is rejected', () => {
    assert.throws(() => sim.fail('CPhidget_frobnicate'), RangeError);
    assert.throws(() => sim.fail('CPhidget_open', { times: 0 }), RangeError);
  });
});

test('reads fail with the documented codes and leave the output alone', { skip }, async (t) => {
  const codes = sim.errorCodes;
  const [present, absent, nameless] = serials(t, 3);
  sim.plug({
    serialNumber: present,
    inputs: [{ temperature: 101.5, thermocoupleType: 3, temperatureMax: 900, temperatureMin: -100 }, {}],
    ambient: { temperature: 30.5 },
  });
  sim.plug({ serialNumber: nameless, deviceName: null, deviceId: 60, deviceVersion: 7 });
  const attached = openOn(present);
  const detached = openOn(absent);
  const unnamed = openOn(nameless);
  settle();
  sim.setTemperature(present, 1, NaN);
  settle();

  const cases = [
    [attached, 'temperature', 0, false, 0, 101.5],
    [attached, 'temperatureMax', 0, false, 0, 900],
    [attached, 'temperatureMin', 0, false, 0, -100],
    [attached, 'thermocoupleType', 0, false, 0, 3],
    [attached, 'inputCount', 0, false, 0, 2],
    [attached, 'ambient', 0, false, 0, 30.5],
    [attached, 'ambientMax', 0, false, 0, 85],
    [attached, 'temperature', 1, false, codes.UNKNOWN_VALUE, UNWRITTEN],
    [attached, 'temperature', 2, false, codes.OUT_OF_BOUNDS, UNWRITTEN],
    [attached, 'thermocoupleType', -1, false, codes.OUT_OF_BOUNDS, UNWRITTEN],
    [attached, 'temperature', 0, true, codes.INVALID_ARG, UNWRITTEN],
    [attached, 'serialNumber', 0, true, codes.INVALID_ARG, UNWRITTEN],
    [detached, 'temperature', 0, false, codes.NOT_ATTACHED, UNWRITTEN],
    [detached, 'deviceId', 0, false, codes.NOT_ATTACHED, UNWRITTEN],
    [detached, 'serialNumber', 0, false, 0, absent], // an open handle knows its serial
    [unnamed, 'deviceId', 0, false, 0, 60],
    [unnamed, 'deviceVersion', 0, false, 0, 7],
  ];
  for (const [sensor, what, input, nullOut, rc, value] of cases) {
    const name = `${sensor === attached ? 'attached' : sensor === detached ? 'detached' : 'unnamed'}: ${what}(${input})${nullOut ? ', null out' : ''}`;
    await t.test(name, () => assert.deepEqual(probe.probeRead(sensor, what, input, nullOut), { rc, value }, `${what}(${input})`));
  }
  assert.deepEqual(probe.probeRead(unnamed, 'deviceName'), { rc: 0, value: null });
  assert.deepEqual(probe.probeRead(attached, 'libraryVersion'), { rc: 0, value: 'calorix-sim phidget21 1.0' });
});

test('arguments are checked before anything is queued', { skip }, async (t) => {
  const cases = [
    () => sim.plug(),
    () => sim.plug({}),
    () => sim.plug({ serialNumber: 1.5 }),
    () => sim.plug({ serialNumber: 5, inputs: {} }),
    () => sim.plug({ serialNumber: 5, deviceName: 12 }),
    () => sim.setTemperature(5, -1, 20),
    () => sim.instruments.storm({ threads: 0, boardsPerThread: 1, cycles: 1, serialBase: 1 }),
    () => sim.instruments.burst({ threads: 2, eventsPerThread: -1 }),
    () => probe.plug({ serialNumber: 5 }),
    () => probe.unplug('5'),
  ];
  for (const call of cases) {
    await t.test(String(call).replace(/^\(\) => /, ''), () => assert.throws(call, TypeError));
  }
  assert.equal(Object.isFrozen(sim.errorCodes), true);
  assert.equal(new Set(Object.values(sim.errorCodes)).size, Object.keys(sim.errorCodes).length);
});
