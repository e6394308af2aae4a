'use strict';
// The property-based scenario: every API function called with arbitrary
// recipes of hostile values (recipes.js), each outcome compared with the
// model's (model.js, compare.js). Runs in a child of its own; reports the
// result of each property and the outcomes it reached.
const fc = require('fast-check');
const { calorix, sim, waitFor, report, noop } = require('../scenario');
const { build, arbitraries } = require('./recipes');
const { boards, openSerials, makeModel } = require('./model');
const { makeCheck } = require('./compare');

async function run(numRuns, seed) {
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
  const { model, boardOf, ambientOf, isObject } = makeModel({
    defaultBoard: sim.defaultBoard,
    libraryVersion,
    codes: sim.errorCodes,
  });
  const call = {
    exported: (values) => calorix(...values),
    listDevices: (values) => api.Manager.listDevices(...values),
    getTemperature: (values) => api.TemperatureSensor.getTemperature(...values),
    getAmbient: (values) => api.TemperatureSensor.getAmbient(...values),
    getDetails: (values) => api.TemperatureSensor.getDetails(...values),
  };
  const { check, outcomes } = makeCheck({
    calorix,
    sim,
    api,
    goodOptions,
    call,
    build,
    model,
    openSerials,
    boardOf,
    ambientOf,
    isObject,
  });
  const { options, hostile, serialArg, inputArg, extraArgs } = arbitraries(fc, openSerials);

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

module.exports = { run };
