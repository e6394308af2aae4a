'use strict';
// Loading the package again in one process, as programs and test runners
// do: one cache entry cleared, the whole cache, a runner's own module
// registry (in this context or a new one). Every load returns a working
// function with sensorLibrary and failureNames, and loading the package
// loads nothing of the simulator's control side.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScenario, scenariosOf, packageDir } = require('./harness');

// Each pattern makes, once per child, the load() that loads the package once
// more. The child reads it while the file is still being evaluated: it comes
// before the scenarios run.
const patterns = {
  'the package entry deleted from the require cache': () => () => {
    delete require.cache[require.resolve(packageDir)];
    return require(packageDir);
  },
  'the add-on entry deleted from the require cache': () => () => {
    delete require.cache[require.resolve(packageDir)];
    delete require.cache[path.join(process.env.CALORIX_BUILD_DIR || path.join(packageDir, 'build', 'Release'), 'calorix.node')];
    return require(packageDir);
  },
  'the whole require cache cleared': () => () => {
    for (const key of Object.keys(require.cache)) delete require.cache[key];
    return require(packageDir);
  },
  "a runner's fresh registry in this context": () => () => registryLoad(null),
  "a runner's fresh registry in a new context": () => {
    const context = require('node:vm').createContext({ process });
    return () => registryLoad(context);
  },
};

// Run as `node reload.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, { loadThriceAndStart, simulatorNotLoaded });
if (!scenario) return;

// A runner's registry evaluates each module's source in a wrapper of its own
// with its own cache, and leaves add-ons to Node's require, as test runners
// that reset their registry between tests do. context null: this context.
function registryLoad(context) {
  const fs = require('node:fs');
  const vm = require('node:vm');
  const Module = require('node:module');
  const cache = new Map();
  const load = (file) => {
    if (file.endsWith('.node')) return require(file);
    if (cache.has(file)) return cache.get(file).exports;
    const module = { exports: {} };
    cache.set(file, module);
    const localRequire = (request) =>
      request.startsWith('node:') ? require(request) : load(require.resolve(request, { paths: [path.dirname(file)] }));
    const source = Module.wrap(fs.readFileSync(file, 'utf8'));
    const wrapper = context
      ? vm.runInContext(source, context, { filename: file })
      : vm.runInThisContext(source, { filename: file });
    wrapper.call(module.exports, module.exports, localRequire, module, file, path.dirname(file));
    return module.exports;
  };
  return load(require.resolve(packageDir));
}

// Loads the package three times by the pattern, then starts the last
// function and waits for a board's attach through it.
function loadThriceAndStart(_, patternName) {
  const load = patterns[patternName]();
  const loaded = [];
  for (let i = 0; i < 3; i++) loaded.push(load());
  const last = loaded.at(-1);
  const sim = require(path.join(packageDir, 'lib', 'simulator.js'));
  const api = last({
    onAttached: (devices) => {
      if (devices.length === 0) return;
      console.log(
        JSON.stringify({
          types: loaded.map((fn) => typeof fn),
          libraries: loaded.map((fn) => fn.sensorLibrary),
          names: loaded.map((fn) => fn.failureNames[106]),
          attached: devices.map((device) => device.serialNumber),
          ambient: typeof api.TemperatureSensor.getAmbient(7001).temperature,
        }),
      );
      process.exit(0);
    },
    onDetached() {},
    onError() {},
  });
  sim.plug({ serialNumber: 7001, deviceId: 50 });
}

test('every reload pattern returns a working function with its properties', async (t) => {
  for (const name of Object.keys(patterns)) {
    await t.test(name, async () => {
      const result = await runScenario(scenario.loadThriceAndStart, { args: [name], journal: false });
      assert.equal(result.code, 0, result.stderr);
      assert.deepEqual(result.reports, [
        {
          types: ['function', 'function', 'function'],
          libraries: ['simulated', 'simulated', 'simulated'],
          names: ['UNKNOWN_VALUE', 'UNKNOWN_VALUE', 'UNKNOWN_VALUE'],
          attached: [7001],
          ambient: 'number',
        },
      ]);
    });
  }
});

// The modules the package's load adds to the require cache (this file and
// the harness's are there already), and whether the simulator's control
// add-on is mapped before the start, after it, and once asked for.
function simulatorNotLoaded() {
  const fs = require('node:fs');
  const mapped = () => fs.readFileSync('/proc/self/maps', 'utf8');
  const cachedBefore = new Set(Object.keys(require.cache));
  const calorix = require(packageDir);
  const before = {
    modules: Object.keys(require.cache)
      .filter((file) => !cachedBefore.has(file))
      .map((file) => path.basename(file)),
    mapped: mapped().includes('calorix_simulator.node'),
    addon: mapped().includes('calorix.node'),
  };
  calorix({ onAttached() {}, onDetached() {}, onError() {} });
  const started = mapped().includes('calorix_simulator.node');
  require(path.join(packageDir, 'lib', 'simulator.js'));
  console.log(JSON.stringify({ ...before, started, asked: mapped().includes('calorix_simulator.node') }));
  process.exit(0);
}

test('loading the package loads nothing of the simulator until it is asked for', async () => {
  const result = await runScenario(scenario.simulatorNotLoaded, { journal: false });
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.reports, [
    {
      modules: ['index.js', 'calorix.node'],
      mapped: false,
      addon: true,
      started: false,
      asked: true,
    },
  ]);
});
