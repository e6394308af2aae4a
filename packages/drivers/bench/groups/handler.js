'use strict';
// Handlers: the wall time a library handler of the module spends before it
// returns to the library (sim.instruments.handlerStats), while the main thread is busy in
// script for 200 ms, against the same storm while the main thread is idle.
const common = require('../common');

const { isQuick, check, emitRow } = common;
const calorix = require(common.packageDir);
const sim = require(`${common.packageDir}/lib/simulator.js`);

const GROUP = 'handler';
const BUSY_MS = 200;
const BOARDS_PER_THREAD = 8;
const SERIAL_BASE = 300000;

let attached = 0;
let detached = 0;
calorix({
  onAttached: (devices) => (attached += devices.length),
  onDetached: (devices) => (detached += devices.length),
  onError() {},
});

// Cycles that keep the storm running for about `ms` on this machine.
async function calibrate(threads, ms) {
  const cycles = 50;
  const total = threads * BOARDS_PER_THREAD * cycles;
  const before = { attached, detached };
  const start = Date.now();
  sim.instruments.storm({ threads, boardsPerThread: BOARDS_PER_THREAD, cycles, serialBase: SERIAL_BASE });
  await common.waitFor(() => sim.instruments.stormDone() && attached - before.attached >= total && detached - before.detached >= total);
  sim.instruments.stormWait();
  return Math.max(cycles, Math.ceil((cycles * ms) / Math.max(1, Date.now() - start)));
}

// The storm outlasts the 200 ms; the stats are read as they end, so they
// hold only handlers that ran within them.
async function stormFor(threads, mainIsBusy, cycles) {
  const total = threads * BOARDS_PER_THREAD * cycles;
  const before = { attached, detached };
  sim.instruments.handlerStats({ enable: true, reset: true });
  sim.instruments.storm({ threads, boardsPerThread: BOARDS_PER_THREAD, cycles, serialBase: SERIAL_BASE });
  const end = Date.now() + BUSY_MS;
  if (mainIsBusy) {
    while (Date.now() < end);
  } else {
    await common.sleep(BUSY_MS);
  }
  const stats = sim.instruments.handlerStats();
  sim.instruments.handlerStats({ enable: false });
  const stillRunning = !sim.instruments.stormDone();
  await common.waitFor(
    () => sim.instruments.stormDone() && attached - before.attached >= total && detached - before.detached >= total,
    600000,
    'the handler storm to end',
  );
  sim.instruments.stormWait();
  check(`the storm delivered every event while main was ${mainIsBusy ? 'busy' : 'idle'}`, attached - before.attached === total);
  return { stats, stillRunning };
}

async function measure(threads) {
  const rounds = isQuick ? 1 : 5;
  // The storm runs faster while the main thread is busy (it contends for
  // no lock then): plan it for several times the busy time.
  const cycles = isQuick ? 20 : await calibrate(threads, BUSY_MS * 10);
  const results = { idle: { p50: [], p99: [], max: [] }, busy: { p50: [], p99: [], max: [] } };
  for (let round = 0; round < rounds; round++) {
    for (const mode of ['idle', 'busy']) {
      const run = await stormFor(threads, mode === 'busy', cycles);
      check(`handlers ran while main was ${mode}`, run.stats.count > 0, JSON.stringify(run.stats));
      if (!isQuick) check(`the storm outlasted the ${BUSY_MS} ms (main ${mode})`, run.stillRunning);
      results[mode].p50.push(run.stats.p50Ns);
      results[mode].p99.push(run.stats.p99Ns);
      results[mode].max.push(run.stats.maxNs);
    }
  }
  for (const key of ['p50', 'p99', 'max']) {
    const name = `handler time ${key}, ${threads} library thread${threads > 1 ? 's' : ''}, main busy ${BUSY_MS} ms`;
    const busy = common.summarize(results.busy[key]);
    const idle = common.summarize(results.idle[key]);
    emitRow({
      group: GROUP,
      case: name,
      subject: 'calorix handlers, main busy',
      isSubject: true,
      unit: 'ns',
      samples: results.busy[key],
      ratio: busy.median / idle.median,
    });
    emitRow({ group: GROUP, case: name, subject: 'calorix handlers, main idle', unit: 'ns', samples: results.idle[key], ratio: 1 });
  }
}

async function main() {
  await measure(1);
  await measure(4);
  common.finish();
}

main().catch((error) => {
  check('handler group ran', false, error && error.stack);
  common.finish();
});
