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
//   node bench/run.js --node=24  the same table on the newest Node.js 24
//                                (scripts/fetch-node.sh), with calorix and
//                                the peer built for it in build-node24/pkg
//
// Ratios are "calorix ÷ this row" within a case, so a target reads against
// the numbers of the same run, never against an absolute figure of another
// machine. Where a case's rows were measured round by round (subjects
// alternated), each ratio is taken per round and shown as the median of
// the rounds with their p10–p90; a target reads against that median. The
// peer add-on (bench/peer) is built here, on first use, with node-gyp; it
// is no part of the package build.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { peerDir, summarize } = require('./common');
const { findNodeGyp, localNodeDir } = require('../scripts/build');

const isQuick = process.argv.includes('--quick');
const onlyGroup = (process.argv.find((arg) => arg.startsWith('--group=')) || '').slice('--group='.length);
const otherMajor = (process.argv.find((arg) => arg.startsWith('--node=')) || '').slice('--node='.length);
const packageDir = path.join(__dirname, '..');
const topDir = path.join(packageDir, '..', '..');

const GROUPS = [
  { name: 'queries', nodeArgs: ['--allow-natives-syntax'] },
  { name: 'events', nodeArgs: ['--expose-gc'] },
  { name: 'memory', nodeArgs: ['--expose-gc'] },
  // The same with glibc's mmap threshold fixed at its default (no dynamic
  // raise): its RSS rows show what the module's pages do when the allocator
  // gives freed large blocks back at once (docs/benchmarks.md).
  { name: 'memory', nodeArgs: ['--expose-gc'], env: { MALLOC_MMAP_THRESHOLD_: '131072' } },
  { name: 'handler', nodeArgs: [] },
];

// ---- Targets ----------------------------------------------------------------

// Each is read against the rows of the same run and printed as met or
// missed beside the row it names: `ratio` is calorix ÷ that row within its
// case, `value` the row's own median. group, case, subject and unit select
// rows (a text must equal, a pattern must match). A group may give a row a
// target of its own as well (memory: flat before and after).
// The rows of one thread-safe-function call per record and of the bare
// transports are information: no target reads against them.
const TARGETS = [
  { group: 'queries', case: 'getTemperature(serial, i)', subject: 'native floor + one call into script', op: '<=', ratio: 1.1 },
  { group: 'queries', case: 'getTemperature(serial, [0,1,2,3])', subject: /^koffi/, op: '<=', ratio: 0.75 },
  // The library's 21 calls alone take a quarter of koffi's time here, so
  // getDetails reads calorix's own share against koffi's: each less the
  // library calls alone (C loop) of the same round.
  { group: 'queries', case: 'getDetails(serial)', subject: /^koffi/, op: '<=', ratio: 0.25, less: /^library calls alone/, text: 'own share <= 0.25×' },
  { group: 'queries', case: /^listDevices\(\)/, subject: /^koffi/, op: '<=', ratio: 0.25 },
  { group: 'events', case: 'records/s to onAttached, 8 threads', subject: 'peer: transport, no script', op: '>=', ratio: 0.6 },
  { group: 'events', case: /a backlog drained/, subject: /^floor: /, op: '>=', ratio: 0.9 },
  { group: 'events', case: 'sparse event latency p99', subject: /^peer: ping/, op: '<=', ratio: 1.5 },
  { group: 'handler', case: /^handler time p99, 4 library threads/, subject: /^floor: minimal handlers/, op: '<=', ratio: 2 },
  // What the module holds; RSS rows are information (docs/benchmarks.md).
  { group: 'memory', case: /^(V8 heap used|C heap in use)/, unit: 'B/cycle', op: '<=', value: 8, text: '≤ 8 B/cycle' },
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
// ABI (the file abi beside it records the one it was built for). `runtime`:
// the node that runs the groups and the folders of its builds.
// The peer's sources: binding.gyp and every C++ file beside it.
const peerSources = () => fs.readdirSync(path.join(__dirname, 'peer')).filter((name) => name === 'binding.gyp' || /\.(cc|h)$/.test(name));

function buildPeer(runtime) {
  const sources = peerSources().map((name) => fs.statSync(path.join(__dirname, 'peer', name)).mtimeMs);
  const built = ['peer.node', 'peer_napi.node'].map((name) => path.join(runtime.peerDir, name));
  const abiFile = path.join(runtime.peerDir, 'abi');
  const abi = runtime.prefix ? spawnSync(runtime.node, ['-p', 'process.versions.modules'], { encoding: 'utf8' }).stdout.trim() : process.versions.modules;
  const isCurrent =
    built.every((file) => fs.existsSync(file) && fs.statSync(file).mtimeMs >= Math.max(...sources)) &&
    fs.existsSync(abiFile) &&
    fs.readFileSync(abiFile, 'utf8') === abi;
  if (isCurrent) return;
  const args = [findNodeGyp(), 'rebuild'];
  const nodeDir = runtime.prefix || localNodeDir();
  if (nodeDir) args.push(`--nodedir=${nodeDir}`);
  const peerSource = path.join(runtime.peerDir, '..', '..');
  process.stderr.write(`bench: building the peer add-on (${path.relative(topDir, peerSource)}/build)\n`);
  if (runtime.prefix) {
    // Beside a copy of the add-on's sources, as its binding.gyp expects.
    fs.mkdirSync(peerSource, { recursive: true });
    for (const name of peerSources()) fs.copyFileSync(path.join(__dirname, 'peer', name), path.join(peerSource, name));
  }
  // A sanitizer preloaded for the bench (scripts/sanitize.sh) is not meant
  // for the compiler and tools that node-gyp runs.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  // node-gyp takes npm's nodedir setting over its own argument.
  if (nodeDir) env.npm_config_nodedir = nodeDir;
  const result = spawnSync(runtime.node, args, { cwd: peerSource, encoding: 'utf8', env });
  if (result.status !== 0) {
    throw new Error(`building the peer add-on failed (node-gyp exit ${result.status})\n${result.stdout}${result.stderr}`);
  }
  fs.mkdirSync(runtime.peerDir, { recursive: true });
  fs.writeFileSync(abiFile, abi);
}

// The node of this run: this one, or the newest of another major with
// calorix built for it in a copy of the package's sources (the folder the
// Node-majors matrix builds in), strict as in a development tree.
function runtimeFor(major) {
  if (!major) return { node: process.execPath, prefix: null, buildDir: null, peerDir };
  if (!/^\d+$/.test(major)) throw new Error(`--node=${major}: a major version number, e.g. --node=24`);
  const fetched = spawnSync('bash', [path.join(topDir, 'scripts', 'fetch-node.sh'), major], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  if (fetched.status !== 0) throw new Error(`scripts/fetch-node.sh ${major} failed`);
  const prefix = fetched.stdout.trim();
  const node = path.join(prefix, 'bin', 'node');
  const pkg = path.join(packageDir, `build-node${major}`, 'pkg');
  fs.mkdirSync(pkg, { recursive: true });
  for (const name of ['binding.gyp', 'src', 'scripts']) {
    fs.rmSync(path.join(pkg, name), { recursive: true, force: true });
    fs.cpSync(path.join(packageDir, name), path.join(pkg, name), { recursive: true });
  }
  process.stderr.write(`bench: building calorix for ${spawnSync(node, ['--version'], { encoding: 'utf8' }).stdout.trim()} (${path.relative(topDir, pkg)})\n`);
  const env = { ...process.env, PATH: `${path.join(prefix, 'bin')}:${process.env.PATH}`, npm_config_nodedir: prefix, npm_config_node_gyp: findNodeGyp(), CALORIX_WERROR: '1' };
  delete env.LD_PRELOAD;
  const built = spawnSync(node, ['scripts/build.js'], { cwd: pkg, encoding: 'utf8', env });
  if (built.status !== 0) throw new Error(`building calorix for Node.js ${major} failed\n${built.stdout}${built.stderr}`);
  return { node, prefix, buildDir: path.join(pkg, 'build', 'Release'), peerDir: path.join(pkg, 'bench', 'peer', 'build', 'Release') };
}

// ---- Groups --------------------------------------------------------------

function runGroup(group, runtime) {
  const script = path.join(__dirname, 'groups', `${group.name}.js`);
  const args = [...group.nodeArgs, script, ...(isQuick ? ['--quick'] : [])];
  const env = { ...process.env, ...group.env };
  if (runtime.buildDir) Object.assign(env, { CALORIX_BUILD_DIR: runtime.buildDir, CALORIX_PEER_DIR: runtime.peerDir });
  return new Promise((resolve) => {
    const child = spawn(runtime.node, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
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

// The ratio a row shows, {median, p10, p90} (p10 and p90 when taken per
// round): given by the group (memory), or calorix ÷ this row in the same
// case, per round where both rows have the same rounds, else of their
// medians. (JSON carries NaN and Infinity, e.g. a ratio to an allocator
// that reports nothing under a sanitizer, as null.)
function ratioOf(row, rows) {
  if (row.ratio !== undefined) return row.ratio === null ? undefined : { median: row.ratio };
  if (row.isSubject) return undefined;
  const subject = rows.find((other) => other.group === row.group && other.case === row.case && other.isSubject);
  if (!subject || !row.median) return undefined;
  const own = subject.rounds;
  if (own && row.rounds && own.length === row.rounds.length && own.length > 1) {
    const perRound = own.map((value, i) => value / row.rounds[i]).filter(Number.isFinite);
    if (perRound.length > 1) return summarize(perRound);
  }
  return { median: subject.median / row.median };
}

function formatRatio(ratio) {
  if (!ratio || !Number.isFinite(ratio.median)) return '—';
  const spread = ratio.p10 !== undefined ? ` (${ratio.p10.toFixed(2)}–${ratio.p90.toFixed(2)})` : '';
  return `${ratio.median.toFixed(2)}×${spread}`;
}

// calorix's own share ÷ the row's: each less the `less` row of the same
// case, per round where all three have the same rounds, else of medians.
function shareRatioOf(target, row, rows) {
  const inCase = rows.filter((other) => other.group === row.group && other.case === row.case);
  const subject = inCase.find((other) => other.isSubject);
  const less = inCase.find((other) => isMatch(target.less, other.subject));
  if (!subject || !less) return undefined;
  const own = subject.rounds;
  if (own && row.rounds && less.rounds && own.length === row.rounds.length && own.length === less.rounds.length && own.length > 1) {
    const perRound = own.map((value, i) => (value - less.rounds[i]) / (row.rounds[i] - less.rounds[i])).filter(Number.isFinite);
    if (perRound.length > 1) return summarize(perRound);
  }
  return { median: (subject.median - less.median) / (row.median - less.median) };
}

function verdict(target, row, ratio, rows) {
  const share = target.less ? shareRatioOf(target, row, rows) : undefined;
  const value = target.value !== undefined ? row.median : (share || ratio || {}).median;
  const limit = target.value !== undefined ? target.value : target.ratio;
  const text = target.text || `${target.op} ${limit}×`;
  if (!Number.isFinite(value)) return `${text}: not measured`;
  const met = { '<=': value <= limit, '>=': value >= limit, '<': value < limit }[target.op];
  return `${text}: ${share ? `${formatRatio(share)} ` : ''}${met ? 'met' : 'missed'}`;
}

function printTable(rows) {
  const header = ['group', 'case', 'subject', 'median', 'p10 – p90', 'calorix ÷ this (p10–p90)', 'target'];
  const lines = rows.map((row) => {
    const ratio = ratioOf(row, rows);
    return [
      row.group,
      row.case,
      row.subject,
      formatValue(row.median, row.unit),
      formatSpread(row),
      formatRatio(ratio),
      targetsOf(row)
        .map((target) => verdict(target, row, ratio, rows))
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
  const runtime = runtimeFor(otherMajor);
  buildPeer(runtime);
  const groups = GROUPS.filter((group) => !onlyGroup || group.name === onlyGroup);
  const rows = [];
  const checks = [];
  for (const group of groups) {
    process.stderr.write(`bench: ${group.name}${isQuick ? ' (quick)' : ''}\n`);
    const result = await runGroup(group, runtime);
    rows.push(...result.rows);
    checks.push(...result.checks);
  }
  const cpu = os.cpus()[0];
  const version = runtime.prefix ? spawnSync(runtime.node, ['--version'], { encoding: 'utf8' }).stdout.trim() : process.version;
  const load = os.loadavg().map((value) => value.toFixed(1)).join(' ');
  console.log(
    `calorix bench${isQuick ? ' --quick (correctness only; timings are not meaningful)' : ''} — node ${version}, ` +
      `${os.cpus().length} × ${cpu ? cpu.model.trim() : 'cpu'}, ${os.platform()} ${os.release()}; load average at the end ${load}`,
  );
  console.log('ratios: calorix ÷ the row, same case, same run, per round where the rows alternated (memory: after ÷ before)\n');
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
