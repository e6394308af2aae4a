'use strict';
// A stand-in for the add-on's API object, for tests of the outputs: boards
// are plain records the test changes directly, and queries behave as the
// add-on's do (an unknown serial throws SERIAL_NUMBER_NOT_VALID; a failed
// read gives { input, err } or { err }). test/api-contract.test.js holds it
// and the add-on to the same results.

// As the add-on's temperatureDeviceIds beside its function: the boards it
// opens. Any other device is listed but cannot be queried.
const temperatureDeviceIds = Object.freeze([50, 60, 112]);

function fakeBoard(serialNumber, { temperatures = [20], ambient = 22, deviceId = 50, name, version = 100 } = {}) {
  return {
    device: {
      serialNumber,
      deviceName: name || `Fake Sensor ${serialNumber}`,
      deviceId,
      deviceClass: 32,
      deviceVersion: version,
      libraryVersion: 'fake 1.0',
    },
    // A number, or { err: code } for a read that fails.
    temperatures: [...temperatures],
    ambient,
  };
}

// As the add-on's errors: the name as the message and as an own code.
function notValid() {
  return Object.assign(new Error('SERIAL_NUMBER_NOT_VALID'), { code: 'SERIAL_NUMBER_NOT_VALID' });
}

function createFakeApi(boards = []) {
  const table = new Map(boards.map((board) => [board.device.serialNumber, board]));
  const lookup = (serial) => {
    const board = table.get(serial);
    if (!board || !temperatureDeviceIds.includes(board.device.deviceId)) throw notValid();
    return board;
  };
  const value = (entry, extra) => (typeof entry === 'number' ? { ...extra, temperature: entry } : { ...extra, err: entry.err });
  const api = {
    version: '1',
    Manager: { listDevices: () => [...table.values()].map((board) => ({ ...board.device })) },
    TemperatureSensor: {
      getDetails(serial) {
        const board = lookup(serial);
        const inputs = {};
        board.temperatures.forEach((_, input) => {
          inputs[String(input)] = { input, temperatureMax: 1250, temperatureMin: -200, thermocoupleType: 'K' };
        });
        return { ...board.device, numberOfInputs: board.temperatures.length, ambientMax: 85, ambientMin: -40, inputs };
      },
      getTemperature(serial, inputs) {
        const board = lookup(serial);
        return inputs.map((input) => value(board.temperatures[input], { input }));
      },
      getAmbient(serial) {
        return value(lookup(serial).ambient, {});
      },
    },
    // Test controls, not part of the add-on's API.
    boards: table,
    plug(board) {
      table.set(board.device.serialNumber, board);
      return board.device;
    },
    unplug(serial) {
      const board = table.get(serial);
      table.delete(serial);
      return board.device;
    },
  };
  return api;
}

// Resolves once predicate() holds; rejects after a generous timeout. what
// names the wait in that failure: a text, or a function asked at the time,
// so that it can say what was still missing.
async function waitFor(predicate, { timeoutMs = 10000, what = String(predicate) } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const result = await predicate();
    if (result) return result;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

module.exports = { createFakeApi, fakeBoard, waitFor, temperatureDeviceIds };
