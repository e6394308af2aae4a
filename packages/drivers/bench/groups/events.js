'use strict';
// Events: records per second delivered to onAttached from 1, 4 and 8
// library threads (the simulator's burst: its threads only run the attach
// handlers of eight attached sensors again and again), against the same
// number of records from as many threads through the same transport with no
// script work (peer: C threads -> locked queue -> uv_async_send -> a drain
// that only counts) and through one N-API thread-safe-function call per
// record (peer_napi). The storm, where each record also costs a plug, the
// manager's handler opening a sensor, and the unplug, is shown beside them.
// A burst's backlog drained by the main thread alone, timed from the wake
// mark (the start of the loop's pass in which the drain runs), is measured
// against the drain floor (peer.drainFloor: calorix's records by value, the
// same objects made by one call into script from an Int32Array, no table,
// no reclamation) and the bare transport. Then the latency of sparse events, from the hand-off of a
// plug to the library's thread until onAttached, against the transport's
// own wake-up (from the hand-off of ping() until its drain). Every case
// alternates its subjects round by round.
const common = require('../common');

const { isQuick, check, emitRow, now, elapsedNs } = common;
const calorix = require(common.packageDir);
const sim = require(`${common.packageDir}/lib/simulator.js`);
const { deviceKeys } = require(`${common.packageDir}/src/calorix/result_slots.js`);
const peer = common.loadPeer();
const peerNapi = common.loadPeerNapi();

const GROUP = 'events';
const BOARDS_PER_THREAD = 16;
const STORM_SERIAL_BASE = 100000;
const BURST_SERIAL_BASE = 80000;
const BURST_BOARDS = 8;
const SPARSE_SERIAL = 90001;

let attached = 0;
let detached = 0;
let onAttachedHook = null;
let onDetachedHook = null;
// Before calorix starts: the mark's wake-up must be made before its drains'.
peer.wakeMarkStart();
calorix({
  onAttached(devices) {
    attached += devices.length;
    if (onAttachedHook) onAttachedHook(devices);
  },
  onDetached(devices) {
    detached += devices.length;
    if (onDetachedHook) onDetachedHook(devices);
  },
  onError() {},
});

// Plugs every board of the storm `cycles` times; each plug is one record
// for onAttached. Resolves with the ns from start until the last one.
async function stormOnce(threads, cycles) {
  const expected = threads * BOARDS_PER_THREAD * cycles;
  const attachedBefore = attached;
  const detachedBefore = detached;
  const start = now();
  sim.instruments.storm({ threads, boardsPerThread: BOARDS_PER_THREAD, cycles, serialBase: STORM_SERIAL_BASE });
  await new Promise((resolve) => {
    onAttachedHook = () => {
      if (attached - attachedBefore >= expected) resolve();
    };
  });
  const ns = elapsedNs(start);
  onAttachedHook = null;
  await common.waitFor(() => detached - detachedBefore >= expected && sim.instruments.stormDone(), 60000, 'the storm to end');
  sim.instruments.stormWait();
  check(`storm of ${threads} threads delivered every attach once`, attached - attachedBefore === expected && detached - detachedBefore === expected, `${attached - attachedBefore} / ${detached - detachedBefore} of ${expected}`);
  return { ns, records: expected };
}

// Plugs the burst's boards and waits until their sensors are attached.
async function plugBurstBoards() {
  const before = attached;
  for (let k = 0; k < BURST_BOARDS; k++) sim.plug({ serialNumber: BURST_SERIAL_BASE + k });
  await common.waitFor(() => attached - before >= BURST_BOARDS, 10000, 'the burst boards to attach');
  check('the burst boards attached once each', attached - before === BURST_BOARDS && sim.settle(), `${attached - before} of ${BURST_BOARDS}`);
}

async function unplugBurstBoards() {
  const before = detached;
  for (let k = 0; k < BURST_BOARDS; k++) sim.unplug(BURST_SERIAL_BASE + k);
  await common.waitFor(() => detached - before >= BURST_BOARDS, 10000, 'the burst boards to detach');
}

// Each burst thread delivers `perThread` attach records round-robin over
// its share of the burst's boards (1 thread: all 8; 4: two each; 8: one
// each), so every board gets the same number of records.
async function burstOnce(threads, perThread) {
  const expected = threads * perThread;
  const attachedBefore = attached;
  const perSerial = new Map();
  const start = now();
  sim.instruments.burst({ threads, eventsPerThread: perThread });
  await new Promise((resolve) => {
    onAttachedHook = (devices) => {
      if (isQuick) for (const device of devices) perSerial.set(device.serialNumber, (perSerial.get(device.serialNumber) || 0) + 1);
      if (attached - attachedBefore >= expected) resolve();
    };
  });
  const ns = elapsedNs(start);
  const delivered = sim.instruments.burstWait();
  // Every handler has returned: a record more than expected would be queued
  // by now and reaches onAttached within a few turns of the loop.
  await common.sleep(5);
  onAttachedHook = null;
  check(`burst of ${threads} threads delivered every attach once`, delivered === expected && attached - attachedBefore === expected, `${delivered} delivered, ${attached - attachedBefore} arrived, of ${expected}`);
  if (isQuick) {
    const share = expected / BURST_BOARDS;
    const even = perSerial.size === BURST_BOARDS && [...perSerial].every(([serial, count]) => serial >= BURST_SERIAL_BASE && serial < BURST_SERIAL_BASE + BURST_BOARDS && count === share);
    check(`burst of ${threads} threads reached each board ${share} times`, even, JSON.stringify([...perSerial]));
  }
  return { ns, records: expected };
}

function transportOnce(threads, perThread) {
  const start = now();
  return new Promise((resolve) => {
    peer.transport(threads, perThread, (count) => {
      const ns = elapsedNs(start);
      check(`transport of ${threads} threads drained every record`, count === threads * perThread, count);
      resolve({ ns, records: count });
    });
  });
}

function tsfnOnce(threads, perThread) {
  let seen = 0;
  const start = now();
  return new Promise((resolve) => {
    peerNapi.tsfn(
      threads,
      perThread,
      () => seen++,
      (count) => {
        const ns = elapsedNs(start);
        check(`tsfn of ${threads} threads called once per record`, count === threads * perThread && seen === count, `${seen} / ${count}`);
        resolve({ ns, records: count });
      },
    );
  });
}

async function throughput() {
  const cycles = isQuick ? 4 : 250;
  const perThread = isQuick ? 8 * BURST_BOARDS : 20000;
  const rounds = isQuick ? 1 : 21;
  await plugBurstBoards();
  for (const threads of [1, 4, 8]) {
    const rates = { calorix: [], transport: [], tsfn: [], storm: [] };
    for (let round = 0; round < rounds; round++) {
      const own = await burstOnce(threads, perThread);
      rates.calorix.push((own.records / own.ns) * 1e9);
      const transport = await transportOnce(threads, perThread);
      rates.transport.push((transport.records / transport.ns) * 1e9);
      const tsfn = await tsfnOnce(threads, perThread);
      rates.tsfn.push((tsfn.records / tsfn.ns) * 1e9);
      const storm = await stormOnce(threads, cycles);
      rates.storm.push((storm.records / storm.ns) * 1e9);
    }
    const name = `records/s to onAttached, ${threads} thread${threads > 1 ? 's' : ''}`;
    emitRow({ group: GROUP, case: name, subject: 'calorix (burst: attach handler only)', isSubject: true, unit: 'rec/s', better: 'higher', samples: rates.calorix });
    emitRow({
      group: GROUP,
      case: name,
      subject: 'peer: transport, no script',
      unit: 'rec/s',
      better: 'higher',
      samples: rates.transport,
    });
    emitRow({
      group: GROUP,
      case: name,
      subject: 'peer: one TSFN call per record',
      unit: 'rec/s',
      better: 'higher',
      samples: rates.tsfn,
    });
    emitRow({ group: GROUP, case: name, subject: 'calorix (storm: plug+open+attach+detach per record)', unit: 'rec/s', better: 'higher', samples: rates.storm });
  }
  await unplugBurstBoards();
}

// The main thread's own share: a burst's attach records queue up while the
// main thread waits for every burst thread to finish (burstWait blocks it);
// then the time until the drain has handed the whole backlog to
// onAttached. A burst, not a storm: a storm's backlog comes with as many
// detach records, whose drain and reclamation run in the same turns and
// would be counted in, and the drain floor has none.
async function calorixBacklog(threads, perThread) {
  const expected = threads * perThread;
  const attachedBefore = attached;
  let ns = 0;
  await fromLoop();
  const done = new Promise((resolve) => {
    onAttachedHook = (devices) => {
      ns = sinceWakeMark();
      if (devices.length > 0) resolve();
    };
  });
  sim.instruments.burst({ threads, eventsPerThread: perThread });
  const delivered = sim.instruments.burstWait();
  settleHeap();
  peer.wakeMarkSend();
  await done;
  onAttachedHook = null;
  check('a backlog is delivered whole, timed from its wake mark', delivered === expected && attached - attachedBefore === expected && Number.isFinite(ns), `${attached - attachedBefore} of ${expected}, ${ns} ns`);
  return { ns, records: expected };
}

// A backlog's drain is timed from the wake mark (bench/peer/wake_mark.cc):
// from the start of the loop's pass over the signalled wake-ups, the pass
// in which the drain runs, to the callback. NaN when the mark did not run
// in that pass.
function sinceWakeMark() {
  const mark = peer.wakeMarkTime();
  const at = now();
  return mark > 0n && mark <= at ? Number(at - mark) : NaN;
}

// Starts a backlog from a turn of the loop of its own, not from a callback
// of the previous one: a wake-up signalled inside a pass of the loop over
// its wake-ups would run in that pass, without a mark before it.
const fromLoop = () => new Promise((resolve) => setImmediate(resolve));

// Each backlog's drain starts from the same heap: a full collection once its
// records are queued, so that no subject's drain pays for the garbage the
// rounds before it left (a scavenge falls into a 6 400-record drain or not,
// and its few hundred µs moved the ratio by 5×).
function settleHeap() {
  if (typeof global.gc === 'function') global.gc();
}

async function transportBacklog(threads, perThread) {
  let ns = 0;
  await fromLoop();
  const done = new Promise((resolve) => {
    peer.transport(threads, perThread, (count) => {
      ns = sinceWakeMark();
      resolve(count);
    });
  });
  // Busy long enough for every producer to finish, so that the drain finds
  // the whole backlog: 20 ms, plus 2 ms per 1000 records (the producers
  // append several thousand per ms between them).
  const until = Date.now() + 20 + (threads * perThread) / 500;
  while (Date.now() < until);
  settleHeap();
  peer.wakeMarkSend();
  const count = await done;
  check('the transport drained a backlog, timed from its wake mark', count === threads * perThread && Number.isFinite(ns), `${count} records, ${ns} ns`);
  return { ns, records: count };
}

// The drain floor's factory: calorix's device factory for many devices,
// the same literal in the same loop, reading the same Int32Array layout.
// eslint-disable-next-line no-new-func
const floorMake = new Function(
  's',
  'n',
  'texts',
  'devices',
  `'use strict';
   for (let i = 0, b = 0; i < n; i++, b += 6) {
     const deviceName = texts[s[b + 4]];
     const libraryVersion = texts[s[b + 5]];
     devices[i] = { serialNumber: s[b + 0] | 0, deviceName, deviceId: s[b + 1] >>> 0, deviceClass: s[b + 2] >>> 0, deviceVersion: s[b + 3] | 0, libraryVersion };
   }`,
);

async function floorBacklog(threads, perThread) {
  const expected = threads * perThread;
  let ns = 0;
  let delivered = 0;
  let drains = 0;
  let isWellFormed = true;
  await fromLoop();
  const done = new Promise((resolve) => {
    peer.drainFloor(threads, perThread, floorMake, (devices) => {
      ns = sinceWakeMark();
      drains++;
      delivered += devices.length;
      if (isQuick) isWellFormed = isWellFormed && devices.every((d) => Object.keys(d).join() === deviceKeys.join() && d.deviceId === 50);
      if (delivered >= expected) resolve();
    });
  });
  const until = Date.now() + 20 + expected / 500;
  while (Date.now() < until);
  settleHeap();
  peer.wakeMarkSend();
  await done;
  check('the drain floor made every record in one drain, timed from its wake mark', delivered === expected && drains === 1 && isWellFormed && Number.isFinite(ns), `${delivered} of ${expected} in ${drains} drains, ${ns} ns`);
  return { ns, records: delivered };
}

// 6 400 records from 8 threads (800 each: 100 per burst board), every round.
async function backlog() {
  const threads = 8;
  const perThread = isQuick ? 2 * BURST_BOARDS : 100 * BURST_BOARDS;
  // A drain's time moves by ±40 % from one backlog to the next on this
  // machine (the other cores' caches it reads, the allocator's unmapping):
  // more rounds than the other cases, which cost little here.
  const rounds = isQuick ? 1 : 41;
  const rates = { calorix: [], floor: [], transport: [] };
  await plugBurstBoards();
  // One backlog of each first, not counted: each subject's factory runs
  // optimized from the first counted round on.
  await calorixBacklog(threads, perThread);
  await floorBacklog(threads, perThread);
  await transportBacklog(threads, perThread);
  for (let round = 0; round < rounds; round++) {
    const own = await calorixBacklog(threads, perThread);
    rates.calorix.push((own.records / own.ns) * 1e9);
    const floor = await floorBacklog(threads, perThread);
    rates.floor.push((floor.records / floor.ns) * 1e9);
    const transport = await transportBacklog(threads, perThread);
    rates.transport.push((transport.records / transport.ns) * 1e9);
  }
  await unplugBurstBoards();
  const name = 'records/s of the main thread alone (a backlog drained)';
  emitRow({ group: GROUP, case: name, subject: 'calorix drain to onAttached', isSubject: true, unit: 'rec/s', better: 'higher', samples: rates.calorix });
  emitRow({ group: GROUP, case: name, subject: 'floor: records by value, one script call', unit: 'rec/s', better: 'higher', samples: rates.floor });
  emitRow({ group: GROUP, case: name, subject: 'peer: transport drain, no script', unit: 'rec/s', better: 'higher', samples: rates.transport });
}

// One sparse event at a time, the loop idle between them. Both clocks start
// when the event has been handed to another thread: sim.plug() returns once
// the simulated library's dispatcher has the plug, ping() once the peer's
// thread has its request. The sim.plug() call itself (the simulator's
// control add-on reading and checking the board description) is timed on
// its own row: it is the simulator's work, not the module's.
async function calorixLatency() {
  let handedOver = 0n;
  let called = 0n;
  await new Promise((resolve) => {
    onAttachedHook = resolve;
    called = now();
    sim.plug({ serialNumber: SPARSE_SERIAL });
    handedOver = now();
  });
  const ns = elapsedNs(handedOver);
  onAttachedHook = null;
  const before = detached;
  sim.unplug(SPARSE_SERIAL);
  await common.waitFor(() => detached > before, 10000, 'the sparse board to detach');
  return { ns, plugNs: Number(handedOver - called) };
}

function transportLatency() {
  let handedOver = 0n;
  return new Promise((resolve) => {
    peer.onRecords(() => {
      peer.onRecords(null);
      resolve(elapsedNs(handedOver));
    });
    peer.ping();
    handedOver = now();
  });
}

// 21 blocks of 300 events each way, alternating event by event: a p99 of
// fewer samples is little more than the block's largest, one scheduler
// hiccup of this machine.
async function latency() {
  const blocks = isQuick ? 1 : 21;
  const perBlock = isQuick ? 20 : 300;
  const keys = ['calorix', 'transport', 'plug'];
  const p50 = { calorix: [], transport: [], plug: [] };
  const p99 = { calorix: [], transport: [], plug: [] };
  for (let block = 0; block < blocks; block++) {
    const samples = { calorix: [], transport: [], plug: [] };
    for (let i = 0; i < perBlock; i++) {
      await common.sleep(1);
      const own = await calorixLatency();
      samples.calorix.push(own.ns);
      samples.plug.push(own.plugNs);
      await common.sleep(1);
      samples.transport.push(await transportLatency());
    }
    for (const key of keys) {
      const sorted = samples[key].sort((a, b) => a - b);
      p50[key].push(common.percentile(sorted, 0.5));
      p99[key].push(common.percentile(sorted, 0.99));
    }
  }
  for (const [name, values] of [
    ['sparse event latency p50', p50],
    ['sparse event latency p99', p99],
  ]) {
    const row = { group: GROUP, case: name, unit: 'ns', better: 'lower' };
    emitRow({ ...row, subject: 'calorix: sim.plug() returned to onAttached', isSubject: true, samples: values.calorix });
    emitRow({ ...row, subject: 'peer: ping() returned to its drain', samples: values.transport });
    emitRow({ ...row, subject: 'simulator: the sim.plug() call itself', samples: values.plug, ratio: null });
  }
}

async function main() {
  await throughput();
  await backlog();
  await latency();
  common.finish();
}

main().catch((error) => {
  check('events group ran', false, error && error.stack);
  common.finish();
});
