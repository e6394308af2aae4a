#!/usr/bin/env node
'use strict';
// The benchmark suite: runs each group in a child process of its own (the
// module starts once per process) and prints one table of medians, spreads
// and ratios measured side by side in the same run.
//
//   node bench/run.js            full run
//   node bench/run.js --quick    a few thousand iterations: checks that every
//                                path returns correct results (CI); exits
//                                non-zero when a result is wrong
//   node bench/run.js --group=events   one group only
//
// Ratios are "calorix ÷ this row" within a case, so a target reads against
// the numbers of the same run, never against an absolute figure of another
// machine. The peer add-on (bench/peer) is built here, on first use, with
// node-gyp; it is no part of the package build.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { peerDir } = require('./common');
const { findNodeGyp, localNodeDir } = require('../scripts/build');

const isQuick = process.argv.includes('--quick');
const onlyGroup = (process.argv.find((arg) => arg.startsWith('--group=')) || '').slice('--group='.length);

const GROUPS = [
  { name: 'queries', nodeArgs: ['--allow-natives-syntax'] },
  { name: 'events', nodeArgs: [] },
  { name: 'memory', nodeArgs: ['--expose-gc'] },
  { name: 'handler', nodeArgs: [] },
];

// ---- Targets ----------------------------------------------------------------

// Each is read against the rows of the same run and printed as met or
// missed beside the row it names: `ratio` is calorix ÷ that row within its
// case, `value` the row's own median. group, case, subject and unit select
// rows (a text must equal, a pattern must match). A group may give a row a
// target of its own as well (memory: flat before and after).
const TARGETS = [
  { group: 'queries', case: 'getTemperature(serial, i)', subject: 'native floor + one call into script', op: '<=', ratio: 1.1 },
  { group: 'queries', case: 'getTemperature(serial, [0,1,2,3])', subject: /^koffi/, op: '<=', ratio: 0.75 },
  { group: 'queries', case: 'getDetails(serial)', subject: /^koffi/, op: '<=', ratio: 0.25 },
  { group: 'queries', case: /^listDevices\(\)/, subject: /^koffi/, op: '<=', ratio: 0.25 },
  { group: 'events', case: 'records/s to onAttached, 8 threads', subject: 'peer: transport, no script', op: '>=', ratio: 0.6 },
  { group: 'events', case: 'records/s to onAttached, 8 threads', subject: 'peer: one TSFN call per record', op: '>=', ratio: 5 },
  { group: 'events', case: /a backlog drained/, subject: /^peer: transport/, op: '>=', ratio: 0.8 },
  { group: 'events', case: 'sparse event latency p99', subject: /^peer: ping/, op: '<=', ratio: 1.5 },
  { group: 'handler', case: /^handler time p99/, subject: 'calorix handlers, main busy', op: '<', value: 20000, text: 'p99 < 20 µs' },
  { group: 'memory', unit: 'B/cycle', op: '<=', value: 8, text: '≤ 8 B/cycle' },
];

function isMatch(pattern, text) {
  if (pattern === undefined) return true;
  return pattern instanceof RegExp ? pattern.test(text) : pattern === text;
}

function targetsOf(row) {
  const own = TARGETS.filter(
    (target) =>
      isMatch(target.group, row.group) &&
      isMatch(target.case, row.case) &&
      isMatch(target.subject, row.subject) &&
      isMatch(target.unit, row.unit),
  );
  return row.target ? [row.target, ...own] : own;
}

// ---- The peer add-on -----------------------------------------------------

// Built when missing, older than its sources, or built for another Node.js
// ABI (the file abi beside it records the one it was built for).
function buildPeer() {
  const sources = ['peer.cc', 'binding.gyp'].map((name) => fs.statSync(path.join(__dirname, 'peer', name)).mtimeMs);
  const built = ['peer.node', 'peer_napi.node'].map((name) => path.join(peerDir, name));
  const abiFile = path.join(peerDir, 'abi');
  const isCurrent =
    built.every((file) => fs.existsSync(file) && fs.statSync(file).mtimeMs >= Math.max(...sources)) &&
    fs.existsSync(abiFile) &&
    fs.readFileSync(abiFile, 'utf8') === process.versions.modules;
  if (isCurrent) return;
  const args = [findNodeGyp(), 'rebuild'];
  const nodeDir = localNodeDir();
  if (nodeDir) args.push(`--nodedir=${nodeDir}`);
  process.stderr.write('bench: building the peer add-on (bench/peer/build)\n');
  // A sanitizer preloaded for the bench (scripts/sanitize.sh) is not meant
  // for the compiler and tools that node-gyp runs.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  // node-gyp takes npm's nodedir setting over its own argument.
  if (nodeDir) env.npm_config_nodedir = nodeDir;
  const result = spawnSync(process.execPath, args, { cwd: path.join(__dirname, 'peer'), encoding: 'utf8', env });
  if (result.status !== 0) {
    throw new Error(`building the peer add-on failed (node-gyp exit ${result.status})\n${result.stdout}${result.stderr}`);
  }
  fs.writeFileSync(abiFile, process.versions.modules);
}

// ---- Groups --------------------------------------------------------------

function runGroup(group) {
  const script = path.join(__dirname, 'groups', `${group.name}.js`);
  const args = [...group.nodeArgs, script, ...(isQuick ? ['--quick'] : [])];
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    // A hung group must not hang CI.
    const timer = setTimeout(() => child.kill('SIGKILL'), isQuick ? 120000 : 900000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const rows = [];
      const checks = [];
      for (const line of stdout.split('\n')) {
        if (!line.startsWith('{')) continue;
        const message = JSON.parse(line);
        if (message.row) rows.push(message.row);
        if (message.check) checks.push({ group: group.name, ...message.check });
      }
      if (code !== 0 || signal) {
        checks.push({ group: group.name, name: `${group.name} exited cleanly`, ok: false, detail: `code ${code} signal ${signal}\n${stderr}` });
      }
      resolve({ rows, checks });
    });
  });
}

// ---- The table -------------------------------------------------------------

function formatValue(value, unit) {
  if (!Number.isFinite(value)) return '—';
  switch (unit) {
    case 'ns':
      if (Math.abs(value) >= 100000) return `${(value / 1000).toFixed(0)} µs`;
      if (Math.abs(value) >= 10000) return `${(value / 1000).toFixed(1)} µs`;
      return `${value.toFixed(value < 100 ? 1 : 0)} ns`;
    case 'rec/s':
      return `${(value / 1e6).toFixed(2)} M/s`;
    case 'MiB':
      return `${value.toFixed(1)} MiB`;
    case 'B/cycle':
      return `${value.toFixed(1)} B/cycle`;
    default:
      return `${value.toFixed(2)} ${unit}`;
  }
}

function formatSpread(row) {
  if (row.p10 === undefined || row.n < 2) return '—';
  return `${formatValue(row.p10, row.unit)} – ${formatValue(row.p90, row.unit)}`;
}

// The ratio a row shows: given by the group (memory, handler), or calorix's
// median ÷ this row's median in the same case.
// (JSON carries NaN and Infinity, e.g. a ratio to an allocator that reports
// nothing under a sanitizer, as null.)
function ratioOf(row, rows) {
  if (row.ratio !== undefined) return row.ratio === null ? undefined : row.ratio;
  if (row.isSubject) return undefined;
  const subject = rows.find((other) => other.group === row.group && other.case === row.case && other.isSubject);
  if (!subject || !row.median) return undefined;
  return subject.median / row.median;
}

function verdict(target, row, ratio) {
  const value = target.value !== undefined ? row.median : ratio;
  const limit = target.value !== undefined ? target.value : target.ratio;
  const text = target.text || `${target.op} ${limit}×`;
  if (!Number.isFinite(value)) return `${text}: not measured`;
  const met = { '<=': value <= limit, '>=': value >= limit, '<': value < limit }[target.op];
  return `${text}: ${met ? 'met' : 'missed'}`;
}

function printTable(rows) {
  const header = ['group', 'case', 'subject', 'median', 'p10 – p90', 'calorix ÷ this', 'target'];
  const lines = rows.map((row) => {
    const ratio = ratioOf(row, rows);
    return [
      row.group,
      row.case,
      row.subject,
      formatValue(row.median, row.unit),
      formatSpread(row),
      Number.isFinite(ratio) ? `${ratio.toFixed(2)}×` : '—',
      targetsOf(row)
        .map((target) => verdict(target, row, ratio))
        .join('; '),
    ];
  });
  const widths = header.map((title, i) => Math.max(title.length, ...lines.map((line) => line[i].length)));
  const format = (cells) => `| ${cells.map((cell, i) => cell.padEnd(widths[i])).join(' | ')} |`;
  console.log(format(header));
  console.log(`|${widths.map((width) => '-'.repeat(width + 2)).join('|')}|`);
  for (const line of lines) console.log(format(line));
}

async function main() {
  buildPeer();
  const groups = GROUPS.filter((group) => !onlyGroup || group.name === onlyGroup);
  const rows = [];
  const checks = [];
  for (const group of groups) {
    process.stderr.write(`bench: ${group.name}${isQuick ? ' (quick)' : ''}\n`);
    const result = await runGroup(group);
    rows.push(...result.rows);
    checks.push(...result.checks);
  }
  const cpu = os.cpus()[0];
  console.log(
    `calorix bench${isQuick ? ' --quick (correctness only; timings are not meaningful)' : ''} — node ${process.version}, ` +
      `${os.cpus().length} × ${cpu ? cpu.model.trim() : 'cpu'}, ${os.platform()} ${os.release()}`,
  );
  console.log('ratios: calorix ÷ the row, same case, same run (memory: after ÷ before; handler: busy ÷ idle)\n');
  printTable(rows);
  // A target whose row is gone (renamed, or its group failed) is missed,
  // never silently dropped.
  const ran = new Set(groups.map((group) => group.name));
  for (const target of TARGETS) {
    if (ran.has(target.group) && !rows.some((row) => targetsOf(row).includes(target))) {
      console.log(`target without a row: ${target.group} ${target.case || ''} ${target.subject || ''}: missed`);
    }
  }
  const failed = checks.filter((entry) => !entry.ok);
  console.log(`\nchecks: ${checks.length - failed.length} passed, ${failed.length} failed`);
  for (const entry of failed) {
    console.log(`  FAILED [${entry.group}] ${entry.name}: ${entry.detail}`);
  }
  process.exitCode = failed.length > 0 || rows.length === 0 ? 1 : 0;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
