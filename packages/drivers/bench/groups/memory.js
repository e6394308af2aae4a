'use strict';
// Memory: the V8 heap and the C heap's bytes in use (mallinfo2, from the
// peer), and RSS, also after malloc_trim, with the C heap's free bytes,
// after 20 000 attach+detach cycles of warm-up and after 400 000 more
// (growth per cycle over those), and after each of two bursts of 1 000 000
// events then GC (the second against the first). Every cycle opens a new
// sensor handle and closes it again, so a handle kept after its detach
// shows here. Run with --expose-gc.
const common = require('../common');

const { isQuick, check, emitRow } = common;
const calorix = require(common.packageDir);
const sim = require(`${common.packageDir}/lib/simulator.js`);
const peer = common.loadPeer();

const GROUP = 'memory';
const THREADS = 4;
const BURST_THREADS = 8;
const BOARDS_PER_THREAD = 25;
const SERIAL_BASE = 200000;

let attached = 0;
let detached = 0;
let errors = 0;
calorix({
  onAttached: (devices) => (attached += devices.length),
  onDetached: (devices) => (detached += devices.length),
  onError: (list) => (errors += list.length),
});

async function cycles(count, { threads = THREADS, errorEvery = 0 } = {}) {
  const boards = threads * BOARDS_PER_THREAD;
  const perBoard = Math.ceil(count / boards);
  const expected = {
    attached: attached + boards * perBoard,
    detached: detached + boards * perBoard,
    errors: errors + (errorEvery > 0 ? boards * Math.floor(perBoard / errorEvery) : 0),
  };
  sim.instruments.storm({ threads, boardsPerThread: BOARDS_PER_THREAD, cycles: perBoard, serialBase: SERIAL_BASE, errorEvery });
  // Each queue is served on its own: the errors may come after the last detach.
  const isDelivered = () => attached >= expected.attached && detached >= expected.detached && errors >= expected.errors;
  await common.waitFor(() => isDelivered() && sim.instruments.stormDone(), 600000, `${count} cycles`);
  sim.instruments.stormWait();
  sim.settle(5000);
  check(
    `${boards * perBoard} cycles delivered exactly`,
    attached === expected.attached && detached === expected.detached && errors === expected.errors,
    `${attached}/${detached}/${errors}`,
  );
  return boards * perBoard;
}

async function sample() {
  // Let the drains and pending callbacks finish, then collect twice: weak
  // callbacks of the first collection free more in the second.
  await common.sleep(20);
  global.gc();
  await common.sleep(5);
  global.gc();
  const usage = process.memoryUsage();
  const free = peer.mallocFree();
  // Then the allocator's free pages go back to the system: what RSS still
  // counts is in use, or held where the allocator cannot give it back.
  peer.mallocTrim();
  return { rss: usage.rss, heap: usage.heapUsed, committed: usage.heapTotal, malloc: peer.mallocInUse(), free, trimmedRss: process.memoryUsage().rss };
}

const MiB = 1024 * 1024;

async function main() {
  if (typeof global.gc !== 'function') throw new Error('run with --expose-gc');
  const scale = isQuick ? 100 : 1;
  // The simulated library keeps a record of every serial it has seen: the
  // burst's boards are plugged once first, so that the samples compare the
  // add-on's memory and not the simulator's new boards.
  await cycles(BURST_THREADS * BOARDS_PER_THREAD, { threads: BURST_THREADS, errorEvery: 4 });
  let done = await cycles(20000 / scale);
  const first = await sample();
  const firstCycles = done;
  // Long enough that what is kept for later and bounded (the queues' spare
  // sequences: up to 256 KiB each) is a byte or two per cycle, while a byte
  // kept per cycle shows as one.
  done += await cycles(400000 / scale);
  const second = await sample();
  const cyclesBetween = done - firstCycles;
  // Two bursts of 1 000 000 events each: attaches, detaches and (every 4th
  // cycle) errors. The first fills what is kept for later and bounded (the
  // queues' spare sequences, the allocator's arenas of the burst's threads,
  // the engine's young generation grown to the rate of allocation); the
  // second, against it, shows what a burst leaves behind.
  const burstCycles = Math.round(1000000 / scale / 2.25);
  const burst = async () => {
    const eventsBefore = attached + detached + errors;
    await cycles(burstCycles, { threads: BURST_THREADS, errorEvery: 4 });
    return attached + detached + errors - eventsBefore;
  };
  const burstEvents = await burst();
  const third = await sample();
  const secondBurstEvents = await burst();
  const fourth = await sample();
  check('each burst delivered about 1 000 000 events', Math.min(burstEvents, secondBurstEvents) >= 990000 / scale, `${burstEvents}, ${secondBurstEvents}`);

  // What the module holds (the engine's heap in use, the C heap in use) is
  // what the targets read; the process's pages (RSS), also once the
  // allocator has given its free pages back, and the allocator's free bytes
  // are information: RSS counts as well what glibc keeps in the arenas of
  // the library's threads after their records were freed and the engine's
  // committed young generation, which grow with the rate of allocation and
  // then stay (docs/benchmarks.md).
  const metrics = [
    ['RSS', 'rss', false],
    ['RSS after malloc_trim', 'trimmedRss', false],
    ['C heap free in its arenas (mallinfo2)', 'free', false],
    ['V8 heap committed (heapTotal)', 'committed', false],
    ['V8 heap used', 'heap', true],
    ['C heap in use (mallinfo2)', 'malloc', true],
  ];
  // Run again with glibc's mmap threshold fixed (bench/run.js): only the
  // rows of the process's pages, named for it.
  const fixedThreshold = process.env.MALLOC_MMAP_THRESHOLD_;
  if (fixedThreshold) {
    metrics.splice(0, metrics.length, ...metrics.filter(([, key]) => key === 'rss' || key === 'trimmedRss' || key === 'free' || key === 'committed'));
    for (const metric of metrics) metric[0] = `${metric[0]}, MALLOC_MMAP_THRESHOLD_=${fixedThreshold}`;
  }
  for (const [label, key] of metrics) {
    emitRow({
      group: GROUP,
      case: `${label}: ${firstCycles} → ${done} attach+detach cycles`,
      subject: 'calorix, growth per cycle',
      unit: 'B/cycle',
      median: (second[key] - first[key]) / cyclesBetween,
      ratio: second[key] / first[key],
    });
  }
  // The growth over the second burst; the queues' spares alone may keep
  // 0.75 MiB more or less from one sample to the next.
  for (const [label, key, isHeld] of metrics) {
    emitRow({
      group: GROUP,
      case: `${label}: a second burst of ${secondBurstEvents} events + GC`,
      subject: `calorix, ${[first, second, third, fourth].map((at) => (at[key] / MiB).toFixed(1)).join(' → ')} MiB`,
      unit: 'MiB',
      median: (fourth[key] - third[key]) / MiB,
      ratio: fourth[key] / third[key],
      ...(isHeld ? { target: { op: '<=', value: 1, text: '≤ 1 MiB more' } } : {}),
    });
  }
  if (!fixedThreshold) reloads();
  common.finish();
}

// A whole-cache reload, as test runners that reset their module registry
// do: what the V8 heap keeps per reload of the package. Last, since it
// clears this process's require cache. Node itself keeps a little of every
// reload (the parent module's children, the add-on's entry in its list of
// loaded add-ons).
function reloads() {
  const RELOADS = 2000;
  const reload = () => {
    for (const key of Object.keys(require.cache)) delete require.cache[key];
    return require(common.packageDir);
  };
  for (let i = 0; i < 200; i++) reload();
  global.gc();
  global.gc();
  const before = { heap: process.memoryUsage().heapUsed, malloc: peer.mallocInUse() };
  let last = null;
  for (let i = 0; i < RELOADS; i++) last = reload();
  global.gc();
  global.gc();
  const after = { heap: process.memoryUsage().heapUsed, malloc: peer.mallocInUse() };
  check('every reload returned the exported function', typeof last === 'function' && last.sensorLibrary === 'simulated');
  for (const [label, key] of [['V8 heap used', 'heap'], ['C heap in use (mallinfo2)', 'malloc']]) {
    emitRow({
      group: GROUP,
      case: `${label}: ${RELOADS} whole-cache reloads of the package`,
      subject: 'calorix, growth per reload',
      unit: 'B/reload',
      median: (after[key] - before[key]) / RELOADS,
      ratio: after[key] / before[key],
      target: { op: '<=', value: 4096, text: '≤ 4 KB/reload' },
    });
  }
}

main().catch((error) => {
  check('memory group ran', false, error && error.stack);
  common.finish();
});
