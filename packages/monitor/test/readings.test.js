'use strict';
// The reading rules every output asks: a failed read, the ambient input and
// which devices are temperature boards (the add-on's own list).
const test = require('node:test');
const assert = require('node:assert/strict');
const calorix = require('calorix');
const { AMBIENT, isFailed, isAmbient, isTemperatureBoard, temperatureDeviceIds } = require('../lib/readings');

test('a read failed exactly when it carries err, whatever else it holds', async (t) => {
  for (const [value, failed] of [
    [{ input: 0, temperature: 21.5 }, false],
    [{ temperature: 0 }, false],
    [{ input: 1, err: 106 }, true],
    [{ err: 0 }, true],
    [{ err: undefined }, true],
    [{ input: 2, temperature: 20, err: 9 }, true],
  ]) {
    await t.test(JSON.stringify(value), () => assert.equal(isFailed(value), failed));
  }
});

test("the ambient sensor's input id is 'ambient', never an input number", async (t) => {
  assert.equal(AMBIENT, 'ambient');
  assert.equal(isAmbient('ambient'), true);
  for (const other of [0, 1, '0', 'Ambient', null, undefined]) {
    await t.test(`${typeof other === 'string' ? JSON.stringify(other) : String(other)} is no ambient`, () => assert.equal(isAmbient(other), false, String(other)));
  }
});

test('temperature boards are the device ids the add-on names, no others', async (t) => {
  assert.equal(temperatureDeviceIds(), calorix.temperatureDeviceIds);
  for (const deviceId of [0, 49, 50, 51, 59, 60, 61, 111, 112, 113]) {
    await t.test(`deviceId ${deviceId}`, () =>
      assert.equal(isTemperatureBoard({ serialNumber: 1, deviceId }), calorix.temperatureDeviceIds.includes(deviceId)),
    );
  }
  assert.deepEqual(
    [0, 49, 50, 51, 59, 60, 61, 111, 112, 113].filter((deviceId) => isTemperatureBoard({ deviceId })),
    [50, 60, 112],
  );
});
