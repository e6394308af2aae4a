'use strict';
// Helpers shared by the bench groups: where the builds are, statistics,
// timing loops and the line protocol between a group and bench/run.js.
//
// A group is a child process of its own (the module starts once per
// process). It prints one JSON line per result: {row: {...}} for a measured
// row, {check: {name, ok, detail}} for a correctness check.
const path = require('node:path');

const packageDir = path.join(__dirname, '..');
const buildDir = process.env.CALORIX_BUILD_DIR || path.join(packageDir, 'build', 'Release');
const peerDir = process.env.CALORIX_PEER_DIR || path.join(__dirname, 'peer', 'build', 'Release');
const isQuick = process.argv.includes('--quick');

function loadPeer() {
  return require(path.join(peerDir, 'peer.node'));
}

function loadPeerNapi() {
  return require(path.join(peerDir, 'peer_napi.node'));
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const rank = (sorted.length - 1) * p;
  const low = Math.floor(rank);
  const high = Math.ceil(rank);
  return sorted[low] + (sorted[high] - sorted[low]) * (rank - low);
}

// Median and p10–p90 of repeated samples.
function summarize(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return { median: percentile(sorted, 0.5), p10: percentile(sorted, 0.1), p90: percentile(sorted, 0.9), n: sorted.length };
}

function emit(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

// row: {group, case, subject, unit, better: 'lower'|'higher', samples | summary,
// isSubject (the calorix row of its case), target: {ratio, op: '<='|'>=', text}
// (calorix ÷ this row)}. The samples go along as `rounds`, in round order:
// where the rows of a case were measured round by round, bench/run.js
// takes each ratio per round.
function emitRow(row) {
  const { samples, ...rest } = row;
  emit({ row: { ...rest, ...(samples ? { ...summarize(samples), rounds: samples } : {}) } });
}

let failedChecks = 0;
function check(name, ok, detail = '') {
  if (!ok) failedChecks++;
  emit({ check: { name, ok: Boolean(ok), detail: ok ? '' : String(detail) } });
}

// Runs fn(check) and records a thrown assertion as a failed check.
function checkThat(name, fn) {
  try {
    fn();
    check(name, true);
  } catch (error) {
    check(name, false, error && error.message);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(predicate, timeoutMs = 20000, what = String(predicate)) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(1);
  }
}

const now = () => process.hrtime.bigint();
const elapsedNs = (start) => Number(process.hrtime.bigint() - start);

// A timing loop of its own for each subject, compiled from a source text of
// its own: V8 caches functions compiled from the same text and lets them
// share one feedback vector, so loops made from one text would see every
// subject's function at one call site (and its result at one store), and a
// subject that makes dictionary-mode objects would slow the subjects timed
// after it. Results go to a ring that outlives the loop, so that no object
// literal can be optimized away.
const sinks = new Array(16).fill(null);
let loopsMade = 0;
function makeLoop(name) {
  const label = `${name} #${++loopsMade}`.replace(/\*\//g, '* /');
  // eslint-disable-next-line no-new-func
  return new Function(
    'fn',
    'iterations',
    'sinks',
    `/* timing loop of ${label} */
     const start = process.hrtime.bigint();
     for (let i = 0; i < iterations; i++) sinks[i & 15] = fn(i);
     return Number(process.hrtime.bigint() - start) / iterations;`,
  );
}

// Interleaves the subjects of one case, `rounds` times, so that drift of the
// machine spreads over all of them alike. Returns ns per call samples by name.
function timeSubjects(subjects, { iterations, rounds, warmup = iterations }) {
  const loops = subjects.map((subject) => makeLoop(subject.label || subject.name));
  subjects.forEach((subject, i) => loops[i](subject.fn, warmup, sinks));
  const samples = subjects.map(() => []);
  for (let round = 0; round < rounds; round++) {
    subjects.forEach((subject, i) => samples[i].push(loops[i](subject.fn, iterations, sinks) / (subject.perCall || 1)));
  }
  return samples;
}

function finish() {
  process.exit(failedChecks > 0 ? 1 : 0);
}

module.exports = {
  packageDir,
  buildDir,
  peerDir,
  isQuick,
  loadPeer,
  loadPeerNapi,
  percentile,
  summarize,
  emit,
  emitRow,
  check,
  checkThat,
  sleep,
  waitFor,
  now,
  elapsedNs,
  timeSubjects,
  finish,
};
