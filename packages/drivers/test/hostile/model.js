'use strict';
// The model: what each API call must do, written from the API's rules, for
// the world below (three open sensors and one board of another kind).
const { CALLBACK_KEYS, isPlainArray } = require('./recipes');

const boards = [
  {
    serialNumber: 1001,
    deviceId: 50,
    inputs: [
      { temperature: 20.5, temperatureMax: 1000, temperatureMin: -100, thermocoupleType: 1 },
      { temperature: NaN, temperatureMax: 400, temperatureMin: -50, thermocoupleType: 4 },
      { temperature: -3.25, temperatureMax: 700, temperatureMin: -10, thermocoupleType: 9 },
    ],
    ambient: { temperature: 25.5, max: 80, min: -30 },
  },
  { serialNumber: 1002, deviceId: 60, deviceName: 'Ünïcödé ☃ board', deviceVersion: -5, inputs: [] },
  { serialNumber: 2147483647, deviceId: 112, deviceName: null },
  { serialNumber: 3003, deviceId: 51, deviceClass: 7 },
];
const openSerials = [1001, 1002, 2147483647];

// What a board shows where its recipe leaves a field out is the simulator's
// default board; the library's version text and the failure codes are read
// from the running world.
function makeModel({ defaultBoard, libraryVersion, codes }) {
  const inputsOf = (b) => b.inputs ?? defaultBoard.inputs;
  const ambientOf = (b) => ({ ...defaultBoard.ambient, ...b.ambient });

  const isObject = (value) => (typeof value === 'object' && value !== null) || typeof value === 'function';
  const isWhole = (value, max) =>
    typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= max && !Object.is(value, -0);
  const THERMOCOUPLE = { 1: 'K', 2: 'J', 3: 'E', 4: 'T' };
  const boardOf = (serial) => boards.find((b) => b.serialNumber === serial);

  const deviceObject = (b) => ({
    serialNumber: b.serialNumber,
    deviceName: b.deviceName === undefined ? defaultBoard.deviceName : b.deviceName ?? '',
    deviceId: b.deviceId ?? defaultBoard.deviceId,
    deviceClass: b.deviceClass ?? defaultBoard.deviceClass,
    deviceVersion: b.deviceVersion ?? defaultBoard.deviceVersion,
    libraryVersion,
  });

  function openSensor(value) {
    if (!isWhole(value, 2 ** 31 - 1)) throw new TypeError('SERIAL_NUMBER_NOT_INTEGER');
    if (!openSerials.includes(value)) throw new Error('SERIAL_NUMBER_NOT_VALID');
    return boardOf(value);
  }

  function reading(b, input) {
    const inputs = inputsOf(b);
    if (input < 0 || input >= inputs.length) return { input, err: codes.OUT_OF_BOUNDS };
    const { temperature } = inputs[input];
    return Number.isNaN(temperature) ? { input, err: codes.UNKNOWN_VALUE } : { input, temperature };
  }

  // Value::IntegerValue, then the low 32 bits as a signed number.
  function elementIndex(element) {
    const n = +element;
    if (Number.isNaN(n)) return 0;
    if (n >= 2 ** 63) return -1;
    if (n <= -(2 ** 63)) return 0;
    return Number(BigInt.asIntN(32, BigInt(Math.trunc(n))));
  }

  const model = {
    exported(recipes, values) {
      const value = values[0];
      if (!isObject(value)) throw new TypeError('MISSING_EVENT_CALLBACK');
      for (const key of CALLBACK_KEYS) {
        if (!(key in value) || typeof value[key] !== 'function') throw new TypeError('MISSING_EVENT_CALLBACK');
      }
      // Read again as the value kept: it must still be a function.
      for (const key of CALLBACK_KEYS) {
        if (typeof value[key] !== 'function') throw new TypeError('MISSING_EVENT_CALLBACK');
      }
      return 'api';
    },
    listDevices() {
      return [...boards].sort((a, b) => a.serialNumber - b.serialNumber).map(deviceObject);
    },
    getTemperature(recipes, values, reads) {
      const b = openSensor(values[0]);
      const inputs = values[1];
      if (isPlainArray(inputs)) {
        const result = [];
        for (let i = 0; i < inputs.length; i++) {
          const index = elementIndex(inputs[i]);
          reads.push(index);
          result.push(reading(b, index));
        }
        return result;
      }
      if (!isWhole(inputs, 2 ** 32 - 1)) throw new TypeError('INPUT_INDEX_INVALID');
      reads.push(inputs | 0);
      return reading(b, inputs | 0);
    },
    getAmbient(recipes, values) {
      const { temperature } = ambientOf(openSensor(values[0]));
      return { temperature };
    },
    getDetails(recipes, values) {
      const b = openSensor(values[0]);
      const ambient = ambientOf(b);
      const inputs = {};
      inputsOf(b).forEach((input, i) => {
        inputs[i] = {
          input: i,
          temperatureMax: input.temperatureMax,
          temperatureMin: input.temperatureMin,
          thermocoupleType: THERMOCOUPLE[input.thermocoupleType] ?? 'UNKNOWN',
        };
      });
      return { ...deviceObject(b), numberOfInputs: inputsOf(b).length, ambientMax: ambient.max, ambientMin: ambient.min, inputs };
    },
  };

  return { model, boardOf, ambientOf, isObject };
}

module.exports = { boards, openSerials, makeModel };
