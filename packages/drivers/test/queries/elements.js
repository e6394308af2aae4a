'use strict';
// The array call's elements: each converted as script arithmetic converts
// it, never rejected, the length read before each position. CONVERTED is the
// one table of plain conversions: each array and the inputs it must read,
// in order; the test reads it from here and run() calls with each array.
const { calorix, sim, report, waitFor, board, noop } = require('../scenario');

const CONVERTED = {
  '["1", 2.9, null]': { elements: () => ['1', 2.9, null], inputs: [1, 2, 0] },
  '[4294967295]': { elements: () => [4294967295], inputs: [-1] },
  '[, 1]': { elements: () => [, 1], inputs: [0, 1] },
  '["abc"]': { elements: () => ['abc'], inputs: [0] },
  '[]': { elements: () => [], inputs: [] },
  'beyond 32 and 64 bits': {
    elements: () => [Infinity, -Infinity, 2 ** 63, -(2 ** 63), 1e300, -0.5, -1, 2 ** 32 + 5, 2 ** 31],
    inputs: [-1, 0, -1, 0, -1, 0, -1, 5, -2147483648],
  },
  '[true, "0x10", [7]]': { elements: () => [true, '0x10', [7]], inputs: [1, 16, 7] },
};

// The board the readings come from: input i reads TEMPERATURES[i].
const TEMPERATURES = [10.25, 11.5, 12.75];

async function run() {
  let attached = 0;
  const api = calorix({ onAttached: (devices) => (attached += devices.length), onDetached: noop, onError: noop });
  const { getTemperature } = api.TemperatureSensor;
  sim.plug(board(910, { inputs: TEMPERATURES.map((temperature) => ({ temperature })) }));
  await waitFor(() => attached === 1);
  sim.settle();
  const read = (inputs) => {
    sim.journal.clear();
    let readings;
    try {
      readings = getTemperature(910, inputs);
    } catch (error) {
      readings = { threw: error };
    }
    const args = sim.journal.read().map((e) => e.args[0]);
    return { readings, args };
  };
  const converted = Object.fromEntries(Object.entries(CONVERTED).map(([name, { elements }]) => [name, read(elements())]));

  const thrownByValueOf = new Error('valueOf');
  const thrownByGetter = new RangeError('getter');
  const withGetter = [0, 0];
  let getterCalls = 0;
  Object.defineProperty(withGetter, 1, {
    get() {
      getterCalls++;
      throw thrownByGetter;
    },
  });
  const thrown = {
    symbol: read([0, Symbol('input')]).readings,
    valueOf: read([0, { valueOf() { throw thrownByValueOf; } }]).readings,
    getter: read(withGetter).readings,
  };

  const growing = [0, 1];
  let grown = false;
  Object.defineProperty(growing, 0, {
    get() {
      if (!grown) growing.push(2);
      grown = true;
      return 0;
    },
  });
  const shrinking = [0, 1, 2];
  Object.defineProperty(shrinking, 0, {
    get() {
      shrinking.pop();
      return 0;
    },
  });
  // An element whose conversion makes array calls of its own, in a short
  // and in a long (more than one batch) outer array.
  const inner = [];
  const nesting = { valueOf: () => (inner.push(getTemperature(910, [2, 1])), 1) };
  const nested = {
    short: read([0, nesting, 2]),
    long: read([0, 1, 2, 0, 1, 2, 0, 1, 2, nesting, 2]),
    inner,
  };
  // Script that runs while the elements are read (a getter on a later
  // index, one on the prototype for a hole) changes the board and the
  // elements after it: every input before it is read first, every element
  // after it is read as it is then. The long arrays leave the plain numbers
  // after more than a batch (and more than the readings kept on the stack).
  const changing = (value) => {
    sim.setTemperature(910, 0, 99.5);
    sim.settle();
    return value;
  };
  const laterGetter = [0, 1, 0, 0];
  Object.defineProperty(laterGetter, 2, { get: () => ((laterGetter[3] = 2), changing(1)) });
  const duringElements = { laterGetter: read(laterGetter) };
  sim.setTemperature(910, 0, TEMPERATURES[0]);
  sim.settle();
  Object.defineProperty(Array.prototype, 1, { configurable: true, get: () => changing(0) });
  try {
    duringElements.prototypeGetter = read([0, , 0]);
  } finally {
    delete Array.prototype[1];
  }
  sim.setTemperature(910, 0, TEMPERATURES[0]);
  sim.settle();
  const numbers = Array.from({ length: 20 }, (_, i) => i % 3);
  const longs = {
    'a string after 20 numbers': read([...numbers, '2', 0, 1]),
    'an object after 9 numbers': read([...numbers.slice(0, 9), { valueOf: () => 1 }, 2]),
    '20 numbers': read(numbers),
  };
  report({
    converted,
    duringElements,
    longs,
    nested,
    thrown: {
      symbol: thrown.symbol.threw instanceof TypeError,
      valueOf: thrown.valueOf.threw === thrownByValueOf,
      getter: thrown.getter.threw === thrownByGetter,
      getterCalls,
    },
    growing: read(growing),
    shrinking: read(shrinking),
    codes: sim.errorCodes,
  });
  process.exit(0);
}

module.exports = { CONVERTED, TEMPERATURES, run };
