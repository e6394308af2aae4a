'use strict';
// Handlers: the wall time a library handler of the module spends before it
// returns to the library (sim.instruments.handlerStats), while the main
// thread is busy in script for 200 ms, against the same storm while the main
// thread is idle, and against the minimal-handler floor: the same storm on
// the same simulated library in a child process of its own (calorix not
// started), whose manager and sensor handlers do only what any module must
// (the peer's minimalHandlers). Rounds alternate: calorix idle, calorix
// busy, the floor.
//
// With --floor this file is that child: it runs one floor storm per
// message from its parent and answers with the handler stats.
const path = require('node:path');
const { fork } = require('node:child_process');
const common = require('../common');

const { isQuick, check, emitRow } = common;
const isFloor = process.argv.includes('--floor');
const calorix = isFloor ? null : require(common.packageDir);
const sim = require(`${common.packageDir}/lib/simulator.js`);

const GROUP = 'handler';
const BUSY_MS = 200;
const BOARDS_PER_THREAD = 8;
const SERIAL_BASE = 300000;

let attached = 0;
let detached = 0;
if (calorix) {
  calorix({
    onAttached: (devices) => (attached += devices.length),
    onDetached: (devices) => (detached += devices.length),
    onError() {},
  });
}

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

// ---- The floor, in its child process ----------------------------------

function floorChild() {
  const peer = common.loadPeer();
  const isOpen = peer.minimalHandlers(path.join(common.buildDir, 'libphidget21.so'));
  let deleted = 0;
  let closed = 0;
  const storm = (threads, cycles) => {
    sim.instruments.storm({ threads, boardsPerThread: BOARDS_PER_THREAD, cycles, serialBase: SERIAL_BASE });
    closed += threads * BOARDS_PER_THREAD * cycles;
  };
  process.on('message', async ({ threads, cycles, calibrateMs, reclaim }) => {
    if (calibrateMs) {
      // The second of two storms: the first plugs boards the library has
      // not seen yet, which costs more.
      let ms = 0;
      for (let i = 0; i < 2; i++) {
        const start = Date.now();
        storm(threads, 100);
        await common.waitFor(() => sim.instruments.stormDone(), 600000, 'the floor calibration');
        sim.instruments.stormWait();
        ms = Date.now() - start;
      }
      process.send({ cycles: Math.max(100, Math.ceil((100 * calibrateMs) / Math.max(1, ms))) });
      return;
    }
    if (reclaim) {
      // A storm thread hands its closed handles over as it ends.
      await common.waitFor(() => (deleted += peer.minimalHandlersReclaim()) >= closed, 5000, 'the storm threads to end').catch(() => {});
      process.send({ deleted, closed });
      return;
    }
    sim.instruments.handlerStats({ enable: true, reset: true });
    storm(threads, cycles);
    await common.sleep(BUSY_MS);
    const stats = sim.instruments.handlerStats();
    sim.instruments.handlerStats({ enable: false });
    const stillRunning = !sim.instruments.stormDone();
    await common.waitFor(() => sim.instruments.stormDone(), 600000, 'the floor storm to end');
    sim.instruments.stormWait();
    sim.settle(5000);
    deleted += peer.minimalHandlersReclaim();
    process.send({ isOpen, stats, stillRunning });
  });
  process.send({ isOpen });
}

function startFloor() {
  const child = fork(__filename, ['--floor', ...(isQuick ? ['--quick'] : [])], { execArgv: [], stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
  const answers = [];
  let waiting = null;
  child.on('message', (message) => {
    if (waiting) {
      const resolve = waiting;
      waiting = null;
      resolve(message);
    } else {
      answers.push(message);
    }
  });
  const next = () => (answers.length > 0 ? Promise.resolve(answers.shift()) : new Promise((resolve) => (waiting = resolve)));
  return {
    ready: next(),
    run(threads, cycles) {
      child.send({ threads, cycles });
      return next();
    },
    calibrate(threads, ms) {
      child.send({ threads, calibrateMs: ms });
      return next();
    },
    reclaim() {
      child.send({ reclaim: true });
      return next();
    },
    stop: () => child.kill(),
  };
}

async function measure(threads, floor) {
  const rounds = isQuick ? 1 : 21;
  // The storm runs faster while the main thread is busy (it contends for
  // no lock then): plan it for several times the busy time.
  const cycles = { idle: 20, busy: 20, floor: 20 };
  if (!isQuick) {
    cycles.idle = cycles.busy = await calibrate(threads, BUSY_MS * 12);
    cycles.floor = (await floor.calibrate(threads, BUSY_MS * 8)).cycles;
  }
  const results = { idle: { p50: [], p99: [], max: [] }, busy: { p50: [], p99: [], max: [] }, floor: { p50: [], p99: [], max: [] } };
  const stormOf = (mode) => (mode === 'floor' ? floor.run(threads, cycles.floor) : stormFor(threads, mode === 'busy', cycles[mode]));
  for (let round = 0; round < rounds; round++) {
    for (const mode of ['idle', 'busy', 'floor']) {
      let run = await stormOf(mode);
      // A storm that ended within the 200 ms (the machine ran it faster
      // than the calibration did) holds handlers of less than the whole
      // time: the round is run again with a storm twice as long.
      for (let retry = 0; !isQuick && !run.stillRunning && retry < 3; retry++) {
        cycles[mode] *= 2;
        run = await stormOf(mode);
      }
      check(`handlers ran (${mode})`, run.stats.count > 0, JSON.stringify(run.stats));
      if (!isQuick) check(`the storm outlasted the ${BUSY_MS} ms (${mode})`, run.stillRunning);
      results[mode].p50.push(run.stats.p50Ns);
      results[mode].p99.push(run.stats.p99Ns);
      results[mode].max.push(run.stats.maxNs);
    }
  }
  for (const key of ['p50', 'p99', 'max']) {
    const name = `handler time ${key}, ${threads} library thread${threads > 1 ? 's' : ''}, main busy ${BUSY_MS} ms`;
    const row = { group: GROUP, case: name, unit: 'ns', better: 'lower' };
    emitRow({ ...row, subject: 'calorix handlers, main busy', isSubject: true, samples: results.busy[key] });
    emitRow({ ...row, subject: 'calorix handlers, main idle', samples: results.idle[key] });
    emitRow({ ...row, subject: 'floor: minimal handlers (no table, no queue)', samples: results.floor[key] });
  }
}

async function main() {
  const floor = startFloor();
  const { isOpen } = await floor.ready;
  check('the floor opened its own manager on the library', isOpen);
  await measure(1, floor);
  await measure(4, floor);
  const { deleted, closed } = await floor.reclaim();
  check('the floor deleted every handle it closed', deleted === closed, `${deleted} of ${closed}`);
  floor.stop();
  common.finish();
}

if (isFloor) {
  floorChild();
} else {
  main().catch((error) => {
    check('handler group ran', false, error && error.stack);
    common.finish();
  });
}
