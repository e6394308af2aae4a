'use strict';
// Hostile values, described by plain recipes: the fast-check arbitraries
// that make the recipes, and build(recipe, ctx), which makes a fresh value
// of one. A recipe is built twice, once for the model and once for the call
// into the module; every build is fresh: its getters count their own reads,
// and the exceptions they throw are collected in ctx.thrown.
const { noop } = require('../scenario');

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

// The recipes of every kind, and of the arguments the properties pass:
// serials (mostly of the open sensors), inputs and extra arguments.
function arbitraries(fc, openSerials) {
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

  return { options, hostile, serialArg, inputArg, extraArgs };
}

module.exports = { CALLBACK_KEYS, build, isPlainArray, arbitraries };
