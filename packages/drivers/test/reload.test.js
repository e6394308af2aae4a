'use strict';
// Loading the package again in one process, as programs and test runners
// do: one cache entry cleared, the whole cache, a runner's own module
// registry (in this context or a new one). Every load returns a working
// function with sensorLibrary and failureNames, and loading the package
// loads nothing of the simulator's control side.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { packageDir } = require('./harness');

// Each pattern is the source of load(), which loads the package once more.
// A runner's registry evaluates each module's source in a wrapper of its own
// with its own cache, and leaves add-ons to Node's require, as test runners
// that reset their registry between tests do.
const registry = (contextCode) => `
  const fs = require('node:fs');
  const vm = require('node:vm');
  const Module = require('node:module');
  const context = ${contextCode};
  const registryLoad = () => {
    const cache = new Map();
    const load = (file) => {
      if (file.endsWith('.node')) return require(file);
      if (cache.has(file)) return cache.get(file).exports;
      const module = { exports: {} };
      cache.set(file, module);
      const localRequire = (request) =>
        request.startsWith('node:') ? require(request) : load(require.resolve(request, { paths: [path.dirname(file)] }));
      const source = Module.wrap(fs.readFileSync(file, 'utf8'));
      const wrapper = context ? vm.runInContext(source, context, { filename: file }) : vm.runInThisContext(source, { filename: file });
      wrapper.call(module.exports, module.exports, localRequire, module, file, path.dirname(file));
      return module.exports;
    };
    return load(require.resolve(packageDir));
  };`;

const patterns = {
  'the package entry deleted from the require cache': `
    const load = () => { delete require.cache[require.resolve(packageDir)]; return require(packageDir); };`,
  'the add-on entry deleted from the require cache': `
    const load = () => {
      delete require.cache[require.resolve(packageDir)];
      delete require.cache[path.join(process.env.CALORIX_BUILD_DIR || path.join(packageDir, 'build', 'Release'), 'calorix.node')];
      return require(packageDir);
    };`,
  'the whole require cache cleared': `
    const load = () => { for (const key of Object.keys(require.cache)) delete require.cache[key]; return require(packageDir); };`,
  "a runner's fresh registry in this context": `${registry('null')}
    const load = registryLoad;`,
  "a runner's fresh registry in a new context": `${registry('vm.createContext({ process })')}
    const load = registryLoad;`,
};

// Loads the package three times by the pattern, then starts the last
// function and waits for a board's attach through it.
function runPattern(patternSource) {
  const source = `
    const path = require('node:path');
    const packageDir = ${JSON.stringify(packageDir)};
    ${patternSource}
    const loaded = [];
    for (let i = 0; i < 3; i++) loaded.push(load());
    const last = loaded.at(-1);
    const sim = require(path.join(packageDir, 'lib', 'simulator.js'));
    const api = last({
      onAttached: (devices) => {
        if (devices.length === 0) return;
        console.log(JSON.stringify({
          types: loaded.map((fn) => typeof fn),
          libraries: loaded.map((fn) => fn.sensorLibrary),
          names: loaded.map((fn) => fn.failureNames[106]),
          attached: devices.map((device) => device.serialNumber),
          ambient: typeof api.TemperatureSensor.getAmbient(7001).temperature,
        }));
        process.exit(0);
      },
      onDetached() {},
      onError() {},
    });
    sim.plug({ serialNumber: 7001, deviceId: 50 });`;
  return spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 60000 });
}

test('every reload pattern returns a working function with its properties', async (t) => {
  for (const [name, patternSource] of Object.entries(patterns)) {
    await t.test(name, () => {
      const result = runPattern(patternSource);
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(JSON.parse(result.stdout), {
        types: ['function', 'function', 'function'],
        libraries: ['simulated', 'simulated', 'simulated'],
        names: ['UNKNOWN_VALUE', 'UNKNOWN_VALUE', 'UNKNOWN_VALUE'],
        attached: [7001],
        ambient: 'number',
      });
    });
  }
});

test('loading the package loads nothing of the simulator until it is asked for', () => {
  const source = `
    const fs = require('node:fs');
    const mapped = () => fs.readFileSync('/proc/self/maps', 'utf8');
    const calorix = require(${JSON.stringify(packageDir)});
    const before = { modules: Object.keys(require.cache).map((file) => require('node:path').basename(file)),
      mapped: mapped().includes('calorix_simulator.node'), addon: mapped().includes('calorix.node') };
    calorix({ onAttached() {}, onDetached() {}, onError() {} });
    const started = mapped().includes('calorix_simulator.node');
    require(${JSON.stringify(path.join(packageDir, 'lib', 'simulator.js'))});
    console.log(JSON.stringify({ ...before, started, asked: mapped().includes('calorix_simulator.node') }));
    process.exit(0);`;
  const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), {
    modules: ['index.js', 'calorix.node'],
    mapped: false,
    addon: true,
    started: false,
    asked: true,
  });
});
