'use strict';
// Callbacks that misbehave: they throw, call back into the module (queries,
// listDevices, the exported function again) and hold the main thread for
// 100 ms. Events keep arriving, in order, exactly once.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScenario, scenariosOf, assertClean } = require('./harness');

// Run as `node misbehave.test.js scenario <name> <args>`, this file is the
// child of its test (harness.js), and declares no test.
const scenario = scenariosOf(module, { misbehavingCallbacks });
if (!scenario) return;

const stormScript = path.join(__dirname, 'stress', 'storm.js');

// Runs in the child. Each callback call does one of four things in turn;
// two option sets with distinct functions are swapped by the re-entering
// calls, so deliveries also cross a replacement of the callbacks. Storms run
// in rounds (each on serials of its own) so that the callbacks are called
// many times while library threads keep queueing. One board stays plugged
// through every storm, so that the queries made from callbacks always have
// a sensor to answer for, however the threads are scheduled.
async function misbehavingCallbacks({ calorix, sim, report, waitFor, board }, stormScriptPath, rounds) {
  const { checkDelivery, expectedErrorCount } = require(stormScriptPath);
  const knobsOf = (round) => ({ threads: 3, boards: 3, cycles: 60, errorEvery: 4, serialBase: 5000 + 100 * round });
  const events = { attached: [], detached: [], errors: [] };
  const counts = { calls: 0, thrown: 0, caught: 0, reentered: 0, slow: 0, queries: 0, notValid: 0 };
  const unexpected = [];
  process.on('uncaughtException', (error) => {
    if (error.message === 'thrown by a callback') counts.caught++;
    else unexpected.push(String(error.stack || error));
  });
  const steady = 4000;
  let serials = [steady];
  const query = (fn) => {
    try {
      fn();
      counts.queries++;
    } catch (error) {
      if (error.message !== 'SERIAL_NUMBER_NOT_VALID') throw error;
      counts.notValid++;
    }
  };
  let api;
  const optionSets = [];
  const misbehave = (queue, records) => {
    counts.calls++;
    events[queue].push(...records);
    switch (counts.calls % 4) {
      case 0:
        counts.thrown++;
        throw new Error('thrown by a callback');
      case 1:
        for (const serial of serials) {
          query(() => api.TemperatureSensor.getTemperature(serial, [0, 1, 9]));
          query(() => api.TemperatureSensor.getAmbient(serial));
          query(() => api.TemperatureSensor.getDetails(serial));
        }
        api.Manager.listDevices();
        api = calorix(optionSets[counts.reentered++ % 2]);
        break;
      case 2:
        if (counts.slow < 12) {
          counts.slow++;
          const end = Date.now() + 100;
          while (Date.now() < end);
        }
        break;
      default:
        break;
    }
  };
  for (let i = 0; i < 2; i++) {
    optionSets.push({
      onAttached: (devices) => misbehave('attached', devices.map((device) => device.serialNumber)),
      onDetached: (devices) => misbehave('detached', devices.map((device) => device.serialNumber)),
      onError: (errors) => misbehave('errors', errors),
    });
  }
  api = calorix(optionSets[0]);
  const delivered = () => events.attached.length + events.detached.length + events.errors.length;
  sim.plug(board(steady));
  await waitFor(() => events.attached.includes(steady), 60000);
  let total = 1;
  for (let round = 0; round < rounds; round++) {
    const knobs = knobsOf(round);
    serials = [steady, ...Array.from({ length: knobs.threads * knobs.boards }, (_, i) => knobs.serialBase + i)];
    total += 2 * knobs.threads * knobs.boards * knobs.cycles + expectedErrorCount(knobs);
    sim.instruments.storm({ ...knobs, boardsPerThread: knobs.boards });
    await waitFor(() => sim.instruments.stormDone() && delivered() >= total, 60000);
  }
  // Anything delivered twice would show up now.
  sim.settle(2000);
  await new Promise((resolve) => setTimeout(resolve, 50));
  const problems = [];
  for (let round = 0; round < rounds; round++) {
    const knobs = knobsOf(round);
    const mine = (serial) => serial >= knobs.serialBase && serial < knobs.serialBase + 100;
    const ofRound = {
      attached: events.attached.filter(mine),
      detached: events.detached.filter(mine),
      errors: events.errors.filter((error) => mine(error.serialNumber)),
    };
    problems.push(...checkDelivery(ofRound, knobs).map((problem) => `round ${round}: ${problem}`));
  }
  const steadyEvents = events.attached.filter((serial) => serial === steady).length + events.detached.filter((serial) => serial === steady).length;
  report({ problems, unexpected, counts, total, delivered: delivered(), steadyEvents });
  process.exit(0);
}

test('callbacks that throw, re-enter the module and run long still get every event once, in order', async (t) => {
  const result = await runScenario(scenario.misbehavingCallbacks, { args: [stormScript, 6], timeoutMs: 120000 });
  assertClean(result);
  const [{ problems, unexpected, counts, total, delivered, steadyEvents }] = result.reports;
  t.diagnostic(`${delivered} events in ${counts.calls} callback calls: ${JSON.stringify(counts)}`);
  assert.deepEqual(unexpected, []);
  assert.deepEqual(problems, []);
  assert.equal(delivered, total);
  assert.equal(steadyEvents, 1, 'the steady board attached once and stayed');
  assert.ok(counts.thrown > 0 && counts.reentered > 0 && counts.slow > 0, JSON.stringify(counts));
  assert.equal(counts.caught, counts.thrown, 'every exception of a callback reached uncaughtException');
  assert.ok(counts.queries > 0, 'queries made from callbacks answered (the steady board at least)');
});

test('the delivery check finds a lost, a repeated, a reordered and a stray event', async (t) => {
  const { checkDelivery, expectedEvents } = require(stormScript);
  const knobs = { threads: 2, boards: 2, cycles: 2, errorEvery: 2, serialBase: 100 };
  const [t0, t1] = [expectedEvents(0, knobs), expectedEvents(1, knobs)];
  // Threads interleave freely; within one thread the order is fixed.
  const interleave = (a, b) => a.flatMap((event, i) => [event, b[i]]);
  const good = {
    attached: interleave(t0.attached, t1.attached),
    detached: [...t1.detached, ...t0.detached],
    errors: interleave(t0.errors, t1.errors),
  };
  assert.deepEqual(checkDelivery(good, knobs), []);
  const cases = {
    lost: [{ ...good, detached: good.detached.slice(0, -1) }, /detached of thread 0: 3 of 4 delivered/],
    repeated: [{ ...good, attached: [...good.attached, 100] }, /attached of thread 0: 5 deliveries, only 4 caused/],
    reordered: [{ ...good, attached: [101, 100, ...good.attached.slice(2)] }, /attached of thread 0: delivery 0 is 101, expected 100/],
    stray: [{ ...good, attached: [...good.attached, 999] }, /attached: serial 999 belongs to no storm thread/],
    'wrong error text': [
      { ...good, errors: good.errors.map((e, i) => (i === 0 ? { ...e, description: 'other' } : e)) },
      /errors of thread 0: delivery 0/,
    ],
  };
  for (const [name, [events, pattern]] of Object.entries(cases)) {
    await t.test(name, () => assert.match(checkDelivery(events, knobs).join('\n'), pattern, name));
  }
  assert.deepEqual(checkDelivery({ ...good, detached: good.detached.slice(0, -1) }, knobs, { complete: false }), [], 'a prefix is fine when ending early');
});
