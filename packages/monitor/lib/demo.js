'use strict';
// Demo boards for the simulated sensor library: one board of each
// temperature kind and one device of another kind, whose readings drift the
// way thermocouples on real rigs do, and which now and then get unplugged,
// raise an error or fail a few reads, so that the monitor has events to show.

// The simulator's thermocouple type codes.
const K = 1;
const J = 2;
const T = 4;
// An infrared sensor has no thermocouple: any other code reads as unknown.
const NO_THERMOCOUPLE = 0;

// Each reading follows a mean-reverting random walk around a slowly
// wandering set point, plus a little measurement noise. `sigma` is the
// walk's step per square-root second, `noise` the per-read jitter.
const DEMO_BOARDS = [
  {
    serialNumber: 304127,
    deviceId: 50,
    deviceName: 'Temperature Sensor 4-input',
    deviceVersion: 200,
    ambient: { temperature: 23.1, max: 85, min: -40, sigma: 0.01, noise: 0.01 },
    inputs: [
      { temperature: 21.6, temperatureMax: 1250, temperatureMin: -200, thermocoupleType: K, sigma: 0.06, noise: 0.02 },
      { temperature: 37.2, temperatureMax: 1250, temperatureMin: -200, thermocoupleType: K, sigma: 0.05, noise: 0.02 },
      { temperature: 64.5, temperatureMax: 750, temperatureMin: -40, thermocoupleType: J, sigma: 0.25, noise: 0.05 },
      { temperature: -18.4, temperatureMax: 350, temperatureMin: -200, thermocoupleType: T, sigma: 0.1, noise: 0.03 },
    ],
  },
  {
    serialNumber: 304688,
    deviceId: 60,
    deviceName: 'Temperature Sensor 1-input',
    deviceVersion: 100,
    ambient: { temperature: 24.0, max: 85, min: -40, sigma: 0.015, noise: 0.01 },
    inputs: [
      { temperature: 182.0, temperatureMax: 1250, temperatureMin: -200, thermocoupleType: K, sigma: 0.4, noise: 0.08 },
    ],
  },
  {
    serialNumber: 305301,
    deviceId: 112,
    deviceName: 'Temperature Sensor IR',
    deviceVersion: 100,
    ambient: { temperature: 22.8, max: 85, min: -40, sigma: 0.01, noise: 0.01 },
    inputs: [
      {
        temperature: 31.5,
        temperatureMax: 380,
        temperatureMin: -70,
        thermocoupleType: NO_THERMOCOUPLE,
        sigma: 0.15,
        noise: 0.04,
      },
    ],
  },
  {
    serialNumber: 306054,
    deviceId: 58,
    deviceClass: 9,
    deviceName: 'Relay Board 4-output',
    deviceVersion: 100,
    inputs: [],
  },
];

// Pull towards the set point, per second: about two minutes to settle.
const REVERSION = 1 / 120;
// How far and how fast a set point wanders from where it started.
const SET_POINT_RANGE = 1.5;
const SET_POINT_SIGMA = 0.02;

function gaussian(random) {
  // Box–Muller; 1 - random() is never 0.
  return Math.sqrt(-2 * Math.log(1 - random())) * Math.cos(2 * Math.PI * random());
}

function makeChannel({ temperature, max, min, temperatureMax, temperatureMin, sigma, noise }) {
  return {
    start: temperature,
    setPoint: temperature,
    value: temperature,
    max: temperatureMax ?? max,
    min: temperatureMin ?? min,
    sigma,
    noise,
  };
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// Advances the channel by dt seconds and returns the new reading.
function advance(channel, dt, random) {
  const root = Math.sqrt(dt);
  channel.setPoint = clamp(
    channel.setPoint + SET_POINT_SIGMA * root * gaussian(random),
    channel.start - SET_POINT_RANGE,
    channel.start + SET_POINT_RANGE,
  );
  channel.value += REVERSION * (channel.setPoint - channel.value) * dt + channel.sigma * root * gaussian(random);
  const reading = channel.value + channel.noise * gaussian(random);
  return Math.round(clamp(reading, channel.min, channel.max) * 1000) / 1000;
}

function isTemperatureKind(definition) {
  return definition.inputs.length > 0;
}

// The board as sim.plug takes it, with the channels' current values.
function plugDefinition(board) {
  const { definition, channels, ambient } = board;
  const plugged = {
    serialNumber: definition.serialNumber,
    deviceId: definition.deviceId,
    deviceName: definition.deviceName,
    deviceVersion: definition.deviceVersion,
    inputs: definition.inputs.map((input, i) => ({
      temperature: channels[i].value,
      temperatureMax: input.temperatureMax,
      temperatureMin: input.temperatureMin,
      thermocoupleType: input.thermocoupleType,
    })),
  };
  if (definition.deviceClass !== undefined) plugged.deviceClass = definition.deviceClass;
  if (ambient) plugged.ambient = { temperature: ambient.value, max: ambient.max, min: ambient.min };
  return plugged;
}

// Starts nothing by itself: plugAll() plugs the boards, step(dt) drifts the
// readings, startChurn() starts the disturbances. onAction(message) hears
// of each disturbance before it happens.
function createDemo(sim, { churnSeconds = 15, random = Math.random, onAction = () => {} } = {}) {
  const boards = DEMO_BOARDS.map((definition) => ({
    definition,
    plugged: false,
    channels: definition.inputs.map(makeChannel),
    ambient: definition.ambient ? makeChannel(definition.ambient) : null,
  }));
  const temperatureBoards = boards.filter((board) => isTemperatureKind(board.definition));
  const timers = new Set();
  let churnCount = 0;

  function plug(board) {
    sim.plug(plugDefinition(board));
    board.plugged = true;
  }

  function plugAll() {
    for (const board of boards) plug(board);
  }

  function step(dt) {
    for (const board of temperatureBoards) {
      if (!board.plugged) continue;
      const serial = board.definition.serialNumber;
      board.channels.forEach((channel, input) => sim.setTemperature(serial, input, advance(channel, dt, random)));
      if (board.ambient) sim.setAmbient(serial, advance(board.ambient, dt, random));
    }
  }

  function later(ms, action) {
    const timer = setTimeout(() => {
      timers.delete(timer);
      action();
    }, ms);
    timers.add(timer);
  }

  // Unplug and replug, a board error, a few failed reads: in turn, on a
  // board that is plugged in. The board shifts by one every round of three,
  // so that every board meets every kind of disturbance.
  function churn(churnMs) {
    const candidates = temperatureBoards.filter((board) => board.plugged);
    if (candidates.length === 0) return;
    const board = candidates[(churnCount + Math.floor(churnCount / 3)) % candidates.length];
    const kind = churnCount % 3;
    churnCount++;
    const serial = board.definition.serialNumber;
    if (kind === 0) {
      onAction(`demo: unplugging board ${serial}, plugging it back in a moment`);
      sim.unplug(serial);
      board.plugged = false;
      later(Math.min(3000, churnMs / 2), () => plug(board));
    } else if (kind === 1) {
      onAction(`demo: board ${serial} reports an error`);
      sim.raiseError(serial, sim.errorCodes.DEVICE_ERROR, 'thermocouple signal out of range (simulated)');
    } else {
      const input = churnCount % board.channels.length;
      onAction(`demo: the next 3 reads of board ${serial} input ${input} fail`);
      sim.fail('CPhidgetTemperatureSensor_getTemperature', {
        serialNumber: serial,
        input,
        code: sim.errorCodes.UNKNOWN_VALUE,
        times: 3,
      });
    }
  }

  function startChurn() {
    if (!(churnSeconds > 0)) return;
    const churnMs = churnSeconds * 1000;
    const timer = setInterval(() => churn(churnMs), churnMs);
    timers.add(timer);
  }

  function stop() {
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
  }

  return {
    plugAll,
    step,
    startChurn,
    stop,
    serials: boards.map((board) => board.definition.serialNumber),
    temperatureSerials: temperatureBoards.map((board) => board.definition.serialNumber),
  };
}

module.exports = { createDemo, DEMO_BOARDS, advance, makeChannel };
