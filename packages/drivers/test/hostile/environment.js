'use strict';
// The hostile-environment scenario: the environment turns hostile (setters
// on the prototypes that the module's results are built on, a setter that
// reaches for its callers' arguments and detaches any buffer it finds, calls
// at the edge of the stack), then every API function is called. Each
// outcome is "ok" (well formed, right values), "own" (the hostile code's
// exception), "stack" (RangeError at the stack's edge) or a description of
// what is wrong. Besides the calls, a drained batch of attach events (more
// than one literal's worth) must arrive whole.
//
// ENVIRONMENTS is the one table of them: the test reads each name and the
// outcomes it allows from here, and run(name) turns that environment on in
// the child. Requiring this file loads neither the add-on nor the simulator.
const scenario = require('../scenario');
const { deviceKeys } = require('../../src/calorix/result_slots');

const RESULT_KEYS = ['version', 'Manager', 'TemperatureSensor', 'listDevices', 'getTemperature', 'getAmbient',
  'getDetails', ...deviceKeys, 'input', 'temperature', 'err', 'numberOfInputs', 'ambientMax', 'ambientMin', 'inputs',
  'temperatureMax', 'temperatureMin', 'thermocoupleType', '0', '1', '11', '64'];
const define = (target, key, set) => Object.defineProperty(target, key, { configurable: true, set });

// turn(world) makes the environment hostile; world.hostile(label) makes an
// exception that counts as the hostile code's own, world.callAll(suffix)
// calls every function once and keeps the outcomes. `atEdge`: the calls
// are made at the edge of the stack. An environment in which the harness
// itself cannot judge or report (a typed array on the chain of every array
// takes their elements) returns from turn the function that ends it, run
// before the outcomes are judged.
const typedArrayOnArrayChain = (typedArray) => () => {
  const before = Object.getPrototypeOf(Array.prototype);
  Object.setPrototypeOf(Array.prototype, typedArray);
  return () => Object.setPrototypeOf(Array.prototype, before);
};
const detachedTypedArray = () => {
  const buffer = new ArrayBuffer(16);
  const view = new Uint8Array(buffer);
  structuredClone(buffer, { transfer: [buffer] });
  return view;
};

const ENVIRONMENTS = {
  'throwing setters on Array.prototype': {
    allowed: ['ok', 'own'],
    turn({ hostile }) {
      for (const key of ['0', '1', '2', '63', '64', '65']) define(Array.prototype, key, () => { throw hostile(`Array.prototype[${key}]`); });
    },
  },
  'throwing setters on Object.prototype': {
    allowed: ['ok', 'own'],
    turn({ hostile }) {
      for (const key of RESULT_KEYS) define(Object.prototype, key, () => { throw hostile(`Object.prototype.${key}`); });
    },
  },
  'setters on both prototypes that drop the value': {
    allowed: ['ok'],
    turn() {
      for (const key of RESULT_KEYS) define(Object.prototype, key, () => {});
      for (const key of ['0', '1', '64']) define(Array.prototype, key, () => {});
    },
  },
  "a setter that detaches every buffer among its callers' arguments": {
    allowed: ['ok'],
    async turn({ callAll }) {
      // Sloppy on purpose: only sloppy functions may look at their callers.
      globalThis.detachAll = (values) => {
        for (const value of values) {
          const buffer = ArrayBuffer.isView(value) ? value.buffer : value instanceof ArrayBuffer ? value : null;
          if (buffer && buffer.byteLength > 0) structuredClone(buffer, { transfer: [buffer] });
        }
      };
      const setter = new Function('value', `
        for (let f = arguments.callee.caller, n = 0; f && n < 8; f = f.caller, n++) {
          if (f.arguments) detachAll(Array.from(f.arguments));
        }
        Object.defineProperty(this, '0', { value, writable: true, enumerable: true, configurable: true });`);
      Object.defineProperty(Array.prototype, '0', { configurable: true, set: setter });
      callAll(' while detaching');
      delete Array.prototype[0];
      // Whatever was detached is freed now; the module must not be using it.
      const gc = require('node:vm').runInNewContext('gc');
      for (let i = 0; i < 5; i++) {
        gc();
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
  },
  'calls at the edge of the stack': {
    allowed: ['ok', 'stack'],
    atEdge: true,
  },
  "a Uint8Array(0) on Array.prototype's chain": {
    allowed: ['ok'],
    turn: typedArrayOnArrayChain(new Uint8Array(0)),
  },
  "a Float64Array(0) on Array.prototype's chain": {
    allowed: ['ok'],
    turn: typedArrayOnArrayChain(new Float64Array(0)),
  },
  "a typed array over a detached buffer on Array.prototype's chain": {
    allowed: ['ok'],
    turn: (world) => typedArrayOnArrayChain(detachedTypedArray())(world),
  },
};

// Ten boards: more than one literal makes, so that a list and a drained
// batch of them take the path that stores elements.
const SERIALS = Array.from({ length: 10 }, (_, i) => 1001 + i);
const BATCH = 12;

async function run(environment) {
  const { calorix, sim, noop, board, waitFor, report } = scenario;
  // A Map: the setters would swallow plain assignments. Once the batch is
  // asked for, its drain ends the run (finish, below).
  const batches = new Map();
  let onBatch = null;
  const onAttached = (devices) => {
    batches.set(batches.size, devices);
    if (onBatch) onBatch();
  };
  const api = calorix({ onAttached, onDetached: noop, onError: noop });
  for (const serial of SERIALS) {
    sim.plug(serial === 1002 ? board(1002, { inputs: Array.from({ length: 12 }, (_, i) => ({ temperature: i })) }) : board(serial));
  }
  await waitFor(() => api.Manager.listDevices().length === SERIALS.length);
  await waitFor(() => {
    try {
      return SERIALS.every((serial) => api.TemperatureSensor.getAmbient(serial));
    } catch {
      return false;
    }
  });
  sim.settle(5000);
  await waitFor(() => [...batches.values()].flat().length === SERIALS.length);
  batches.clear();
  const libraryVersion = api.Manager.listDevices()[0].libraryVersion;
  const plain = sim.defaultBoard;
  const identity = `${plain.deviceName},${plain.deviceId},${plain.deviceClass},${plain.deviceVersion}`;
  const temperatures = plain.inputs.map((input) => input.temperature);
  const details = `${plain.inputs.length},${plain.ambient.max},${plain.ambient.min}`;
  const device = (serialNumber) => `${serialNumber},${identity},${libraryVersion}`;
  const devices = (v, length) =>
    v.length === length &&
    Object.keys(v).length === length &&
    v.every((d) => Object.getPrototypeOf(d) === Object.prototype && SERIALS.includes(d.serialNumber) && Object.values(d).join() === device(d.serialNumber));
  const expected = {
    exported: (v) => Object.keys(v).join() === 'version,Manager,TemperatureSensor' && v.version === '1',
    listDevices: (v) => devices(v, SERIALS.length) && v.map((d) => d.serialNumber).join() === SERIALS.join(),
    attachBatch: (v) => v.size === 1 && devices(v.get(0), BATCH),
    getTemperature: (v) => Object.keys(v).join() === 'input,temperature' && v.input === 1 && v.temperature === temperatures[1],
    getTemperatures: (v) =>
      v.length === 70 && v.every((r, i) => (i < temperatures.length ? r.temperature === temperatures[i] : r.err === sim.errorCodes.OUT_OF_BOUNDS)),
    getAmbient: (v) => Object.keys(v).join() === 'temperature' && v.temperature === plain.ambient.temperature,
    getDetails: (v) => Object.values(v).slice(0, 9).join() === `${device(1001)},${details}` && Object.keys(v.inputs).join() === '0,1,2,3',
    getDetails12: (v) => v.numberOfInputs === 12 && Object.keys(v.inputs).length === 12 && v.inputs[11].input === 11,
  };
  const inputs = Array.from({ length: 70 }, (_, i) => i);
  const calls = {
    // The same callbacks: a call replaces them.
    exported: () => calorix({ onAttached, onDetached: noop, onError: noop }),
    listDevices: () => api.Manager.listDevices(),
    getTemperature: () => api.TemperatureSensor.getTemperature(1001, 1),
    getTemperatures: () => api.TemperatureSensor.getTemperature(1001, inputs),
    getAmbient: () => api.TemperatureSensor.getAmbient(1001),
    getDetails: () => api.TemperatureSensor.getDetails(1001),
    getDetails12: () => api.TemperatureSensor.getDetails(1002),
  };
  const hostileErrors = new Set();
  const hostile = (label) => {
    const error = new Error(`hostile ${label}`);
    hostileErrors.add(error);
    return error;
  };
  const wellFormed = (name, value) => {
    try {
      const shown = value instanceof Map ? [...value.values()] : value;
      return expected[name](value) ? 'ok' : `malformed: ${JSON.stringify(shown).slice(0, 200)}`;
    } catch {
      return `malformed: ${String(value).slice(0, 200)}`;
    }
  };
  const errorOutcome = (error) => {
    if (hostileErrors.has(error)) return 'own';
    if (error instanceof RangeError && /call stack/.test(error.message)) return 'stack';
    return `threw ${error && error.stack}`;
  };
  // Maps, not objects: the setters would swallow plain assignments.
  const outcomes = new Map();
  const count = (name, outcome) => {
    if (!outcomes.has(name)) outcomes.set(name, new Map());
    outcomes.get(name).set(outcome, (outcomes.get(name).get(outcome) || 0) + 1);
  };
  // What the calls returned or threw, judged once the environment has ended.
  const taken = new Map();
  const take = (name, result) => taken.set(taken.size, { name, result });
  const judgeTaken = () => {
    for (const { name, result } of taken.values()) {
      const judged = name.replace(/ while .*/, '');
      count(name, 'error' in result ? errorOutcome(result.error) : wellFormed(judged, result.value));
    }
  };
  const callAll = (suffix = '') => {
    for (const name of Object.keys(calls)) {
      try {
        take(`${name}${suffix}`, { value: calls[name]() });
      } catch (error) {
        take(`${name}${suffix}`, { error });
      }
    }
  };
  // BATCH attach records of the boards plugged, all queued before the main
  // loop turns, make one drain, which ends the run from its callback: the
  // host's own timers and immediates would meet the hostile environment
  // (their arrays, their async contexts) on the way.
  const drainBatchThen = (finish) => {
    onBatch = () => {
      take('attachBatch', { value: batches });
      finish();
    };
    sim.instruments.burst({ threads: 1, eventsPerThread: BATCH });
    sim.instruments.burstWait();
  };
  // Results are judged once back at a shallow depth: judging them at the
  // edge would overflow the stack in the judge.
  const callAllAtEdge = () => {
    for (const name of Object.keys(calls)) {
      const results = [];
      const down = () => {
        try {
          down();
        } catch {}
        if (results.length < 2000) {
          let result;
          try {
            result = { value: calls[name]() };
          } catch (error) {
            result = { error };
          }
          try {
            results.push(result);
          } catch {}
        }
      };
      down();
      for (const result of results) count(name, 'error' in result ? errorOutcome(result.error) : wellFormed(name, result.value));
    }
  };

  const { turn, atEdge } = ENVIRONMENTS[environment];
  const end = turn ? await turn({ hostile, callAll }) : undefined;
  if (atEdge) callAllAtEdge();
  else callAll();
  drainBatchThen(() => {
    if (end) end();
    judgeTaken();
    report(Object.fromEntries([...outcomes].map(([name, seen]) => [name, Object.fromEntries(seen)])));
    process.exit(0);
  });
}

module.exports = { ENVIRONMENTS, run };
