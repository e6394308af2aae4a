'use strict';
// calorix-monitor: starts the module once, reads every open temperature
// board each period and shows the readings and the boards' events, as a
// live terminal table, as NDJSON, or as one snapshot.
//
// Once started, the module's wake-ups keep the process alive: every way out
// of the monitor goes through exit(), which restores the terminal and calls
// process.exit.
//
// What it starts is in files of their own: settings.js resolves the
// options, the config and the broker's secrets; feeds.js starts the loop
// with its outputs; views.js is what stdout shows.
const { createState } = require('./state');
const { labelOf } = require('./config');
const { sensorLibraryOf, loadSimulator, loadCalorix } = require('./about');
const { resolveSettings, resolveBroker } = require('./settings');
const { HISTORY_LENGTH, createView } = require('./views');
const { reachableUrl, serveFeeds, run } = require('./feeds');

const DEMO_NOTICE = 'Simulated readings: demo boards on the simulated sensor library';
const SIMULATED_NOTICE = 'Simulated sensor library: no demo boards plugged, so no board will attach';

// The one way out: exit(code) restores the terminal (restorers run last
// first) and ends the process, once the loop's outputs have closed their
// connections when the loop runs (setStop); a second exit while they do
// ends it at once.
function createExit() {
  const restorers = [];
  function restoreAll() {
    while (restorers.length > 0) {
      try {
        restorers.pop()();
      } catch {
        // The terminal may be gone already (hang-up); nothing to restore then.
      }
    }
  }
  let stopLoop = null;
  let exiting = false;
  function exit(code) {
    restoreAll();
    if (!stopLoop || exiting) return process.exit(code);
    exiting = true;
    stopLoop().then(() => process.exit(code));
    return undefined;
  }
  return { restorers, restoreAll, exit, setStop: (stop) => (stopLoop = stop) };
}

// SIGHUP reopens the log file and re-reads the config, as daemons do. On
// the live table (hangUpEnds) it is what it was first: its terminal hung up.
function handleSignals(io, { exit, restoreAll, reload, hangUpEnds }) {
  io.stdout.on('error', (error) => exit(error.code === 'EPIPE' ? 0 : 1));
  process.on('SIGINT', () => exit(0));
  process.on('SIGTERM', () => exit(0));
  process.on('SIGHUP', () => (hangUpEnds ? exit(0) : reload()));
  process.on('SIGUSR1', () => io.stderr.write('calorix-monitor: SIGUSR1 ignored: this monitor opens no debugger on a signal\n'));
  process.on('exit', restoreAll);
  process.on('uncaughtException', (error) => {
    restoreAll();
    io.stderr.write(`calorix-monitor: ${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
  });
}

function main(argv, io = { stdout: process.stdout, stderr: process.stderr, stdin: process.stdin, env: process.env }) {
  const { restorers, restoreAll, exit, setStop } = createExit();

  const settings = resolveSettings(argv, io);
  if (settings.exitCode !== undefined) return exit(settings.exitCode);
  const { options, given, noDemoEnv } = settings;
  let { config } = settings;
  const labels = (serial, input) => labelOf(config, serial, input);

  const calorix = loadCalorix(io);
  if (!calorix) return exit(1);
  const resolved = resolveBroker(options, given, io);
  if (resolved.exitCode !== undefined) return exit(resolved.exitCode);
  const { broker, brokerTls } = resolved;
  // Which sensor library the add-on was built on: readings of the simulated
  // one must never pass for real ones, whatever happens to stdout.
  const sensorLibrary = sensorLibraryOf(calorix);
  const sim = sensorLibrary === 'simulated' ? loadSimulator() : null;
  const demoOn = Boolean(sim) && options.demo && noDemoEnv !== true;
  const notice = sensorLibrary === 'simulated' ? (demoOn ? DEMO_NOTICE : SIMULATED_NOTICE) : null;
  if (options.onAlarm && (!config || config.boards.size === 0)) {
    io.stderr.write(
      'calorix-monitor: warning: --on-alarm will never run: no board is watched (alarms are set per board under "boards" in --config)\n',
    );
  }
  const mode = options.json ? 'json' : options.once ? 'snapshot' : io.stdout.isTTY ? 'live' : 'plain';
  const errorName = (code) => calorix.failureNames[code];
  const state = createState({ historyLength: HISTORY_LENGTH });
  // Alarms raised and not yet cleared, for the marks in the table.
  const active = new Map();
  const alarmsOf = (serial, input) =>
    [...active.values()].filter((record) => record.serialNumber === serial && record.input === input).map((record) => record.kind).sort();
  const viewContext = { io, options, state, notice, errorName, exit, restorers, labels, alarmsOf, active };

  let reload = () => io.stderr.write('calorix-monitor: SIGHUP while starting: nothing to reload yet\n');
  handleSignals(io, { exit, restoreAll, reload: () => reload(), hangUpEnds: mode === 'live' });

  // Bumped at every read and event: a scrape renders the metrics anew only then.
  const changes = { count: 0 };
  const { registry, dashboard, listening } = serveFeeds({ io, options, state, errorName, notice, sensorLibrary, labels, changes });
  const context = {
    io,
    options,
    given,
    calorix,
    sim,
    demoOn,
    state,
    exit,
    mode,
    config,
    // The config as it is now: SIGHUP may replace it.
    configNow: () => config,
    setConfig: (next) => {
      config = next;
    },
    labels,
    active,
    changes,
  };
  listening.then(
    ([server, page]) => {
      if (notice) io.stderr.write(`calorix-monitor: ${notice}\n`);
      if (page) io.stderr.write(`calorix-monitor: web page on ${page.url}\n`);
      // The live table covers the terminal: it carries the page's address.
      const tableNotice = page && mode === 'live' ? [`web page on ${page.url}`, notice].filter(Boolean).join(' · ') : notice;
      const view = createView(mode, { ...viewContext, notice: tableNotice });
      const loop = run({ ...context, view, server, registry, broker, brokerTls, dashboard, pageUrl: page ? page.url : null });
      setStop(() => loop.stop());
      reload = () => loop.reload();
    },
    (error) => {
      io.stderr.write(`calorix-monitor: ${error.message}\n`);
      exit(1);
    },
  );
  return undefined;
}

module.exports = { main, reachableUrl };
