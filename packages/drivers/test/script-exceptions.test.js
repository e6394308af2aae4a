'use strict';
// Exceptions that script can cause inside the add-on (a throwing setter,
// getter or proxy trap, the edge of the stack, a throwing callback, a worker
// terminated while it loads the add-on) reach the caller, or the host's
// uncaught-exception handling, and never abort the process. Each case runs
// in a child process of its own, since on failure it would abort.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScenario, scenariosOf, packageDir } = require('./harness');

const buildDir = process.env.CALORIX_BUILD_DIR || path.join(packageDir, 'build', 'Release');
const addonPath = path.join(buildDir, 'calorix.node');

// Run as `node script-exceptions.test.js scenario <name> <args>`, this file
// is the child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, {
  dlopenExportsSetterThrows,
  dlopenSetTrapThrows,
  dlopenGetTrapThrows,
  dlopenFrozenModule,
  dlopenAtEveryDepth,
  firstCallAtEveryDepth,
  optionsTrapsThrow,
  inputsThrow,
  callbackThrows,
  workersTerminatedWhileLoading,
});
if (!scenario) return;

// What every case's child has: outcome(fn) ('returned', 'x' for the case's
// own Error('x'), 'stack' for a RangeError at the stack's edge, else the
// error), atEveryDepth(fn) (fn called at each depth down to the stack's edge,
// outcomes counted), startAndAttach(fn) (starts fn and waits for one board's
// attach) and done(value) (reports value and ends the child).
function outcome(fn) {
  try {
    fn();
    return 'returned';
  } catch (error) {
    if (error instanceof Error && error.message === 'x') return 'x';
    if (error instanceof RangeError && /call stack/.test(error.message)) return 'stack';
    return 'threw ' + (error && error.stack);
  }
}

function atEveryDepth(fn) {
  const seen = [];
  const down = () => {
    try {
      down();
    } catch {}
    if (seen.length < 3000) {
      let result;
      try {
        fn();
        result = 'returned';
      } catch (error) {
        result = error;
      }
      try {
        seen.push(result);
      } catch {}
    }
  };
  down();
  const counts = {};
  for (const result of seen) {
    const name =
      result === 'returned'
        ? 'returned'
        : result instanceof RangeError && /call stack/.test(result.message)
          ? 'stack'
          : 'threw ' + result;
    counts[name] = (counts[name] || 0) + 1;
  }
  return counts;
}

function startAndAttach(fn, serialNumber) {
  return new Promise((resolve) => {
    const sim = require(path.join(packageDir, 'lib', 'simulator.js'));
    const api = fn({
      onAttached: (devices) => devices.length > 0 && resolve({ attached: devices.map((d) => d.serialNumber), api }),
      onDetached() {},
      onError() {},
    });
    sim.plug({ serialNumber, deviceId: 50 });
  });
}

function done(value) {
  console.log(JSON.stringify(value));
  process.exit(0);
}

// A module whose exports cannot be stored.
function throwingExports() {
  return {
    get exports() {
      return {};
    },
    set exports(v) {
      throw new Error('x');
    },
  };
}

function dlopenExportsSetterThrows() {
  const first = outcome(() => process.dlopen(throwingExports(), addonPath));
  const m = { exports: {} };
  process.dlopen(m, addonPath);
  startAndAttach(m.exports, 8101).then(({ attached }) => done({ first, attached }));
}

function dlopenSetTrapThrows() {
  const m = new Proxy({ exports: {} }, { set() { throw new Error('x'); } });
  done({ first: outcome(() => process.dlopen(m, addonPath)), again: outcome(() => process.dlopen(m, addonPath)) });
}

function dlopenGetTrapThrows() {
  const m = new Proxy({}, { get() { throw new Error('x'); } });
  done({ first: outcome(() => process.dlopen(m, addonPath)) });
}

function dlopenFrozenModule() {
  const m = Object.freeze({ exports: Object.freeze({}) });
  done({ first: outcome(() => process.dlopen(m, addonPath)), exports: typeof m.exports });
}

function dlopenAtEveryDepth() {
  process.dlopen({ exports: {} }, addonPath);
  const counts = atEveryDepth(() => process.dlopen({ exports: {} }, addonPath));
  done({ outcomes: Object.keys(counts).sort() });
}

function firstCallAtEveryDepth() {
  const calorix = require(packageDir);
  const options = { onAttached() {}, onDetached() {}, onError() {} };
  const counts = atEveryDepth(() => calorix(options));
  startAndAttach(calorix, 8102).then(({ attached }) => done({ outcomes: Object.keys(counts).sort(), attached }));
}

function optionsTrapsThrow() {
  const calorix = require(packageDir);
  const fn = () => {};
  const traps = {
    has: new Proxy({}, { has() { throw new Error('x'); } }),
    get: new Proxy({ onAttached: fn, onDetached: fn, onError: fn }, { get() { throw new Error('x'); } }),
    getOwnPropertyDescriptor: new Proxy(
      { onAttached: fn, onDetached: fn, onError: fn },
      { getOwnPropertyDescriptor() { throw new Error('x'); } },
    ),
    'second read': (() => {
      let reads = 0;
      return {
        onAttached: fn,
        onDetached: fn,
        get onError() {
          if (++reads > 1) throw new Error('x');
          return fn;
        },
      };
    })(),
  };
  const outcomes = Object.fromEntries(Object.entries(traps).map(([name, options]) => [name, outcome(() => calorix(options))]));
  startAndAttach(calorix, 8103).then(({ attached }) => done({ outcomes, attached }));
}

function inputsThrow() {
  const calorix = require(packageDir);
  startAndAttach(calorix, 8104).then(({ api }) => {
    const getter = [0, 1];
    Object.defineProperty(getter, 1, { get() { throw new Error('x'); } });
    const inputs = {
      getter,
      valueOf: [0, { valueOf() { throw new Error('x'); } }],
      toPrimitive: [{ [Symbol.toPrimitive]() { throw new Error('x'); } }],
    };
    const reads = Object.fromEntries(
      Object.entries(inputs).map(([name, list]) => [name, outcome(() => api.TemperatureSensor.getTemperature(8104, list))]),
    );
    done({ reads, after: typeof api.TemperatureSensor.getTemperature(8104, [0])[0].temperature });
  });
}

function callbackThrows() {
  const calorix = require(packageDir);
  const sim = require(path.join(packageDir, 'lib', 'simulator.js'));
  const caught = [];
  const attached = [];
  let batches = 0;
  process.on('uncaughtException', (error) => {
    caught.push(error.message);
    sim.plug({ serialNumber: 8106, deviceId: 50 });
  });
  calorix({
    onAttached: (devices) => {
      if (devices.length === 0) return;
      attached.push(...devices.map((d) => d.serialNumber));
      if (++batches === 1) throw new Error('x');
      done({ caught, attached });
    },
    onDetached() {},
    onError() {},
  });
  sim.plug({ serialNumber: 8105, deviceId: 50 });
}

function workersTerminatedWhileLoading() {
  const { Worker } = require('node:worker_threads');
  const source = 'const p = ' + JSON.stringify(addonPath) + '; for (;;) process.dlopen({ exports: {} }, p);';
  let ended = 0;
  const rounds = 20;
  for (let i = 0; i < rounds; i++) {
    const worker = new Worker(source, { eval: true });
    worker.on('online', () => setTimeout(() => worker.terminate(), 5 + (i % 7) * 3));
    worker.on('exit', () => {
      if (++ended === rounds) startAndAttach(require(packageDir), 8107).then(({ attached }) => done({ ended, attached }));
    });
  }
}

// name: [scenario, expected report]
const cases = {
  'process.dlopen into a module whose exports setter throws': [
    scenario.dlopenExportsSetterThrows,
    { first: 'x', attached: [8101] },
  ],
  'process.dlopen into a proxy whose set trap throws': [scenario.dlopenSetTrapThrows, { first: 'x', again: 'x' }],
  'process.dlopen into a proxy whose get trap throws': [scenario.dlopenGetTrapThrows, { first: 'x' }],
  'process.dlopen into a frozen module: nothing is stored, nothing throws': [
    scenario.dlopenFrozenModule,
    { first: 'returned', exports: 'object' },
  ],
  'process.dlopen at every depth down to the edge of the stack': [
    scenario.dlopenAtEveryDepth,
    { outcomes: ['returned', 'stack'] },
  ],
  'the first call of the exported function at every depth, then a start that works': [
    scenario.firstCallAtEveryDepth,
    { outcomes: ['returned', 'stack'], attached: [8102] },
  ],
  'options as proxies whose traps throw': [
    scenario.optionsTrapsThrow,
    { outcomes: { has: 'x', get: 'x', getOwnPropertyDescriptor: 'returned', 'second read': 'x' }, attached: [8103] },
  ],
  'inputs of getTemperature whose getter, valueOf or Symbol.toPrimitive throws': [
    scenario.inputsThrow,
    { reads: { getter: 'x', valueOf: 'x', toPrimitive: 'x' }, after: 'number' },
  ],
  'a callback that throws: the exception reaches uncaughtException, later events still arrive': [
    scenario.callbackThrows,
    { caught: ['x'], attached: [8105, 8106] },
  ],
  'workers terminated while they load the add-on': [scenario.workersTerminatedWhileLoading, { ended: 20, attached: [8107] }],
};

test('exceptions that script causes reach the caller and never abort the process', async (t) => {
  for (const [name, [child, expected]] of Object.entries(cases)) {
    await t.test(name, async () => {
      const result = await runScenario(child, { journal: false });
      assert.equal(result.signal, null, `ended by ${result.signal}: ${result.stderr.slice(0, 500)}`);
      assert.equal(result.code, 0, result.stderr.slice(0, 500));
      assert.deepEqual(result.reports, [expected]);
    });
  }
});
