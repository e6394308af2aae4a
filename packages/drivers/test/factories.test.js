'use strict';
// The factories' script as the build makes it (scripts/factory-source.js),
// run in a context of its own: each result's keys and values from its slots,
// every count of a batch, literals that stay own data properties whatever
// the prototypes hold, strict mode, and no global read.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { runScenario, scenariosOf, assertClean } = require('./harness');

// Run as `node factories.test.js scenario <name> <args>`, this file is the
// child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, { stackOfAnElement });
if (!scenario) return;
const { factorySource, checkSource, sourceFile } = require('../scripts/factory-source');
const layout = require('../src/calorix/result_slots');

const packageDir = path.join(__dirname, '..');
const { slots, sizes, deviceKeys } = layout;
const slot = (result, name) => slots[result].indexOf(name);
const width = (result) => slots[result].length;

// The factories by name, made in a fresh context. With watchGlobals,
// `globals` records every global the script looks up from then on (and
// finds none of them).
function load({ readInput = () => {}, setUp, watchGlobals = false } = {}) {
  const globals = [];
  const sandbox = {};
  const context = vm.createContext(sandbox);
  if (setUp) vm.runInContext(`(${setUp})()`, context);
  const made = vm.runInContext(factorySource(), context, { filename: sourceFile })(readInput);
  // Looked up on the sandbox's prototype once the sandbox has no such
  // property: every name the script does not declare.
  if (watchGlobals) {
    Object.setPrototypeOf(sandbox, new Proxy({}, { get: (_target, key) => (globals.push(key), undefined) }));
  }
  const factories = Object.fromEntries(layout.factories.map((name, i) => [name, made[i]]));
  return { factories, context, globals };
}

// A scratch whose every slot holds a number of its own, so that each value
// of a result shows which slot it came from.
function scratch(length, Type = Float64Array, base = 0) {
  return Type.from({ length }, (_, i) => base + i * 7 + 1);
}

// The results are of the script's context: compared by their own
// properties, as copies made here.
const same = (actual, expected, message) => assert.deepEqual(structuredClone(actual), expected, message);

const device = (s, b, name, library) => ({
  serialNumber: s[b + slot('Device', 'serialNumber')] | 0,
  deviceName: name,
  deviceId: s[b + slot('Device', 'deviceId')] >>> 0,
  deviceClass: s[b + slot('Device', 'deviceClass')] >>> 0,
  deviceVersion: s[b + slot('Device', 'deviceVersion')] | 0,
  libraryVersion: library,
});

test('the script compiles alone; the build refuses one that lacks a factory or misnames a slot', () => {
  const text = fs.readFileSync(path.join(packageDir, sourceFile), 'utf8');
  assert.doesNotThrow(() => new vm.Script(text, { filename: sourceFile }));
  assert.match(text, /^\(function \(readInput\) \{\n {2}'use strict';$/m);
  assert.doesNotThrow(() => checkSource(factorySource(), layout));
  const missing = factorySource().replace('Devices_make,\n', '');
  assert.throws(() => checkSource(missing, layout), /hands back \[.*\], not the factories/);
  // A misspelled slot would be read as a global.
  const misspelled = factorySource().replace('s[b + ReadingSlot_temperature]', 's[b + ReadingSlot_temprature]');
  assert.notEqual(misspelled, factorySource());
  assert.throws(() => checkSource(misspelled, layout), /names ReadingSlot_temprature, which .* does not declare/);
});

test("the script's lines are the file's lines", () => {
  const text = fs.readFileSync(path.join(packageDir, sourceFile), 'utf8').split('\n');
  const source = factorySource().split('\n');
  const line = text.findIndex((l) => l.includes('function Devices_make('));
  assert.ok(line > 0);
  assert.equal(source[line], text[line]);
});

test('readings and ambient: the temperature when the code is 0, else the code, input first', () => {
  const { factories } = load();
  const s = new Float64Array(8);
  const cases = [
    { code: 0, input: 3, temperature: 21.5, expected: { input: 3, temperature: 21.5 } },
    { code: -0, input: 1.9, temperature: -40.25, expected: { input: 1, temperature: -40.25 } },
    { code: 13, input: 2, temperature: 99, expected: { input: 2, err: 13 } },
    { code: 2 ** 31 + 5, input: -1, temperature: 0, expected: { input: -1, err: -(2 ** 31) + 5 } },
  ];
  for (const { code, input, temperature, expected } of cases) {
    s[2 + slot('Reading', 'code')] = code;
    s[2 + slot('Reading', 'input')] = input;
    s[2 + slot('Reading', 'temperature')] = temperature;
    const reading = factories.Reading_toObject(s, 2);
    same(reading, expected);
    assert.deepEqual(Object.keys(reading), Object.keys(expected));
    s[1 + slot('Ambient', 'code')] = code;
    s[1 + slot('Ambient', 'temperature')] = temperature;
    const { input: _input, ...ambient } = expected;
    same(factories.Ambient_toObject(s, 1), ambient);
  }
});

test("a device's keys are deviceKeys, in every factory that makes one", () => {
  const { factories } = load();
  const s = scratch(64);
  const made = {
    Devices_toArray: factories.Devices_toArray(s, 3, 1, 'name', 'library')[0],
    Devices_make: (() => {
      const devices = [];
      factories.Devices_make(Int32Array.from(s), 1, ['name', 'library'], devices);
      return devices[0];
    })(),
    Details_toObject: factories.Details_toObject(s, 0, 'name', 'library', {}),
  };
  for (const [name, object] of Object.entries(made)) {
    assert.deepEqual(Object.keys(object).slice(0, deviceKeys.length), deviceKeys, name);
  }
  assert.deepEqual(Object.keys(made.Details_toObject).slice(deviceKeys.length), [
    'numberOfInputs',
    'ambientMax',
    'ambientMin',
    'inputs',
  ]);
});

test('device numbers: serial, version signed; id, class unsigned; from either array type', () => {
  const { factories } = load();
  const values = [-1, 2 ** 31 + 7, -5, 4294967295];
  const s = Float64Array.from(values);
  const expected = {
    serialNumber: -1,
    deviceName: 'n',
    deviceId: 2 ** 31 + 7,
    deviceClass: 4294967291,
    deviceVersion: -1,
    libraryVersion: 'l',
  };
  same(factories.Devices_toArray(s, 0, 1, 'n', 'l'), [expected]);
  const many = new Int32Array(width('ManyDevice'));
  values.forEach((value, i) => (many[i] = value));
  many[slot('ManyDevice', 'deviceName')] = 1;
  many[slot('ManyDevice', 'libraryVersion')] = 0;
  const devices = [];
  factories.Devices_make(many, 1, ['l', 'n'], devices);
  same(devices, [expected]);
});

// Every count a batch factory lists, and one past it: element i's values
// come from the slots at base + i * width.
test('batches: exactly n results for every n up to the batch size, each from its own slots', async (t) => {
  const { factories } = load();
  const reading = (s, b) =>
    s[b + slot('Reading', 'code')] === 0
      ? { input: s[b + slot('Reading', 'input')] | 0, temperature: s[b + slot('Reading', 'temperature')] }
      : { input: s[b + slot('Reading', 'input')] | 0, err: s[b + slot('Reading', 'code')] | 0 };
  await t.test('Readings_toArray', () => {
    for (let n = 0; n <= sizes.kReadingsPerBatch + 1; n++) {
      const s = scratch(5 + width('Reading') * n);
      for (let i = 0; i < n; i += 2) s[5 + width('Reading') * i + slot('Reading', 'code')] = 0;
      const expected =
        n > sizes.kReadingsPerBatch ? [] : Array.from({ length: n }, (_, i) => reading(s, 5 + width('Reading') * i));
      same(factories.Readings_toArray(s, 5, n), expected, `n = ${n}`);
    }
  });
  await t.test('Devices_toArray', () => {
    for (let n = 0; n <= sizes.kDevicesPerBatch + 1; n++) {
      const s = scratch(2 + width('Device') * n);
      const texts = Array.from({ length: 2 * sizes.kDevicesPerBatch }, (_, i) => `text ${i}`);
      const expected =
        n > sizes.kDevicesPerBatch
          ? []
          : Array.from({ length: n }, (_, i) => device(s, 2 + width('Device') * i, texts[2 * i], texts[2 * i + 1]));
      same(factories.Devices_toArray(s, 2, n, ...texts), expected, `n = ${n}`);
    }
  });
  await t.test('Details_toObject and its inputs', () => {
    const types = ['UNKNOWN', 'K', 'J', 'E', 'T'];
    for (let n = 0; n <= sizes.kInputsInLiteral + 1; n++) {
      const first = slot('Details', 'firstInput');
      const s = scratch(first + width('Input') * n);
      s[slot('Details', 'inputsListed')] = n;
      for (let i = 0; i < n; i++) s[first + width('Input') * i + slot('Input', 'thermocoupleType')] = i % 5;
      const inputs = {};
      for (let i = 0; n <= sizes.kInputsInLiteral && i < n; i++) {
        const b = first + width('Input') * i;
        inputs[i] = {
          input: i,
          temperatureMax: s[b + slot('Input', 'temperatureMax')],
          temperatureMin: s[b + slot('Input', 'temperatureMin')],
          thermocoupleType: types[i % 5],
        };
      }
      const expected = {
        ...device(s, 0, 'name', 'library'),
        numberOfInputs: s[slot('Details', 'numberOfInputs')] | 0,
        ambientMax: s[slot('Details', 'ambientMax')],
        ambientMin: s[slot('Details', 'ambientMin')],
        inputs,
      };
      same(factories.Details_toObject(s, 0, 'name', 'library', undefined), expected, `n = ${n}`);
    }
    const list = { 0: 'listed by the caller' };
    assert.equal(factories.Details_toObject(scratch(16), 0, 'name', 'library', list).inputs, list);
  });
  await t.test('Devices_make', () => {
    for (const n of [0, 1, 9, 40]) {
      const s = scratch(width('ManyDevice') * n, Int32Array);
      const texts = ['a', 'b', 'c'];
      for (let i = 0; i < n; i++) {
        s[width('ManyDevice') * i + slot('ManyDevice', 'deviceName')] = i % 3;
        s[width('ManyDevice') * i + slot('ManyDevice', 'libraryVersion')] = (i + 1) % 3;
      }
      const devices = [];
      factories.Devices_make(s, n, texts, devices);
      const expected = Array.from({ length: n }, (_, i) =>
        device(s, width('ManyDevice') * i, texts[i % 3], texts[(i + 1) % 3]),
      );
      same(devices, expected, `n = ${n}`);
    }
  });
});

test('an array call: each element converted and read in order, a batch made, more left to the caller', () => {
  const events = [];
  const s = new Float64Array(slot('ArrayRead', 'firstReading') + width('Reading') * sizes.kReadingsPerBatch);
  const { factories } = load({
    readInput: () => {
      const input = s[slot('ArrayRead', 'element')];
      events.push(`read ${input}`);
      const at = slot('ArrayRead', 'firstReading') + width('Reading') * Math.min(input, sizes.kReadingsPerBatch - 1);
      s[at + slot('Reading', 'input')] = input;
      s[at + slot('Reading', 'temperature')] = input + 0.5;
      s[at + slot('Reading', 'code')] = 0;
    },
  });
  const element = (value) => ({ valueOf: () => (events.push(`convert ${value}`), value) });
  const few = factories.Readings_ofInputs(s, 0, [element(0), element(1), '2']);
  same(few, [0, 1, 2].map((input) => ({ input, temperature: input + 0.5 })));
  assert.deepEqual(events, ['convert 0', 'read 0', 'convert 1', 'read 1', 'read 2']);
  const all = Array.from({ length: sizes.kReadingsPerBatch }, (_, i) => i);
  assert.equal(factories.Readings_ofInputs(s, 0, all).length, sizes.kReadingsPerBatch);
  events.length = 0;
  assert.equal(factories.Readings_ofInputs(s, 0, [...all, 0]), undefined);
  assert.equal(events.length, sizes.kReadingsPerBatch + 1);
});

// Setters for every key a result has, and for indices, on the prototypes
// that object and array literals would meet: none may run, and each result
// keeps own, writable, enumerable data properties.
test('results stay own data properties under setters on Object.prototype and Array.prototype', () => {
  const keys = [
    ...new Set([...deviceKeys, 'input', 'temperature', 'err', 'numberOfInputs', 'ambientMax', 'ambientMin', 'inputs']),
    ...['temperatureMax', 'temperatureMin', 'thermocoupleType', 'code', 'description'],
    ...Array.from({ length: 10 }, (_, i) => String(i)),
  ];
  const { factories, context } = load({
    setUp: `() => {
      globalThis.setterCalls = [];
      for (const key of ${JSON.stringify(keys)}) {
        for (const prototype of [Object.prototype, Array.prototype]) {
          Object.defineProperty(prototype, key, { configurable: true, get() {}, set() { setterCalls.push(key); } });
        }
      }
    }`,
  });
  const s = scratch(64);
  s[slot('Reading', 'code')] = 0;
  const results = [
    factories.Reading_toObject(s, 0),
    factories.Reading_toObject(s, 1),
    factories.Ambient_toObject(s, 0),
    factories.Readings_toArray(s, 0, sizes.kReadingsPerBatch),
    factories.Devices_toArray(s, 0, sizes.kDevicesPerBatch, ...Array(2 * sizes.kDevicesPerBatch).fill('t')),
    factories.Input_toObject(s, 0, 4),
    factories.SensorError_toObject(s, 0, 'text'),
  ];
  const details = scratch(64);
  details[slot('Details', 'inputsListed')] = sizes.kInputsInLiteral;
  results.push(factories.Details_toObject(details, 0, 'n', 'l', undefined));
  const walk = (value, where) => {
    if (typeof value !== 'object' || value === null) return;
    const own = Object.getOwnPropertyNames(value).filter((key) => key !== 'length');
    assert.ok(own.length > 0, `${where} has own properties`);
    for (const key of own) {
      const descriptor = Object.getOwnPropertyDescriptor(value, key);
      assert.ok('value' in descriptor && descriptor.writable && descriptor.enumerable, `${where}.${key}`);
      walk(descriptor.value, `${where}.${key}`);
    }
  };
  results.forEach((result, i) => walk(result, `result ${i}`));
  assert.equal(results[3].length, sizes.kReadingsPerBatch);
  assert.deepEqual(Object.keys(results[7].inputs).length, sizes.kInputsInLiteral);
  same(vm.runInContext('setterCalls', context), []);
});

test('strict mode: a getter an array call meets cannot reach the factory through caller', () => {
  const { factories, context } = load();
  const elements = vm.runInContext(
    `globalThis.callers = [];
     [Object.defineProperty({}, 'valueOf', { value: function valueOf() { callers.push(valueOf.caller); return 0; } })]`,
    context,
  );
  factories.Readings_ofInputs(new Float64Array(64), 0, elements);
  same(vm.runInContext('callers', context), [null]);
  for (const factory of Object.values(factories)) {
    assert.throws(() => factory.caller, { name: 'TypeError' });
  }
});

// Every path of every factory: each case of the batches and one past them,
// a reading and an ambient both ways, the details with inputs listed.
test('the factories read no global', () => {
  const { factories, globals } = load({ watchGlobals: true });
  const s = scratch(256);
  const texts = Array(2 * sizes.kDevicesPerBatch).fill('t');
  const most = Math.max(sizes.kReadingsPerBatch, sizes.kDevicesPerBatch, sizes.kInputsInLiteral) + 1;
  for (let n = 0; n <= most; n++) {
    factories.Readings_toArray(s, 0, n);
    factories.Devices_toArray(s, 0, n, ...texts);
    factories.Readings_ofInputs(s, 0, Array(n).fill(0));
    factories.Devices_make(new Int32Array(width('ManyDevice') * n), n, ['a'], []);
    s[slot('Details', 'inputsListed')] = n;
    factories.Details_toObject(s, 0, 'n', 'l', undefined);
  }
  for (const code of [0, 1]) {
    s[slot('Reading', 'code')] = code;
    s[slot('Ambient', 'code')] = code;
    factories.Reading_toObject(s, 0);
    factories.Ambient_toObject(s, 0);
  }
  factories.Details_toObject(s, 0, 'n', 'l', {});
  factories.Input_toObject(s, 0, 1);
  factories.SensorError_toObject(s, 0, 'd');
  assert.deepEqual(globals, []);
});

// binding.gyp's action makes the headers from its inputs; a build of the
// same stamp is kept (scripts/build.js), so each input must count in it.
test("the build is made again when an input of the factories' headers changes", () => {
  const { buildStamp } = require('../scripts/build');
  const gyp = fs.readFileSync(path.join(packageDir, 'binding.gyp'), 'utf8').replace(/^\s*#.*$/gm, '');
  const target = vm.runInNewContext(`(${gyp})`).targets.find(({ target_name: name }) => name === 'calorix');
  const [{ inputs }] = target.actions;
  assert.ok(inputs.includes(sourceFile.split(path.sep).join('/')));
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'calorix-factories-'));
  try {
    for (const entry of ['binding.gyp', 'src', 'scripts']) {
      fs.cpSync(path.join(packageDir, entry), path.join(dir, entry), { recursive: true });
    }
    const choice = { vendor: false, strict: false, debug: false, libraryDir: null };
    let before = buildStamp(choice, {}, dir).sources;
    for (const input of inputs) {
      fs.appendFileSync(path.join(dir, input), '\n');
      const after = buildStamp(choice, {}, dir).sources;
      assert.notEqual(after, before, input);
      before = after;
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The add-on's own copy of the script: a frame of it in a stack trace names
// factories.js and the line there. A getter of an element runs from the
// factory too, even after elements the module read itself.
async function stackOfAnElement({ calorix, sim, waitFor, board, noop, report }) {
  let attached = 0;
  const { TemperatureSensor } = calorix({ onAttached: () => attached++, onDetached: noop, onError: noop });
  sim.plug(board(61));
  await waitFor(() => attached === 1);
  const frameOf = (stack) => stack.split('\n').find((line) => line.includes('Readings_ofInputs')) ?? stack;
  try {
    TemperatureSensor.getTemperature(61, [0, { valueOf: () => { throw new Error('element'); } }]);
  } catch (error) {
    report(frameOf(error.stack));
  }
  const withGetter = [0, 0];
  Object.defineProperty(withGetter, 1, { get: () => (report(frameOf(new Error('getter').stack)), 0) });
  TemperatureSensor.getTemperature(61, withGetter);
  process.exit(0);
}

test("a stack trace through the add-on's factories names the line of factories.js", async () => {
  const result = await runScenario(scenario.stackOfAnElement);
  assertClean(result);
  const lines = fs.readFileSync(path.join(packageDir, sourceFile), 'utf8').split('\n');
  const frameAt = (text) => {
    const line = lines.findIndex((each) => each.includes(text)) + 1;
    assert.ok(line > 0, text);
    return new RegExp(`at Readings_ofInputs \\(calorix/src/calorix/factories\\.js:${line}:\\d+\\)$`);
  };
  assert.equal(result.reports.length, 2);
  for (const report of result.reports) assert.match(report, frameAt('= +inputs[n];'));
});
