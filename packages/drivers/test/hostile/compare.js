'use strict';
// Comparing outcomes: a call into the module against the model's outcome for
// the same recipes, the library calls it made, and the sensor table after a
// throw. Runs in the scenario's child.

// `isObject` is the model's.
function makeCompare({ isObject }) {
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

  return { sameShape, sameError };
}

// check(name, recipes) builds the recipes for the model and for the call,
// compares the outcomes, and counts each outcome under its function's name.
function makeCheck({ calorix, sim, api, goodOptions, call, build, model, openSerials, boardOf, ambientOf, isObject }) {
  const { sameShape, sameError } = makeCompare({ isObject });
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

  return { check, outcomes };
}

module.exports = { makeCheck };
