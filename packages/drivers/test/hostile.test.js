'use strict';
// Hostile input: every API function called with arbitrary script values
// (numbers at every edge, strings, symbols, bigints, null, undefined,
// objects with throwing getters and conversions, proxies, sparse, frozen and
// growing arrays, functions). Each call must return a well-formed result or
// throw the documented error or the value's own exception; a throwing call
// calls no library function and leaves the sensor table as it was.
//
// fast-check runs in a child process (the module starts once per process).
// Each generated value is described by a plain recipe; the recipe is built twice,
// once for a model of the documented behaviour written here in script, once
// for the call into the module, and the two outcomes must agree.
//
// A second test turns the environment hostile instead: setters on the
// prototypes that results are built on, a setter that detaches any buffer
// among its callers' arguments, and calls at the edge of the stack.
//
// CALORIX_HOSTILE_RUNS: runs per property (default 300).
// CALORIX_HOSTILE_SEED: fast-check seed (default: a new one, printed).
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, assertClean } = require('./harness');

const RUNS = Number(process.env.CALORIX_HOSTILE_RUNS || 300);
const SEED = Number(process.env.CALORIX_HOSTILE_SEED || (Date.now() ^ (Math.random() * 0x7fffffff)) | 0);

async function hostileChild(numRuns, seed) {
  const fc = require(require.resolve('fast-check', { paths: [packageDir] }));

  // ---- The world: three open sensors and one board of another kind.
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
  const inputsOf = (b) => b.inputs ?? sim.defaultBoard.inputs;
  const ambientOf = (b) => ({ ...sim.defaultBoard.ambient, ...b.ambient });

  const attached = new Set();
  const goodOptions = {
    onAttached: (devices) => devices.forEach((device) => attached.add(device.serialNumber)),
    onDetached: noop,
    onError: noop,
  };
  const api = calorix(goodOptions);
  boards.forEach((b) => sim.plug(b));
  await waitFor(() => openSerials.every((serial) => attached.has(serial)));
  sim.settle(5000);
  const { libraryVersion } = api.Manager.listDevices()[0];
  sim.journal.start();
  const codes = sim.errorCodes;

  // ---- Building values from recipes. Every build is fresh: its getters count
  // their own reads, and the exceptions they throw are collected in `thrown`.
  class HostileError extends Error {}
  const hostileThrow = (ctx, label) => {
    const error = new HostileError(label);
    ctx.thrown.push(error);
    throw error;
  };
  const recorder = () => noop;
  // Array.isArray sees through a proxy of an array; the module's array test
  // (V8's IsArray) does not.
  const proxies = new WeakSet();
  const asProxy = (target, handler) => {
    const proxy = new Proxy(target, handler);
    proxies.add(proxy);
    return proxy;
  };
  const isPlainArray = (value) => !proxies.has(value) && Array.isArray(value);

  function build(recipe, ctx) {
    switch (recipe.k) {
      case 'num':
      case 'str':
      case 'bigint':
        return recipe.v;
      case 'sym':
        return Symbol(recipe.d);
      case 'const':
        return {
          null: null,
          undefined: undefined,
          true: true,
          false: false,
          emptyObject: {},
          date: new Date(0),
          regexp: /1001/,
          typed: new Int32Array([1, 2]),
          boxed: new Number(1001),
          boxedString: new String('1'),
          iterator: Symbol.iterator,
        }[recipe.v];
      case 'fn':
        return recipe.arrow ? () => 1001 : function named() {};
      case 'valueOf':
        return { valueOf: () => build(recipe.ret, ctx) };
      case 'throwing':
        if (recipe.how === 'toPrimitive') return { [Symbol.toPrimitive]: () => hostileThrow(ctx, 'toPrimitive') };
        if (recipe.how === 'toString') return { valueOf: () => ({}), toString: () => hostileThrow(ctx, 'toString') };
        return { valueOf: () => hostileThrow(ctx, 'valueOf') };
      case 'proxy': {
        const target = { object: {}, array: [1, 2, 3], function: function target() {} }[recipe.target];
        if (recipe.traps === 'revoked') {
          const { proxy, revoke } = Proxy.revocable(target, {});
          revoke();
          proxies.add(proxy);
          return proxy;
        }
        if (recipe.traps === 'transparent') return asProxy(target, {});
        const trap = (name) => () => hostileThrow(ctx, `proxy ${name}`);
        return asProxy(target, { get: trap('get'), has: trap('has'), getOwnPropertyDescriptor: trap('gopd') });
      }
      case 'array':
        return buildArray(recipe, ctx);
      case 'options':
        return buildOptions(recipe, ctx);
      default:
        throw new Error(`unknown recipe ${JSON.stringify(recipe)}`);
    }
  }

  function buildArray(recipe, ctx) {
    const array = recipe.subclass ? new (class Inputs extends Array {})() : [];
    recipe.elems.forEach((elem, i) => {
      if (!elem.hole) array[i] = build(elem, ctx);
    });
    if (recipe.length > array.length) array.length = recipe.length; // trailing holes
    for (const getter of recipe.getters) {
      if (getter.at >= array.length) continue;
      let reads = 0;
      Object.defineProperty(array, getter.at, {
        configurable: true,
        enumerable: true,
        get() {
          reads++;
          if (getter.mode === 'throw') return hostileThrow(ctx, `element ${getter.at}`);
          if (getter.mode === 'truncate') array.length = Math.min(array.length, getter.to);
          if (getter.mode === 'grow' && reads === 1) array.push(getter.at);
          return build(getter.value, ctx);
        },
      });
    }
    if (recipe.frozen) Object.freeze(array);
    return array;
  }

  const CALLBACK_KEYS = ['onAttached', 'onDetached', 'onError'];

  function defineCallback(target, proto, key, prop, ctx) {
    if (prop.p === 'absent') return;
    if (prop.p === 'fn') target[key] = recorder();
    else if (prop.p === 'inherited') proto[key] = recorder();
    else if (prop.p === 'value') target[key] = build(prop.v, ctx);
    else {
      let reads = 0;
      Object.defineProperty(target, key, {
        enumerable: true,
        get() {
          reads++;
          if (prop.p === 'throwOnRead' && reads === prop.n) return hostileThrow(ctx, `getter ${key} read ${reads}`);
          if (prop.p === 'fnThenValue' && reads > 1) return build(prop.v, ctx);
          return recorder();
        },
      });
    }
  }

  function buildOptions(recipe, ctx) {
    const proto = {};
    const base = { plain: {}, function: function options() {}, array: [], nullProto: Object.create(null) }[recipe.base] ?? {};
    const target = recipe.base === 'nullProto' ? base : Object.setPrototypeOf(base, Object.setPrototypeOf(proto, Object.getPrototypeOf(base)));
    CALLBACK_KEYS.forEach((key) => defineCallback(target, proto, key, recipe.props[key], ctx));
    if (recipe.proxy === 'none') return target;
    return asProxy(target, {
      [recipe.proxy]: (t, key, ...rest) =>
        key === recipe.proxyKey ? hostileThrow(ctx, `options ${recipe.proxy} ${key}`) : Reflect[recipe.proxy](t, key, ...rest),
    });
  }

  // ---- Arbitraries producing recipes.
  const EDGE_NUMBERS = [0, -0, NaN, Infinity, -Infinity, 1, -1, 0.5, -0.5, 1.5, 2.9, 2 ** 31 - 1, 2 ** 31, -(2 ** 31),
    2 ** 32 - 1, 2 ** 32, 2 ** 32 + 1, 2 ** 53, -(2 ** 53), 2 ** 63, -(2 ** 63), 2 ** 64, 1e21, Number.MAX_VALUE,
    Number.MIN_VALUE, Number.EPSILON, 1001, 1002, 3003, 5, 1001.5, 2147483647];
  const num = fc
    .oneof(fc.constantFrom(...EDGE_NUMBERS), fc.integer({ min: -3, max: 6 }), fc.integer(), fc.double())
    .map((v) => ({ k: 'num', v }));
  const str = fc
    .oneof(fc.constantFrom('', '0', '1', '2', '1001', ' 1 ', '0x10', '1e3', 'abc', '-1', 'Infinity', '4294967295'), fc.string())
    .map((v) => ({ k: 'str', v }));
  const bigint = fc.oneof(fc.constantFrom(0n, 1n, -1n, 1001n, 2n ** 64n), fc.bigInt()).map((v) => ({ k: 'bigint', v }));
  const sym = fc.constantFrom('s', '1001').map((d) => ({ k: 'sym', d }));
  const constant = fc
    .constantFrom('null', 'undefined', 'true', 'false', 'emptyObject', 'date', 'regexp', 'typed', 'boxed', 'boxedString', 'iterator')
    .map((v) => ({ k: 'const', v }));
  const fn = fc.boolean().map((arrow) => ({ k: 'fn', arrow }));
  const primitive = fc.oneof(num, str, bigint, sym, constant);
  const throwing = fc.constantFrom('valueOf', 'toPrimitive', 'toString').map((how) => ({ k: 'throwing', how }));
  const proxy = fc.record({
    k: fc.constant('proxy'),
    target: fc.constantFrom('object', 'array', 'function'),
    traps: fc.constantFrom('throw', 'transparent', 'revoked'),
  });
  const valueOf = primitive.map((ret) => ({ k: 'valueOf', ret }));
  const element = fc.oneof(
    { arbitrary: num, weight: 4 },
    { arbitrary: fc.oneof(str, bigint, sym, constant, fn, throwing, proxy, valueOf), weight: 3 },
    { arbitrary: fc.constant({ hole: true }), weight: 1 },
  );
  const array = fc
    .record({
      elems: fc.array(element, { maxLength: 8 }),
      length: fc.nat({ max: 10 }),
      frozen: fc.boolean(),
      subclass: fc.boolean(),
      getters: fc.array(
        fc.record({
          at: fc.nat({ max: 9 }),
          mode: fc.constantFrom('throw', 'value', 'truncate', 'grow'),
          to: fc.nat({ max: 4 }),
          value: fc.oneof(num, str, constant),
        }),
        { maxLength: 2 },
      ),
    })
    .map((fields) => ({ k: 'array', ...fields }));
  const callbackProp = fc.oneof(
    { arbitrary: fc.constantFrom({ p: 'fn' }, { p: 'inherited' }), weight: 6 },
    { arbitrary: fc.constant({ p: 'absent' }), weight: 1 },
    { arbitrary: fc.oneof(primitive, fn, proxy).map((v) => ({ p: 'value', v })), weight: 1 },
    { arbitrary: fc.integer({ min: 1, max: 2 }).map((n) => ({ p: 'throwOnRead', n })), weight: 1 },
    { arbitrary: primitive.map((v) => ({ p: 'fnThenValue', v })), weight: 1 },
  );
  const options = fc.record({
    k: fc.constant('options'),
    base: fc.constantFrom('plain', 'function', 'array', 'nullProto'),
    props: fc.record({ onAttached: callbackProp, onDetached: callbackProp, onError: callbackProp }),
    proxy: fc.constantFrom('none', 'none', 'has', 'get'),
    proxyKey: fc.constantFrom(...CALLBACK_KEYS),
  });
  const hostile = fc.oneof(primitive, fn, throwing, proxy, valueOf, array, options);
  const serialArg = fc.oneof(
    { arbitrary: fc.constantFrom(...openSerials).map((v) => ({ k: 'num', v })), weight: 3 },
    // Well formed, but no open sensor: never plugged, or not a temperature board.
    { arbitrary: fc.constantFrom(0, 5, 1003, 3003, 2147483646).map((v) => ({ k: 'num', v })), weight: 1 },
    { arbitrary: hostile, weight: 2 },
  );
  const inputArg = fc.oneof(
    { arbitrary: fc.integer({ min: -2, max: 6 }).map((v) => ({ k: 'num', v })), weight: 2 },
    { arbitrary: array, weight: 3 },
    { arbitrary: hostile, weight: 2 },
  );
  const extraArgs = fc.array(hostile, { maxLength: 2 });

  // ---- The model: what each call must do, written from the API's rules.
  const isObject = (value) => (typeof value === 'object' && value !== null) || typeof value === 'function';
  const isWhole = (value, max) =>
    typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= max && !Object.is(value, -0);
  const THERMOCOUPLE = { 1: 'K', 2: 'J', 3: 'E', 4: 'T' };
  const boardOf = (serial) => boards.find((b) => b.serialNumber === serial);

  const deviceObject = (b) => ({
    serialNumber: b.serialNumber,
    deviceName: b.deviceName === undefined ? sim.defaultBoard.deviceName : b.deviceName ?? '',
    deviceId: b.deviceId ?? sim.defaultBoard.deviceId,
    deviceClass: b.deviceClass ?? sim.defaultBoard.deviceClass,
    deviceVersion: b.deviceVersion ?? sim.defaultBoard.deviceVersion,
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

  const call = {
    exported: (values) => calorix(...values),
    listDevices: (values) => api.Manager.listDevices(...values),
    getTemperature: (values) => api.TemperatureSensor.getTemperature(...values),
    getAmbient: (values) => api.TemperatureSensor.getAmbient(...values),
    getDetails: (values) => api.TemperatureSensor.getDetails(...values),
  };

  // ---- Comparing outcomes.
  function sameShape(actual, expected, where) {
    if (expected === 'api') {
      const ok =
        isObject(actual) &&
        Object.keys(actual).join() === 'version,Manager,TemperatureSensor' &&
        actual.version === '1' &&
        typeof actual.Manager.listDevices === 'function' &&
        Object.keys(actual.TemperatureSensor).join() === 'getTemperature,getAmbient,getDetails';
      if (!ok) throw new Error(`${where}: not an API object`);
      return;
    }
    if (typeof expected !== 'object' || expected === null) {
      if (!Object.is(actual, expected)) throw new Error(`${where}: ${String(actual)} instead of ${String(expected)}`);
      return;
    }
    if (Array.isArray(expected) !== Array.isArray(actual) || Object.getPrototypeOf(actual) !== Object.getPrototypeOf(expected)) {
      throw new Error(`${where}: wrong kind of object`);
    }
    const keys = Object.keys(actual).join();
    if (keys !== Object.keys(expected).join()) throw new Error(`${where}: keys ${keys} instead of ${Object.keys(expected)}`);
    for (const key of Object.keys(expected)) sameShape(actual[key], expected[key], `${where}.${key}`);
  }

  function sameError(actual, expected, actualCtx, expectedCtx, where) {
    const own = expectedCtx.thrown.indexOf(expected);
    if (own >= 0) {
      if (actualCtx.thrown.indexOf(actual) !== own) {
        throw new Error(`${where}: threw ${actual} instead of the value's own exception ${expected}`);
      }
      return 'own';
    }
    if (actual?.constructor !== expected.constructor || actual.message !== expected.message) {
      throw new Error(`${where}: threw ${actual?.constructor?.name}: ${actual?.message} instead of ${expected.constructor.name}: ${expected.message}`);
    }
    // Engine errors of one template differ only in the index they name.
    return expected.message.replace(/\d+/g, 'N');
  }

  const READ_ONLY_OPS = /^CPhidget(Manager_getAttachedDevices|Manager_freeAttachedDevicesArray|_get\w+|TemperatureSensor_get\w+)$/;

  // The table is as it was: every open serial answers, listDevices is unchanged.
  function checkTableUnchanged(where) {
    for (const serial of openSerials) {
      const ambient = api.TemperatureSensor.getAmbient(serial);
      if (ambient.temperature !== ambientOf(boardOf(serial)).temperature) throw new Error(`${where}: ${serial} no longer answers`);
    }
    sameShape(api.Manager.listDevices(), model.listDevices(), `${where}: listDevices`);
  }

  const outcomes = {};
  function check(name, recipes) {
    const modelCtx = { thrown: [] };
    const callCtx = { thrown: [] };
    const modelValues = recipes.map((recipe) => build(recipe, modelCtx));
    const callValues = recipes.map((recipe) => build(recipe, callCtx));
    const reads = [];
    let expected;
    try {
      expected = { value: model[name](recipes, modelValues, reads) };
    } catch (error) {
      expected = { error };
    }
    sim.journal.clear();
    let actual;
    try {
      actual = { value: call[name](callValues) };
    } catch (error) {
      actual = { error };
    }
    const journal = sim.journal.read();
    let outcome = 'returned';
    if ('error' in expected) {
      if (!('error' in actual)) throw new Error(`${name}: returned instead of throwing ${expected.error}`);
      outcome = sameError(actual.error, expected.error, callCtx, modelCtx, name);
    } else {
      if ('error' in actual) throw new Error(`${name}: threw ${actual.error?.stack ?? String(actual.error)}`);
      sameShape(actual.value, expected.value, name);
    }
    const stray = journal.filter((entry) => !READ_ONLY_OPS.test(entry.op));
    if (stray.length > 0) throw new Error(`${name}: library calls that change state: ${stray.map((e) => e.op)}`);
    if (name === 'getTemperature' || 'error' in expected) {
      // Reads only: one getTemperature per converted element before a throw,
      // none for a throwing check.
      const temperatureReads = journal.filter((entry) => entry.op === 'CPhidgetTemperatureSensor_getTemperature');
      const got = temperatureReads.map((entry) => entry.args[0]);
      if (got.join() !== reads.join() || temperatureReads.length !== journal.length) {
        throw new Error(`${name}: library calls ${journal.map((e) => `${e.op}(${e.args})`)} instead of reads of ${reads}`);
      }
    }
    if (name === 'exported' && journal.length > 0) {
      throw new Error(`exported: library calls ${journal.map((e) => e.op)} after the module had started`);
    }
    if ('error' in expected) checkTableUnchanged(name);
    // A call that got past the options check replaced the callbacks.
    if (name === 'exported') calorix(goodOptions);
    outcomes[name] = outcomes[name] || {};
    outcomes[name][outcome] = (outcomes[name][outcome] || 0) + 1;
  }

  const properties = {
    exported: fc.tuple(fc.oneof({ arbitrary: options, weight: 4 }, { arbitrary: hostile, weight: 1 }), extraArgs),
    listDevices: fc.tuple(extraArgs),
    getTemperature: fc.tuple(serialArg, inputArg, extraArgs),
    getAmbient: fc.tuple(serialArg, extraArgs),
    getDetails: fc.tuple(serialArg, extraArgs),
  };
  const results = {};
  for (const [name, args] of Object.entries(properties)) {
    const property = fc.property(args, (tuple) => {
      const recipes = [...tuple.slice(0, -1), ...tuple[tuple.length - 1]];
      // Some runs pass fewer arguments than the function names.
      check(name, recipes);
      if (recipes.length > 0) check(name, recipes.slice(0, recipes.length - 1));
    });
    const details = fc.check(property, { numRuns, seed });
    results[name] = {
      numRuns: details.numRuns,
      failed: details.failed,
      counterexample: details.failed ? fc.stringify(details.counterexample) : null,
      error: details.failed ? String(details.errorInstance?.stack ?? details.error) : null,
    };
  }
  report({ results, outcomes });
  process.exit(0);
}

test(`every API function under arbitrary values (${RUNS} runs per function, seed ${SEED})`, async (t) => {
  const result = await runScenario(hostileChild, { args: [RUNS, SEED], journal: false, timeoutMs: 300000 });
  assertClean(result);
  const [{ results, outcomes }] = result.reports;
  for (const [name, { numRuns, failed, counterexample, error }] of Object.entries(results)) {
    t.diagnostic(`${name}: ${numRuns} runs, outcomes ${JSON.stringify(outcomes[name])}`);
    assert.equal(failed, false, `${name} (seed ${SEED}) failed on ${counterexample}\n${error}`);
    assert.equal(numRuns, RUNS, name);
  }
  // The values reach every kind of outcome, so no rule goes unexercised.
  const reached = (name, kinds) => {
    const missing = kinds.filter((kind) => !(kind in outcomes[name]));
    assert.deepEqual(missing, [], `${name} never reached ${missing} (outcomes ${JSON.stringify(outcomes[name])})`);
  };
  reached('exported', ['MISSING_EVENT_CALLBACK', 'own', 'returned']);
  assert.deepEqual(Object.keys(outcomes.listDevices), ['returned']);
  reached('getTemperature', [
    'Cannot convert a BigInt value to a number',
    'Cannot convert a Symbol value to a number',
    'INPUT_INDEX_INVALID',
    'SERIAL_NUMBER_NOT_INTEGER',
    'SERIAL_NUMBER_NOT_VALID',
    'own',
    'returned',
  ]);
  for (const name of ['getAmbient', 'getDetails']) {
    assert.deepEqual(Object.keys(outcomes[name]).sort(), ['SERIAL_NUMBER_NOT_INTEGER', 'SERIAL_NUMBER_NOT_VALID', 'returned']);
  }
});

// Runs in the child: the environment turns hostile (setters on the
// prototypes that the module's results are built on, a setter that reaches
// for its callers' arguments and detaches any buffer it finds, calls at the
// edge of the stack), then every API function is called. Each outcome is
// "ok" (well formed, right values), "own" (the hostile code's exception),
// "stack" (RangeError at the stack's edge) or a description of what is wrong.
async function hostileEnvironment(environment) {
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
  // Maps, not objects: the setters below would swallow plain assignments.
  const outcomes = new Map();
  const count = (name, outcome) => {
    if (!outcomes.has(name)) outcomes.set(name, new Map());
    outcomes.get(name).set(outcome, (outcomes.get(name).get(outcome) || 0) + 1);
  };

  const RESULT_KEYS = ['version', 'Manager', 'TemperatureSensor', 'listDevices', 'getTemperature', 'getAmbient',
    'getDetails', 'serialNumber', 'deviceName', 'deviceId', 'deviceClass', 'deviceVersion', 'libraryVersion', 'input',
    'temperature', 'err', 'numberOfInputs', 'ambientMax', 'ambientMin', 'inputs', 'temperatureMax', 'temperatureMin',
    'thermocoupleType', '0', '1', '11', '64'];
  const define = (target, key, set) => Object.defineProperty(target, key, { configurable: true, set });
  if (environment === 'throwing setters on Array.prototype') {
    for (const key of ['0', '1', '2', '63', '64', '65']) define(Array.prototype, key, () => { throw hostile(`Array.prototype[${key}]`); });
  } else if (environment === 'throwing setters on Object.prototype') {
    for (const key of RESULT_KEYS) define(Object.prototype, key, () => { throw hostile(`Object.prototype.${key}`); });
  } else if (environment === 'setters on both prototypes that drop the value') {
    for (const key of RESULT_KEYS) define(Object.prototype, key, () => {});
    for (const key of ['0', '1', '64']) define(Array.prototype, key, () => {});
  } else if (environment === "a setter that detaches every buffer among its callers' arguments") {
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
    for (const name of Object.keys(calls)) count(`${name} while detaching`, outcomeOf(name));
    delete Array.prototype[0];
    // Whatever was detached is freed now; the module must not be using it.
    const gc = require('node:vm').runInNewContext('gc');
    for (let i = 0; i < 5; i++) {
      gc();
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  if (environment === 'calls at the edge of the stack') {
    // Results are judged once back at a shallow depth: judging them at the
    // edge would overflow the stack in the judge.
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
  } else {
    for (const name of Object.keys(calls)) count(name, outcomeOf(name));
  }
  report(Object.fromEntries([...outcomes].map(([name, seen]) => [name, Object.fromEntries(seen)])));
  process.exit(0);
}

const ENVIRONMENTS = {
  'throwing setters on Array.prototype': ['ok', 'own'],
  'throwing setters on Object.prototype': ['ok', 'own'],
  'setters on both prototypes that drop the value': ['ok'],
  "a setter that detaches every buffer among its callers' arguments": ['ok'],
  'calls at the edge of the stack': ['ok', 'stack'],
};

test('a hostile environment: prototype setters, detached buffers, the edge of the stack', async (t) => {
  const failures = [];
  for (const [environment, allowed] of Object.entries(ENVIRONMENTS)) {
    const result = await runScenario(hostileEnvironment, {
      args: [environment],
      journal: false,
      env: { NODE_OPTIONS: `${process.env.NODE_OPTIONS || ''} --expose-gc`.trim() },
    });
    if (result.code !== 0 || result.signal) {
      failures.push(`${environment}: ended with code ${result.code} signal ${result.signal}: ${result.stderr.slice(0, 300)}`);
      continue;
    }
    const [outcomes] = result.reports;
    t.diagnostic(`${environment}: ${JSON.stringify(outcomes)}`);
    for (const [name, seen] of Object.entries(outcomes)) {
      const wrong = Object.keys(seen).filter((outcome) => !allowed.includes(outcome));
      if (wrong.length > 0) failures.push(`${environment}: ${name}: ${wrong.join('; ').slice(0, 300)}`);
    }
  }
  assert.deepEqual(failures, []);
});
