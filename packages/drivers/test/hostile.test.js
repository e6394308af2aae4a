'use strict';
// Hostile input: every API function called with arbitrary script values
// (numbers at every edge, strings, symbols, bigints, null, undefined,
// objects with throwing getters and conversions, proxies, sparse, frozen and
// growing arrays, functions). Each call must return a well-formed result or
// throw the documented error or the value's own exception; a throwing call
// calls no library function and leaves the sensor table as it was.
//
// fast-check runs in a child process (the module starts once per process):
// hostile/property.js. Each generated value is described by a plain recipe
// (hostile/recipes.js); the recipe is built twice, once for a model of the
// documented behaviour written in script (hostile/model.js), once for the
// call into the module, and the two outcomes must agree (hostile/compare.js).
//
// A second test turns the environment hostile instead (hostile/environment.js):
// setters on the prototypes that results are built on, a setter that
// detaches any buffer among its callers' arguments, and calls at the edge of
// the stack.
//
// CALORIX_HOSTILE_RUNS: runs per property (default 300).
// CALORIX_HOSTILE_SEED: fast-check seed (default: a new one, printed).
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, assertClean } = require('./harness');
const { ENVIRONMENTS } = require('./hostile/environment');

const RUNS = Number(process.env.CALORIX_HOSTILE_RUNS || 300);
const SEED = Number(process.env.CALORIX_HOSTILE_SEED || (Date.now() ^ (Math.random() * 0x7fffffff)) | 0);

test(`every API function under arbitrary values (${RUNS} runs per function, seed ${SEED})`, async (t) => {
  const result = await runScenario('./hostile/property.js', { args: [RUNS, SEED], journal: false, timeoutMs: 300000 });
  assertClean(result);
  const [{ results, outcomes }] = result.reports;
  for (const [name, { numRuns, failed, counterexample, error }] of Object.entries(results)) {
    await t.test(name, (t) => {
      t.diagnostic(`${name}: ${numRuns} runs, outcomes ${JSON.stringify(outcomes[name])}`);
      assert.equal(failed, false, `${name} (seed ${SEED}) failed on ${counterexample}\n${error}`);
      assert.equal(numRuns, RUNS, name);
    });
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

test('a hostile environment: prototype setters, detached buffers, the edge of the stack', async (t) => {
  for (const [environment, { allowed }] of Object.entries(ENVIRONMENTS)) {
    await t.test(environment, async (t) => {
      const result = await runScenario('./hostile/environment.js', {
        args: [environment],
        journal: false,
        env: { NODE_OPTIONS: `${process.env.NODE_OPTIONS || ''} --expose-gc`.trim() },
      });
      const ended = `${environment}: ended with code ${result.code} signal ${result.signal}: ${result.stderr.slice(0, 300)}`;
      assert.ok(result.code === 0 && !result.signal, ended);
      const [outcomes] = result.reports;
      t.diagnostic(`${environment}: ${JSON.stringify(outcomes)}`);
      const failures = [];
      for (const [name, seen] of Object.entries(outcomes)) {
        const wrong = Object.keys(seen).filter((outcome) => !allowed.includes(outcome));
        if (wrong.length > 0) failures.push(`${environment}: ${name}: ${wrong.join('; ').slice(0, 300)}`);
      }
      assert.deepEqual(failures, []);
    });
  }
});
