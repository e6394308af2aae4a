'use strict';
// The hostile-environment scenario: the environment turns hostile (setters
// on the prototypes that the module's results are built on, a setter that
// reaches for its callers' arguments and detaches any buffer it finds, calls
// at the edge of the stack), then every API function is called. Each
// outcome is "ok" (well formed, right values), "own" (the hostile code's
// exception), "stack" (RangeError at the stack's edge) or a description of
// what is wrong.
//
// ENVIRONMENTS is the one table of them: the test reads each name and the
// outcomes it allows from here, and run(name) turns that environment on in
// the child. Requiring this file loads neither the add-on nor the simulator.
const scenario = require('../scenario');

const RESULT_KEYS = ['version', 'Manager', 'TemperatureSensor', 'listDevices', 'getTemperature', 'getAmbient',
  'getDetails', 'serialNumber', 'deviceName', 'deviceId', 'deviceClass', 'deviceVersion', 'libraryVersion', 'input',
  'temperature', 'err', 'numberOfInputs', 'ambientMax', 'ambientMin', 'inputs', 'temperatureMax', 'temperatureMin',
  'thermocoupleType', '0', '1', '11', '64'];
const define = (target, key, set) => Object.defineProperty(target, key, { configurable: true, set });

// turn(world) makes the environment hostile; world.hostile(label) makes an
// exception that counts as the hostile code's own, world.callAll(suffix)
// calls every function once and counts the outcomes. `atEdge`: the calls
// are made at the edge of the stack.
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
};

async function run(environment) {
  const { calorix, sim, noop, board, waitFor, report } = scenario;
  const api = calorix({ onAttached: noop, onDetached: noop, onError: noop });
  sim.plug(board(1001));
  sim.plug(board(1002, { inputs: Array.from({ length: 12 }, (_, i) => ({ temperature: i })) }));
  await waitFor(() => api.Manager.listDevices().length === 2);
  await waitFor(() => {
    try {
      return api.TemperatureSensor.getAmbient(1001) && api.TemperatureSensor.getAmbient(1002);
    } catch {
      return false;
    }
  });
  sim.settle(5000);
  const libraryVersion = api.Manager.listDevices()[0].libraryVersion;
  const plain = sim.defaultBoard;
  const identity = `${plain.deviceName},${plain.deviceId},${plain.deviceClass},${plain.deviceVersion}`;
  const temperatures = plain.inputs.map((input) => input.temperature);
  const details = `${plain.inputs.length},${plain.ambient.max},${plain.ambient.min}`;
  const device = (serialNumber) => `${serialNumber},${identity},${libraryVersion}`;
  const expected = {
    exported: (v) => Object.keys(v).join() === 'version,Manager,TemperatureSensor' && v.version === '1',
    listDevices: (v) => v.length === 2 && v.map((d) => Object.values(d).join()).join('|') === `${device(1001)}|${device(1002)}`,
    getTemperature: (v) => Object.keys(v).join() === 'input,temperature' && v.input === 1 && v.temperature === temperatures[1],
    getTemperatures: (v) =>
      v.length === 70 && v.every((r, i) => (i < temperatures.length ? r.temperature === temperatures[i] : r.err === sim.errorCodes.OUT_OF_BOUNDS)),
    getAmbient: (v) => Object.keys(v).join() === 'temperature' && v.temperature === plain.ambient.temperature,
    getDetails: (v) => Object.values(v).slice(0, 9).join() === `${device(1001)},${details}` && Object.keys(v.inputs).join() === '0,1,2,3',
    getDetails12: (v) => v.numberOfInputs === 12 && Object.keys(v.inputs).length === 12 && v.inputs[11].input === 11,
  };
  const inputs = Array.from({ length: 70 }, (_, i) => i);
  const calls = {
    exported: () => calorix({ onAttached: noop, onDetached: noop, onError: noop }),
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
      return expected[name](value) ? 'ok' : `malformed: ${JSON.stringify(value).slice(0, 200)}`;
    } catch {
      return `malformed: ${String(value).slice(0, 200)}`;
    }
  };
  const errorOutcome = (error) => {
    if (hostileErrors.has(error)) return 'own';
    if (error instanceof RangeError && /call stack/.test(error.message)) return 'stack';
    return `threw ${error && error.stack}`;
  };
  const outcomeOf = (name) => {
    try {
      return wellFormed(name, calls[name]());
    } catch (error) {
      return errorOutcome(error);
    }
  };
  // Maps, not objects: the setters would swallow plain assignments.
  const outcomes = new Map();
  const count = (name, outcome) => {
    if (!outcomes.has(name)) outcomes.set(name, new Map());
    outcomes.get(name).set(outcome, (outcomes.get(name).get(outcome) || 0) + 1);
  };
  const callAll = (suffix = '') => {
    for (const name of Object.keys(calls)) count(`${name}${suffix}`, outcomeOf(name));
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
  if (turn) await turn({ hostile, callAll });
  if (atEdge) callAllAtEdge();
  else callAll();
  report(Object.fromEntries([...outcomes].map(([name, seen]) => [name, Object.fromEntries(seen)])));
  process.exit(0);
}

module.exports = { ENVIRONMENTS, run };
