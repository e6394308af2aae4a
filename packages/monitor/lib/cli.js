'use strict';
// calorix-monitor: starts the module once, reads every open temperature
// board each period and shows the readings and the boards' events, as a
// live terminal table, as NDJSON, or as one snapshot.
//
// Once started, the module's wake-ups keep the process alive: every way out
// of the monitor goes through exit(), which restores the terminal and calls
// process.exit.
const fs = require('node:fs');
const os = require('node:os');
const { parseArgs, conflictingOptions, USAGE, VALUE_FLAGS, SWITCHES } = require('./args');
const { createState } = require('./state');
const { createDemo } = require('./demo');
const render = require('./render');
const json = require('./json');
const { AMBIENT, isAmbient } = require('./readings');
const { codedError } = require('./errors');
const { openLoop, readBoards } = require('./loop');
const promClient = require('prom-client');
const { createMetrics, serveMetrics } = require('./metrics');
const { createPublisher, connectBroker, brokerName, defaultClientId, defaultStatusTopic } = require('./mqtt');
const { createDashboard, isLoopback } = require('./dashboard');
const { loadConfig, labelOf, ownLabelOf, alarmKindsOf, alarmThresholdsOf, alarmProgramOf, alarmPrograms } = require('./config');
const { createLogOutput } = require('./log');
const { alarmsOutput, describeAlarm } = require('./alarms');
const { createAlarmCommands, programProblem } = require('./alarm-command');
const { createOutlet } = require('./outlet');
const path = require('node:path');

// How long --once waits for the demo boards, and for a real library's
// boards to stop arriving.
const DEMO_ATTACH_TIMEOUT_MS = 10000;
const QUIET_MIN_MS = 1000;
const QUIET_GAP_MS = 500;
const QUIET_MAX_MS = 5000;
const SETTLE_TIMEOUT_MS = 2000;
const HISTORY_LENGTH = 30;
// Options that start something that runs until stopped.
const FEED_OPTIONS = ['metrics', 'mqtt', 'http'];

const MONITOR_PACKAGE = require('../package.json');
const MONITOR_VERSION = MONITOR_PACKAGE.version;
// The origin's support page, when the package names one.
const MONITOR_URL = MONITOR_PACKAGE.homepage;

// Which sensor library the add-on runs on: 'simulated' or 'vendor' ('unknown'
// from an add-on too old to say).
function sensorLibraryOf(calorix) {
  return calorix.sensorLibrary ?? 'unknown';
}

function addonVersion() {
  try {
    return require('calorix/package.json').version;
  } catch {
    return 'unknown';
  }
}

const DEMO_NOTICE = 'Simulated readings: demo boards on the simulated sensor library';
const SIMULATED_NOTICE = 'Simulated sensor library: no demo boards plugged, so no board will attach';

// The simulated library's control module, when the add-on runs on it.
function loadSimulator() {
  try {
    const sim = require('calorix/simulator');
    return sim && sim.available ? sim : null;
  } catch {
    return null;
  }
}

function isSet(value) {
  return value !== undefined && value !== '' && value !== '0';
}

// A yes-or-no environment variable: true, false, undefined when unset or
// empty, or null when it holds anything else.
function envSwitch(value) {
  if (value === undefined || value === '') return undefined;
  const text = value.trim().toLowerCase();
  if (['1', 'true', 'yes', 'on'].includes(text)) return true;
  if (['0', 'false', 'no', 'off'].includes(text)) return false;
  return null;
}

// The credential systemd's LoadCredential= hands the service, by this name.
const PASSWORD_CREDENTIAL = 'mqtt-password';

// A password file's text: its one line, without the line break.
function readPasswordFile(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    return { error: `cannot read the MQTT password file ${file} (${error.code || error.message})` };
  }
  const password = text.replace(/\r?\n$/, '');
  if (password === '' || /[\r\n]/.test(password)) {
    return { error: `the MQTT password file ${file} must hold the password on one line` };
  }
  return { password };
}

// The broker target with its password: from the URL, else from
// --mqtt-password-file, else from systemd's credential, else from
// CALORIX_MQTT_PASSWORD. A password in a URL on the command line shows in
// the process list, which the monitor says once; one in the config file
// is as private as the file.
function brokerWithPassword(target, io, { fromCommandLine = true, passwordFile = null } = {}) {
  if (target.password !== undefined) {
    if (!fromCommandLine) return target;
    io.stderr.write('calorix-monitor: the MQTT password in --mqtt can be read by other users of this computer; --mqtt-password-file keeps it out of sight\n');
    return target;
  }
  const credential = io.env.CREDENTIALS_DIRECTORY ? path.join(io.env.CREDENTIALS_DIRECTORY, PASSWORD_CREDENTIAL) : null;
  let source = null;
  let password;
  if (passwordFile) {
    source = '--mqtt-password-file';
    const read = readPasswordFile(passwordFile);
    if (read.error) return read;
    password = read.password;
  } else if (credential && isNonEmptyFile(credential)) {
    // The unit always loads the credential: an empty one means no password.
    source = `the credential ${PASSWORD_CREDENTIAL}`;
    const read = readPasswordFile(credential);
    if (read.error) return read;
    password = read.password;
  } else if (io.env.CALORIX_MQTT_PASSWORD !== undefined && io.env.CALORIX_MQTT_PASSWORD !== '') {
    source = 'CALORIX_MQTT_PASSWORD';
    password = io.env.CALORIX_MQTT_PASSWORD;
  }
  if (source === null) return target;
  if (target.username === undefined) {
    return { error: `${source} is set but the --mqtt URL names no user (mqtt://USER@HOST)` };
  }
  return { ...target, password };
}

function isNonEmptyFile(file) {
  try {
    return fs.statSync(file).size > 0;
  } catch {
    return false;
  }
}

// The first alarm program that cannot be started, as a one-line message
// naming where it is set, or null.
function alarmProgramFailure(config, options, fromCommandLine, env) {
  const programs = alarmPrograms(config);
  if (options.onAlarm) {
    const where = fromCommandLine || !config ? "option '--on-alarm'" : `${config.file}: on-alarm`;
    programs.unshift({ where, argv: options.onAlarm });
  }
  for (const { where, argv } of programs) {
    const problem = programProblem(argv[0], env);
    if (problem) return `${where}: cannot run ${argv[0]}: ${problem}`;
  }
  return null;
}

// Which sensor library the add-on runs on, for --version, without starting it.
function addonSensorLibrary() {
  try {
    return sensorLibraryOf(require('calorix'));
  } catch {
    return 'the add-on cannot be loaded';
  }
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function main(argv, io = { stdout: process.stdout, stderr: process.stderr, stdin: process.stdin, env: process.env }) {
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
  // Outputs that hold connections get to close them before the process
  // ends; a second signal while they do ends it at once.
  let stopLoop = null;
  let exiting = false;
  function exit(code) {
    restoreAll();
    if (!stopLoop || exiting) return process.exit(code);
    exiting = true;
    stopLoop().then(() => process.exit(code));
    return undefined;
  }

  const parsed = parseArgs(argv);
  if (parsed.error) {
    io.stderr.write(`calorix-monitor: ${parsed.error}\n\n${USAGE}`);
    return exit(2);
  }
  const options = parsed.options;
  if (options.help) {
    io.stdout.write(USAGE);
    return exit(0);
  }
  if (options.version) {
    io.stdout.write(`calorix-monitor ${MONITOR_VERSION} (sensor library: ${addonSensorLibrary()})\n`);
    return exit(0);
  }
  const noDemoEnv = envSwitch(io.env.CALORIX_MONITOR_NO_DEMO);
  if (noDemoEnv === null) {
    io.stderr.write(`calorix-monitor: CALORIX_MONITOR_NO_DEMO must be 1 (no demo boards) or 0, not '${io.env.CALORIX_MONITOR_NO_DEMO}'\n`);
    return exit(2);
  }
  let config = null;
  if (options.config) {
    const loaded = loadConfig(options.config);
    if (loaded.error) {
      io.stderr.write(`calorix-monitor: ${loaded.error}\n`);
      return exit(2);
    }
    config = loaded.config;
    // Flags given on the command line win over the file; --once there
    // means one snapshot, without the feeds the file starts.
    const snapshotOnly = parsed.given.has('once') && options.once;
    for (const [key, value] of Object.entries(config.settings)) {
      if (parsed.given.has(key) || (snapshotOnly && FEED_OPTIONS.includes(key))) continue;
      options[key] = value;
    }
    const conflict = conflictingOptions(options);
    if (conflict) {
      io.stderr.write(`calorix-monitor: ${conflict} (with ${options.config})\n`);
      return exit(2);
    }
  }
  const programFailure = alarmProgramFailure(config, options, parsed.given.has('onAlarm'), io.env);
  if (programFailure) {
    io.stderr.write(`calorix-monitor: ${programFailure}\n`);
    return exit(2);
  }
  const labels = (serial, input) => labelOf(config, serial, input);

  let calorix;
  try {
    calorix = require('calorix');
  } catch (error) {
    const reason = String(error.message).split('\n')[0];
    io.stderr.write(`calorix-monitor: cannot load the calorix add-on: ${reason}\n(build it with "npm install")\n`);
    return exit(1);
  }
  const broker = options.mqtt
    ? brokerWithPassword(options.mqtt, io, { fromCommandLine: parsed.given.has('mqtt'), passwordFile: options.mqttPasswordFile })
    : null;
  if (broker && broker.error) {
    io.stderr.write(`calorix-monitor: ${broker.error}\n\n${USAGE}`);
    return exit(2);
  }
  const brokerTls = broker ? readTlsFiles(options) : null;
  if (brokerTls && brokerTls.error) {
    io.stderr.write(`calorix-monitor: ${brokerTls.error}\n`);
    return exit(2);
  }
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

  io.stdout.on('error', (error) => exit(error.code === 'EPIPE' ? 0 : 1));
  process.on('SIGINT', () => exit(0));
  process.on('SIGTERM', () => exit(0));
  // SIGHUP reopens the log file and re-reads the config, as daemons do. On
  // the live table it is what it was first: its terminal hung up.
  let reload = () => io.stderr.write('calorix-monitor: SIGHUP while starting: nothing to reload yet\n');
  process.on('SIGHUP', () => (mode === 'live' ? exit(0) : reload()));
  process.on('SIGUSR1', () => io.stderr.write('calorix-monitor: SIGUSR1 ignored: this monitor opens no debugger on a signal\n'));
  process.on('exit', restoreAll);
  process.on('uncaughtException', (error) => {
    restoreAll();
    io.stderr.write(`calorix-monitor: ${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
  });

  // The metrics and web page ports are taken before anything else starts:
  // a port in use ends the monitor with no board opened and no broker
  // contacted, before it takes over the terminal.
  const registry = options.metrics ? new promClient.Registry() : null;
  const dashboard = options.http
    ? createDashboard({
        state,
        intervalMs: options.intervalMs,
        historyMinutes: options.historyMinutes,
        errorName,
        notice,
        sensorLibrary,
        labelOf: labels,
        allowedHosts: options.allowedHosts,
      })
    : null;
  if (options.http && !isLoopback(options.http.host)) {
    io.stderr.write(
      `calorix-monitor: warning: serving the web page on ${describeListen(options.http)} opens it to other ` +
        'machines: anyone who can reach it sees the readings. --http PORT keeps it on this computer.\n',
    );
  }
  const cannotServe = (what, address) => (error) => {
    throw codedError(Error, 'LISTEN_FAILED', `cannot serve ${what} on ${describeListen(address)}: ${listenFailure(error)}`);
  };
  // Bumped at every read and event: a scrape renders the metrics anew only then.
  const changes = { count: 0 };
  const listening = Promise.all([
    options.metrics
      ? serveMetrics(registry, options.metrics, {
          allowedHosts: options.allowedHosts,
          version: () => changes.count,
        }).catch(cannotServe('metrics', options.metrics))
      : null,
    dashboard ? dashboard.listen(options.http).catch(cannotServe('the web page', options.http)) : null,
  ]);
  const context = {
    io,
    options,
    given: parsed.given,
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
      // Said once it serves: a port that cannot be had is one line on its own.
      if (server && !isLoopback(options.metrics.host)) {
        io.stderr.write(
          `calorix-monitor: warning: serving the metrics on ${describeListen(options.metrics)} opens them to other ` +
            'machines: anyone who can reach it reads them. --metrics PORT keeps them on this computer.\n',
        );
      }
      if (notice) io.stderr.write(`calorix-monitor: ${notice}\n`);
      if (page) io.stderr.write(`calorix-monitor: web page on ${page.url}\n`);
      // The live table covers the terminal: it carries the page's address.
      const tableNotice = page && mode === 'live' ? [`web page on ${page.url}`, notice].filter(Boolean).join(' · ') : notice;
      const view = createView(mode, { ...viewContext, notice: tableNotice });
      const loop = run({ ...context, view, server, registry, broker, brokerTls, dashboard, pageUrl: page ? page.url : null });
      stopLoop = () => loop.stop();
      reload = () => loop.reload();
    },
    (error) => {
      io.stderr.write(`calorix-monitor: ${error.message}\n`);
      exit(1);
    },
  );
  return undefined;
}

// The page's address as another machine reaches it: a page served on every
// interface (0.0.0.0, ::) is at this host's name.
function reachableUrl(url) {
  const parsed = new URL(url);
  if (parsed.hostname !== '0.0.0.0' && parsed.hostname !== '[::]') return url;
  parsed.hostname = os.hostname();
  return parsed.href;
}

// The CA, client certificate and key files of a TLS broker, read at start:
// { ca, cert, key } (those given), or { error } naming the flag.
function readTlsFiles(options) {
  const files = { ca: ['mqttCa', '--mqtt-ca'], cert: ['mqttCert', '--mqtt-cert'], key: ['mqttKey', '--mqtt-key'] };
  const tls = {};
  for (const [name, [key, flag]] of Object.entries(files)) {
    if (!options[key]) continue;
    try {
      tls[name] = fs.readFileSync(options[key]);
    } catch (error) {
      return { error: `option '${flag}': cannot read ${options[key]} (${error.code || error.message})` };
    }
  }
  return tls;
}

function describeListen({ host, port }) {
  return `${host.includes(':') ? `[${host}]` : host}:${port}`;
}

// Starts the add-on and the loop with its outputs: the view, and the feeds
// and the web page asked for. Returns the loop.
function run(context) {
  const { io, options, calorix, sim, demoOn, state, view, exit, server, registry, broker, brokerTls, dashboard, mode, config, labels, pageUrl, active } =
    context;
  const { changes } = context;
  let lastAttachAt = Date.now();
  const loop = openLoop(calorix, { intervalMs: options.intervalMs, state });
  loop.on('alarm', (record) => {
    const key = `${record.serialNumber}/${record.input ?? ''}/${record.kind}`;
    if (record.state === 'raised') active.set(key, record);
    else active.delete(key);
  });
  loop.on('attached', () => {
    lastAttachAt = Date.now();
  });
  loop.use(view);
  const changed = () => changes.count++;
  for (const name of ['readings', 'event', 'alarm']) loop.on(name, changed);
  // The feeds asked for. Outputs of their own that add series or topics
  // (metrics.boardGauge, publisher.publishRetained) take them from here.
  const metrics = server
    ? createMetrics(loop.api, registry, {
        labelOf: labels,
        intervalMs: options.intervalMs,
        build: { version: MONITOR_VERSION, addonVersion: addonVersion(), sensorLibrary: sensorLibraryOf(calorix) },
        boards: config ? [...config.boards.keys()] : [],
        thresholdsOf: (serial, numberOfInputs) => alarmThresholdsOf(config, serial, numberOfInputs),
      })
    : null;
  if (metrics) {
    loop.use(metrics);
    loop.use({ stop: () => new Promise((resolve) => server.close(resolve)) });
    const { address, port } = server.address();
    io.stderr.write(`calorix-monitor: metrics at http://${address.includes(':') ? `[${address}]` : address}:${port}/metrics\n`);
  }
  let publisher = null;
  if (broker) {
    // One line when the broker first answers, whether or not it was down at first.
    let connectionSaid = false;
    const say = (line) => {
      if (/ connected( again)?$/.test(line)) connectionSaid = true;
      io.stderr.write(`calorix-monitor: ${line}\n`);
    };
    const clientId = options.mqttClientId || defaultClientId();
    const statusTopic = options.mqttStatusTopic || defaultStatusTopic(options.mqttTopicPrefix, clientId);
    const client = connectBroker(broker, {
      clientId,
      statusTopic,
      keepaliveSeconds: options.mqttKeepaliveSeconds,
      tls: brokerTls,
      say,
    });
    client.once('connect', () => {
      if (!connectionSaid) say(`MQTT broker ${brokerName(broker)} connected`);
    });
    publisher = createPublisher(loop.api, client, {
      prefix: options.mqttTopicPrefix,
      clientId,
      statusTopic,
      discoveryPrefix: options.mqttDiscoveryPrefix,
      discovery: options.mqttDiscovery,
      labelOf: labels,
      ownLabelOf: (serial, input) => ownLabelOf(config, serial, input),
      alarmsOf: (serial, numberOfInputs) => alarmKindsOf(config, serial, numberOfInputs),
      deadband: options.mqttDeadband,
      heartbeatSeconds: options.mqttHeartbeatSeconds,
      intervalMs: options.intervalMs,
      origin: { name: 'calorix-monitor', sw: MONITOR_VERSION, url: MONITOR_URL },
      sensorLibrary: sensorLibraryOf(calorix),
      configurationUrl: pageUrl && reachableUrl(pageUrl),
    });
    loop.use(publisher);
  }
  if (dashboard) loop.use(dashboard);
  // On the live screen a line on stderr would land in the table: messages
  // go to its event list instead, and alarm programs' output nowhere. With
  // stderr elsewhere, the live table lists them as well.
  const onScreen = mode === 'live' && io.stderr.isTTY;
  const report = onScreen ? { write: (text) => loop.note(text.trimEnd()) } : io.stderr;
  const both = {
    write(text) {
      if (mode === 'live') loop.note(text.replace(/^calorix-monitor: /, '').trimEnd());
      if (!onScreen) io.stderr.write(text);
    },
  };
  const log = options.log
    ? createLogOutput(options.log, {
        labels,
        errorName: (code) => calorix.failureNames[code],
        maxBytes: options.logMaxBytes,
        keep: options.logKeep,
        stderr: report,
      })
    : null;
  if (log && !options.once) loop.use(log);
  if (log && options.once) loop.use({ stop: log.stop });
  const inputCheck = createInputCheck(context.configNow, report);
  loop.on('readings', (boards) => inputCheck.check(boards));
  const alarms =
    context.config && !options.once
      ? useAlarms(loop, { config: context.configNow, options, report, both, commandOutput: onScreen ? { write: () => {} } : io.stderr })
      : null;
  loop.reload = () => {
    const say = (line) => report.write(`calorix-monitor: ${line}\n`);
    if (log) log.reopen();
    const running = context.configNow();
    if (!running) {
      say(`SIGHUP: ${log ? 'log file reopened; ' : ''}no --config to re-read`);
      return;
    }
    // Settings that take a restart are compared with those the monitor started with.
    const next = reloadedConfig(running, { started: context.config.settings, options, given: context.given, env: io.env });
    if (next.error) {
      say(`SIGHUP: the config was not reloaded, the running one is kept: ${next.error}`);
      return;
    }
    context.setConfig(next.config);
    inputCheck.reset();
    if (alarms) alarms.setConfig(next.config);
    const restart = next.restart.length > 0 ? `; ${next.restart.join(', ')} changed, which takes a restart` : '';
    say(`SIGHUP: ${log ? 'log file reopened, ' : ''}config ${running.file} reloaded${restart}`);
  };
  view.start();

  let demo = null;
  if (demoOn) {
    demo = createDemo(sim, {
      churnSeconds: options.once ? 0 : options.demoChurnSeconds,
      onAction: (message) => loop.note(message),
    });
    demo.plugAll();
  }

  if (options.once) {
    const { api } = loop;
    waitForBoards({ api, state, sim, demo, sinceAttach: () => Date.now() - lastAttachAt }).then((ready) => {
      const read = readBoards(api, state);
      inputCheck.check(read);
      view.snapshot(read);
      if (log) log.readings(read);
      if (!ready) io.stderr.write('calorix-monitor: the demo boards did not all attach in time\n');
      exit(ready ? 0 : 1);
    });
    return loop;
  }

  if (demo) {
    // Drifted after each read: the simulator applies changes on its own
    // thread, so they are in place by the next read.
    let steppedAt = Date.now();
    loop.on('readings', () => {
      const now = Date.now();
      demo.step((now - steppedAt) / 1000);
      steppedAt = now;
    });
    demo.startChurn();
  }
  return loop.start();
}

// The reason a listen failed, in a few words.
function listenFailure(error) {
  switch (error.code) {
    case 'EADDRINUSE':
      return 'the port is in use';
    case 'EACCES':
      return 'not allowed to listen there';
    case 'EADDRNOTAVAIL':
      return 'no such address on this computer';
    case 'ENOTFOUND':
    case 'EAI_AGAIN':
      return 'unknown host';
    default:
      return error.message;
  }
}

// Alarms of the boards in the config: each raise and clear is a line for
// people, and runs its program when one is configured. The views, the log
// and the feeds take the 'alarm' event themselves. A program's failures go
// to `both`: stderr and, in the live view, its event list. Returns the
// alarms output (config() gives the running config).
function useAlarms(loop, { config, options, report, both, commandOutput }) {
  const commands = createAlarmCommands({
    timeoutMs: options.alarmTimeoutSeconds * 1000,
    maxRunning: options.maxAlarmPrograms,
    stderr: commandOutput,
    report: (line) => both.write(`calorix-monitor: ${line}\n`),
  });
  loop.use({
    alarm(record) {
      report.write(`calorix-monitor: ${describeAlarm(record, options.unit)}\n`);
      const program = alarmProgramOf(config(), record, options.onAlarm);
      if (program) commands.run(program, record);
    },
    stop: () => commands.stop(),
  });
  const output = alarmsOutput(loop, config());
  loop.use(output);
  return output;
}

// Warns once per board when the config names inputs the attached board
// does not have: they are never read, so they can never alarm.
function createInputCheck(config, report) {
  const checked = new Set();
  return {
    check(boards) {
      const running = config();
      if (!running) return;
      for (const board of boards) {
        const rules = running.boards.get(board.serialNumber);
        if (!rules || checked.has(board.serialNumber)) continue;
        checked.add(board.serialNumber);
        const count = board.details.numberOfInputs;
        const absent = [...rules.inputs.keys()].filter((input) => !isAmbient(input) && input >= count);
        const has = count === 0 ? 'no inputs' : count === 1 ? 'input 0 only' : `inputs 0 to ${count - 1} only`;
        for (const input of absent) {
          report.write(
            `calorix-monitor: warning: ${running.file}: boards.${board.serialNumber}.inputs.${input}: ` +
              `board ${board.serialNumber} has ${has}: this entry is never read and never alarms\n`,
          );
        }
      }
    },
    reset: () => checked.clear(),
  };
}

// Keys of the config file that can change while the monitor runs; the
// others take a restart.
const RELOADED_SETTINGS = new Set(['onAlarm']);

// The config file read again, checked as at start: { config, restart } with
// the names of the changed settings that take a restart, or { error }.
function reloadedConfig(running, { started, options, given, env }) {
  const loaded = loadConfig(running.file);
  if (loaded.error) return loaded;
  const next = loaded.config;
  const onAlarm = given.has('onAlarm') ? options.onAlarm : next.settings.onAlarm ?? null;
  const failure = alarmProgramFailure(next, { onAlarm }, given.has('onAlarm'), env);
  if (failure) return { error: failure };
  const restart = [];
  const keys = new Set([...Object.keys(started), ...Object.keys(next.settings)]);
  for (const key of keys) {
    if (given.has(key) || RELOADED_SETTINGS.has(key)) continue;
    if (JSON.stringify(started[key]) !== JSON.stringify(next.settings[key])) restart.push(optionName(key));
  }
  if (!given.has('onAlarm')) options.onAlarm = onAlarm;
  return { config: next, restart };
}

// The file's name of an option key: intervalMs -> interval.
function optionName(key) {
  for (const [flag, spec] of Object.entries(VALUE_FLAGS)) if (spec.key === key) return flag.slice(2);
  for (const [flag, [name]] of Object.entries(SWITCHES)) if (name === key && flag.startsWith('--')) return flag.slice(2);
  return key;
}

// Resolves true once the boards a snapshot should show are there: with the
// demo, every demo board attached (and the simulator idle); otherwise once
// no board has attached for a short while.
async function waitForBoards({ api, state, sim, demo, sinceAttach }) {
  const started = Date.now();
  if (demo) {
    const listed = () => {
      const serials = new Set(api.Manager.listDevices().map((device) => device.serialNumber));
      return demo.serials.every((serial) => serials.has(serial));
    };
    while (!(demo.temperatureSerials.every((serial) => state.isOpen(serial)) && listed())) {
      if (Date.now() - started > DEMO_ATTACH_TIMEOUT_MS) return false;
      await delay(10);
    }
  } else {
    while (Date.now() - started < QUIET_MAX_MS) {
      if (Date.now() - started >= QUIET_MIN_MS && sinceAttach() >= QUIET_GAP_MS) break;
      await delay(50);
    }
  }
  if (sim) sim.settle(SETTLE_TIMEOUT_MS);
  // Events the library queued before it settled are delivered now.
  await delay(20);
  return true;
}

// What each mode does with the notice, the events and each period's reads.
function createView(mode, context) {
  switch (mode) {
    case 'json':
      return jsonView(context);
    case 'live':
      return liveView(context);
    case 'plain':
      return plainView(context);
    default:
      return snapshotView(context);
  }
}

function noop() {}

// Records go to stdout as long as it takes them; beyond a bounded backlog
// they are dropped, counted and the count said, on stdout once it drains
// and on stderr at exit if it never does.
function jsonView({ io, options, state, notice, errorName, labels }) {
  const out = createOutlet(io.stdout, {
    dropNotice: (count) => json.notice(`${count} records dropped: stdout was not read`),
    onStall: () => io.stderr.write('calorix-monitor: stdout is not being read: records are dropped, and counted, until it is\n'),
  });
  const write = (text) => out.record(text);
  return {
    stop() {
      const count = out.droppedCount();
      if (count > 0) io.stderr.write(`calorix-monitor: ${count} records dropped: stdout was not read\n`);
    },
    start() {
      if (notice) write(json.notice(notice));
    },
    event(event) {
      if (options.once) return;
      if (event.type === 'error') write(json.error(event.error, event.time));
      else if (event.type === 'note') write(json.notice(event.message, event.time));
      else write(json.deviceEvent(event.type, event.device, event.time));
    },
    readings(read) {
      const now = new Date();
      for (const board of read) writeBoard(board, now);
    },
    alarm(record) {
      write(json.alarm(record));
    },
    snapshot(read) {
      const now = new Date();
      const bySerial = new Map(read.map((board) => [board.serialNumber, board]));
      for (const device of state.devices()) {
        const board = bySerial.get(device.serialNumber);
        write(json.line('device', { device: board ? board.details : device }, now));
        if (board) writeBoard(board, now);
      }
    },
  };

  function writeBoard(board, now) {
    const serial = board.serialNumber;
    for (const reading of board.readings) {
      write(json.reading(serial, reading, now, { errorName, label: labels(serial, reading.input) }));
    }
    write(json.ambient(serial, board.ambient, now, { errorName, label: labels(serial, AMBIENT) }));
  }
}

function snapshotView({ io, options, state, notice, errorName, labels }) {
  return {
    start: noop,
    event: noop,
    readings: noop,
    snapshot() {
      const lines = render.snapshotLines({
        notice,
        boards: state.readBoards(),
        others: state.otherDevices(),
        errorName,
        unit: options.unit,
        labelOf: labels,
      });
      io.stdout.write(render.toText(lines));
    },
  };
}

// Output that is not a terminal: the notice, each event as a line, and a
// plain table each period.
function plainView({ io, options, state, notice, errorName, labels, alarmsOf }) {
  // Tables are skipped while stdout does not drain (the next read makes a
  // new one); event lines are held, within bounds, and counted when dropped.
  const out = createOutlet(io.stdout, { dropNotice: (count) => `— ${count} event lines dropped: stdout was not read\n` });
  return {
    start() {
      if (notice) io.stdout.write(`${notice}\n`);
    },
    stop() {
      const count = out.droppedCount();
      if (count > 0) io.stderr.write(`calorix-monitor: ${count} event lines dropped: stdout was not read\n`);
    },
    event(event) {
      out.record(`${render.eventText(event, errorName)}\n`);
    },
    readings() {
      if (options.quiet) return;
      const lines = render.snapshotLines({
        boards: state.readBoards(),
        others: state.otherDevices(),
        errorName,
        unit: options.unit,
        labelOf: labels,
        alarmsOf,
      });
      out.frame(`\n— ${render.clock(new Date())}\n${render.toText(lines)}`);
    },
    snapshot: noop,
  };
}

// The live table, redrawn in place on the alternate screen; q or Ctrl-C
// (raw keyboard input) quits.
function liveView({ io, options, state, notice, errorName, exit, restorers, labels, alarmsOf, active }) {
  const out = io.stdout;
  const color = !isSet(io.env.NO_COLOR) && io.env.TERM !== 'dumb';
  // A terminal on hold (Ctrl-S, a stalled ssh) takes no frames: they are
  // skipped, and the screen redrawn once it drains.
  const outlet = createOutlet(out);
  let redrawPending = false;

  function draw() {
    redrawPending = false;
    const rows = out.rows || 24;
    const lines = render.liveLines({
      notice,
      intervalMs: options.intervalMs,
      boards: state.readBoards(),
      others: state.otherDevices(),
      events: state.events(),
      errorName,
      rows,
      now: new Date(),
      historyLength: HISTORY_LENGTH,
      unit: options.unit,
      labelOf: labels,
      alarmsOf,
      alarms: [...active.values()],
    });
    outlet.frame(render.toFrame(lines, { columns: out.columns || 80, rows, color }), draw);
  }

  // Several events of one wake-up make one redraw.
  function redrawSoon() {
    if (redrawPending) return;
    redrawPending = true;
    setImmediate(draw);
  }

  function listenForKeys() {
    const stdin = io.stdin;
    if (!stdin || !stdin.isTTY) return;
    stdin.setRawMode(true);
    restorers.push(() => stdin.setRawMode(false));
    stdin.on('data', (chunk) => {
      // q, Q, Ctrl-C, Ctrl-D
      if ([...chunk].some((byte) => byte === 0x71 || byte === 0x51 || byte === 0x03 || byte === 0x04)) exit(0);
    });
    stdin.resume();
  }

  return {
    start() {
      out.write(render.SCREEN.enter);
      restorers.push(() => out.write(render.SCREEN.leave));
      listenForKeys();
      out.on('resize', draw);
      draw();
    },
    event() {
      redrawSoon();
    },
    readings() {
      redrawSoon();
    },
    alarm() {
      redrawSoon();
    },
    snapshot: noop,
  };
}

module.exports = { main, reachableUrl };
