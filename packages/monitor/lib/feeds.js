'use strict';
// The monitor's start-up: the add-on and the loop with its outputs (the
// view, the metrics, the MQTT publisher, the web page, the log, the
// alarms and the demo boards), and --once's wait for the boards.
const os = require('node:os');
const promClient = require('prom-client');
const { createDemo } = require('./demo');
const { isAmbient } = require('./readings');
const { codedError } = require('./errors');
const { openLoop, readBoards } = require('./loop');
const { createMetrics, serveMetrics } = require('./metrics');
const { createPublisher } = require('./mqtt');
const { connectBroker, brokerName, defaultClientId, defaultStatusTopic } = require('./broker');
const { createDashboard, isLoopback } = require('./dashboard');
const { ownLabelOf, alarmKindsOf, alarmThresholdsOf, alarmProgramOf } = require('./config');
const { createLogOutput } = require('./log');
const { alarmsOutput, describeAlarm } = require('./alarms');
const { createAlarmCommands } = require('./alarm-command');
const { MONITOR_VERSION, MONITOR_URL, sensorLibraryOf, addonVersion } = require('./about');
const { reloadedConfig } = require('./settings');

// How long --once waits for the demo boards, and for a real library's
// boards to stop arriving.
const DEMO_ATTACH_TIMEOUT_MS = 10000;
const QUIET_MIN_MS = 1000;
const QUIET_GAP_MS = 500;
const QUIET_MAX_MS = 5000;
const SETTLE_TIMEOUT_MS = 2000;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The page's address as another machine reaches it: a page served on every
// interface (0.0.0.0, ::) is at this host's name.
function reachableUrl(url) {
  const parsed = new URL(url);
  if (parsed.hostname !== '0.0.0.0' && parsed.hostname !== '[::]') return url;
  parsed.hostname = os.hostname();
  return parsed.href;
}

function describeListen({ host, port }) {
  return `${host.includes(':') ? `[${host}]` : host}:${port}`;
}

// The metrics and web page ports, taken before anything else starts: a
// port in use ends the monitor with no board opened and no broker
// contacted, before it takes over the terminal. `listening` resolves
// [server, page] (null for one not asked for) or rejects with LISTEN_FAILED.
function serveFeeds({ io, options, state, errorName, notice, sensorLibrary, labels, changes }) {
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
  const ports = Promise.all([
    options.metrics
      ? serveMetrics(registry, options.metrics, {
          allowedHosts: options.allowedHosts,
          version: () => changes.count,
        }).catch(cannotServe('metrics', options.metrics))
      : null,
    dashboard ? dashboard.listen(options.http).catch(cannotServe('the web page', options.http)) : null,
  ]);
  const listening = ports.then(([server, page]) => {
    // Said once it serves: a port that cannot be had is one line on its own.
    if (server && !isLoopback(options.metrics.host)) {
      io.stderr.write(
        `calorix-monitor: warning: serving the metrics on ${describeListen(options.metrics)} opens them to other ` +
          'machines: anyone who can reach it reads them. --metrics PORT keeps them on this computer.\n',
      );
    }
    return [server, page];
  });
  return { registry, dashboard, listening };
}

// Starts the add-on and the loop with its outputs: the view, and the feeds
// and the web page asked for. Returns the loop.
function run(context) {
  const { io, options, calorix, sim, demoOn, state, view, exit, server, registry, broker, dashboard, mode, config, labels, active, changes } = context;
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
  const publisher = broker ? startPublisher(loop, context) : null;
  if (publisher) loop.use(publisher);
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
    if (publisher) publisher.configChanged();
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

// The MQTT publisher on a client of the broker, as an output of the loop.
function startPublisher(loop, { io, options, broker, brokerTls, labels, configNow, calorix, pageUrl }) {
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
    willDelaySeconds: options.mqttWillDelaySeconds,
    tls: brokerTls,
    say,
  });
  client.once('connect', () => {
    if (!connectionSaid) say(`MQTT broker ${brokerName(broker)} connected`);
  });
  return createPublisher(loop.api, client, {
    prefix: options.mqttTopicPrefix,
    clientId,
    statusTopic,
    discoveryPrefix: options.mqttDiscoveryPrefix,
    discovery: options.mqttDiscovery,
    labelOf: labels,
    ownLabelOf: (serial, input) => ownLabelOf(configNow(), serial, input),
    alarmsOf: (serial, numberOfInputs) => alarmKindsOf(configNow(), serial, numberOfInputs),
    configured: () => {
      const running = configNow();
      return running ? [...running.boards.keys()] : [];
    },
    deadband: options.mqttDeadband,
    heartbeatSeconds: options.mqttHeartbeatSeconds,
    intervalMs: options.intervalMs,
    origin: { name: 'calorix-monitor', sw: MONITOR_VERSION, url: MONITOR_URL },
    sensorLibrary: sensorLibraryOf(calorix),
    configurationUrl: pageUrl && reachableUrl(pageUrl),
  });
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

module.exports = { reachableUrl, serveFeeds, run };
