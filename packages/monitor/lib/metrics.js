'use strict';
// Prometheus metrics of the boards, through prom-client.
//
//   const registry = new (require('prom-client').Registry)();
//   const metrics = createMetrics(loop.api, registry);
//   loop.use(metrics);
//
// The gauges hold what the monitor read last, at its own interval: a scrape
// reads the registry and never the boards, so any number of scrapers cost
// the boards nothing and see the same values. A series is refreshed at each
// of the loop's reads; with --interval longer than the scrape interval,
// consecutive scrapes return the same sample.
//
// Series, with every label a string (input is "ambient" for the ambient sensor):
//   calorix_build_info{version,addon_version,sensor_library}  1
//   calorix_temperature_celsius{serial,input}      gauge, the last good reading
//   calorix_ambient_temperature_celsius{serial}    gauge
//   calorix_last_read_timestamp_seconds{serial,input}  when that input last read well
//   calorix_sensor_attached{serial}                1 while the board is attached, 0
//                                                  for a board seen before or named
//                                                  in the config that is not
//   calorix_read_errors_total{serial,input}        counter of failed reads
//   calorix_last_read_error_code{serial,input}     the library's code of the last
//                                                  read, 0 when it read well
//   calorix_board_errors_total{serial}             error events the board reported
//   calorix_device_info{serial,device_name,device_version,library_version,label}  1
//   calorix_input_info{serial,input,label}         1
//   calorix_alarm{serial,input,kind}               1 while an alarm is raised, 0 once
//                                                  cleared; input is "" for a board's
//                                                  own (missing) alarm
//   calorix_alarm_threshold_celsius{serial,input,kind}  the high and low limits of
//                                                  the config
// plus prom-client's default process metrics unless defaultMetrics is false
// (less three totals that are gauges: sum the by-type gauges instead).
//
// Alerting rules need series that exist before anything goes wrong and
// that do not vanish when it does: the counters start at 0 when a board is
// read first and outlive its detach, a failed read keeps the last value (its
// timestamp tells how old it is), and a detached board keeps its attached
// series at 0. Its values go: nothing is read from it any more. Labels of
// the config live in the info series only, so renaming one does not split
// the value series.
const http = require('node:http');
const zlib = require('node:zlib');
const client = require('prom-client');
const { AMBIENT, isFailed, isTemperatureBoard } = require('./readings');
const { createHostCheck, refuseHost } = require('./host-check');
const { createServer, sendWithin, shared } = require('./server-limits');
const { codedError } = require('./errors');

const MISNAMED_DEFAULT_GAUGES = ['nodejs_active_handles_total', 'nodejs_active_requests_total', 'nodejs_active_resources_total'];

// Every series of the collector that belongs to a board, in one table
// under one key format: serial -> Map(key -> { tracked, labels }), the key
// being the metric's name and its label values in the order of its label
// names. Forgetting a board, or the inputs it no longer has, is one walk
// over its entries.
function createBoardSeries() {
  const boards = new Map();
  const keyOf = (tracked, labels) => JSON.stringify([tracked.name, ...tracked.labelNames.map((name) => String(labels[name] ?? ''))]);
  return {
    note(tracked, labels) {
      const serial = String(labels.serial);
      if (!boards.has(serial)) boards.set(serial, new Map());
      boards.get(serial).set(keyOf(tracked, labels), { tracked, labels });
    },
    has(tracked, labels) {
      const series = boards.get(String(labels.serial));
      return Boolean(series && series.has(keyOf(tracked, labels)));
    },
    remove(tracked, labels) {
      const series = boards.get(String(labels.serial));
      if (series) series.delete(keyOf(tracked, labels));
      tracked.gauge.remove(labels);
    },
    // The board's series that isGone(tracked, labels) picks, removed.
    removeWhere(serial, isGone) {
      const series = boards.get(String(serial));
      if (!series) return;
      for (const [key, { tracked, labels }] of series) {
        if (!isGone(tracked, labels)) continue;
        tracked.gauge.remove(labels);
        series.delete(key);
      }
      if (series.size === 0) boards.delete(String(serial));
    },
  };
}

// A gauge whose series carry a `serial` label, removed with the board's
// other series when it detaches (or, with `input`, when its input is gone).
// Outputs of their own (alarms, say) get one from metrics.boardGauge().
function trackedGauge(registry, config, boardSeries, { keepOnDetach = false } = {}) {
  if (!config.labelNames || !config.labelNames.includes('serial')) {
    throw codedError(TypeError, 'GAUGE_SERIAL_LABEL_MISSING', `gauge ${config.name} needs a 'serial' label to be removed with its board`);
  }
  const gauge = config.type === 'counter' ? new client.Counter({ ...config, registers: [registry] }) : new client.Gauge({ ...config, registers: [registry] });
  const tracked = {
    gauge,
    name: config.name,
    labelNames: config.labelNames,
    keepOnDetach,
    set(labels, value) {
      boardSeries.note(tracked, labels);
      gauge.set(labels, value);
    },
    inc(labels, value = 1) {
      boardSeries.note(tracked, labels);
      gauge.inc(labels, value);
    },
    has: (labels) => boardSeries.has(tracked, labels),
    remove: (labels) => boardSeries.remove(tracked, labels),
    // Series of the board, or of those of its inputs that `isGone` picks.
    removeBoard(serial, isGone = () => true) {
      boardSeries.removeWhere(serial, (owner, labels) => owner === tracked && isGone(labels));
    },
  };
  return tracked;
}

// The HELP text's note of when values are read.
function readNote(intervalMs) {
  return `read every ${intervalMs} ms (--interval), not at scrape time`;
}

function createMetrics(
  api,
  registry,
  { defaultMetrics = true, labelOf = () => null, intervalMs = 1000, build = null, boards: configuredBoards = [], thresholdsOf = () => [] } = {},
) {
  if (!registry || typeof registry.metrics !== 'function') {
    throw codedError(TypeError, 'METRICS_REGISTRY_MISSING', 'createMetrics needs a prom-client Registry');
  }
  if (defaultMetrics) {
    client.collectDefaultMetrics({ register: registry });
    // Gauges named like counters, which promtool's lint rejects; the same
    // counts are in nodejs_active_handles and its siblings, by type.
    for (const name of MISNAMED_DEFAULT_GAUGES) registry.removeSingleMetric(name);
  }
  const note = readNote(intervalMs);
  const boardSeries = createBoardSeries();
  const gauge = (name, help, labelNames, options) => trackedGauge(registry, { name, help, labelNames }, boardSeries, options);
  const counter = (name, help, labelNames) => trackedGauge(registry, { name, help, labelNames, type: 'counter' }, boardSeries, { keepOnDetach: true });
  if (build) {
    const info = new client.Gauge({
      name: 'calorix_build_info',
      help: 'What runs: the monitor\'s version, the add-on\'s, and the sensor library (simulated or vendor); always 1',
      labelNames: ['version', 'addon_version', 'sensor_library'],
      registers: [registry],
    });
    info.set({ version: build.version, addon_version: build.addonVersion, sensor_library: build.sensorLibrary }, 1);
  }
  const temperature = gauge('calorix_temperature_celsius', `Last good temperature of a thermocouple input, in degrees Celsius, ${note}`, ['serial', 'input']);
  const ambient = gauge('calorix_ambient_temperature_celsius', `Last good ambient (cold-junction) temperature of a board, in degrees Celsius, ${note}`, ['serial']);
  const lastRead = gauge(
    'calorix_last_read_timestamp_seconds',
    `When an input (or "ambient") last read well, in seconds since 1970; ${note}`,
    ['serial', 'input'],
    { keepOnDetach: true },
  );
  const attached = gauge('calorix_sensor_attached', '1 while the board is attached, 0 for a board seen before or named in the config', ['serial'], {
    keepOnDetach: true,
  });
  const errors = counter('calorix_read_errors_total', 'Reads of an input (or "ambient") that failed', ['serial', 'input']);
  const errorCode = gauge('calorix_last_read_error_code', `The library's failure code of the input's last read, 0 when it read well; ${note}`, [
    'serial',
    'input',
  ]);
  const boardErrors = counter('calorix_board_errors_total', 'Error events the board reported', ['serial']);
  const info = gauge('calorix_device_info', 'Board identity and its label in the config; always 1', [
    'serial',
    'device_name',
    'device_version',
    'library_version',
    'label',
  ]);
  const inputInfo = gauge('calorix_input_info', 'An input (or "ambient") of an attached board and its label in the config; always 1', [
    'serial',
    'input',
    'label',
  ]);
  const thresholds = gauge('calorix_alarm_threshold_celsius', 'The high and low limits of an input in the config, in degrees Celsius', [
    'serial',
    'input',
    'kind',
  ], { keepOnDetach: true });
  const alarms = new client.Gauge({
    name: 'calorix_alarm',
    help: 'Alarms of the config: 1 while raised, 0 once cleared',
    labelNames: ['serial', 'input', 'kind'],
    registers: [registry],
  });
  const shownDetails = new Map(); // serial -> the details its inputs' series were last set from

  function showBoard(device) {
    const serial = String(device.serialNumber);
    attached.set({ serial }, 1);
    if (!boardErrors.has({ serial })) boardErrors.inc({ serial }, 0);
    const labels = {
      serial,
      device_name: device.deviceName,
      device_version: String(device.deviceVersion),
      library_version: device.libraryVersion,
      label: labelOf(device.serialNumber) || '',
    };
    if (info.has(labels)) return;
    info.removeBoard(serial);
    info.set(labels, 1);
  }

  // The inputs of a board read with these details: their counters at 0,
  // their info, and no series of an input the board no longer has.
  function showInputs(details) {
    const serial = String(details.serialNumber);
    if (shownDetails.get(serial) === details) return;
    shownDetails.set(serial, details);
    const inputs = [...Array.from({ length: details.numberOfInputs }, (_, input) => String(input)), AMBIENT];
    const isGone = (labels) => labels.input !== undefined && labels.input !== '' && !inputs.includes(labels.input);
    boardSeries.removeWhere(serial, (tracked, labels) => isGone(labels));
    for (const input of inputs) {
      if (!errors.has({ serial, input })) errors.inc({ serial, input }, 0);
      const label = labelOf(details.serialNumber, input === AMBIENT ? AMBIENT : Number(input)) || '';
      inputInfo.removeBoard(serial, (labels) => labels.input === input);
      inputInfo.set({ serial, input, label }, 1);
    }
    for (const { input, kind, value } of thresholdsOf(details.serialNumber, details.numberOfInputs)) {
      thresholds.set({ serial, input: String(input), kind }, value);
    }
  }

  function forgetBoard(serialNumber) {
    const serial = String(serialNumber);
    boardSeries.removeWhere(serial, (tracked) => !tracked.keepOnDetach);
    attached.set({ serial }, 0);
    shownDetails.delete(serial);
  }

  function recordRead(serial, input, result, value, seconds) {
    const labels = { serial, input };
    if (isFailed(result)) {
      errors.inc(labels);
      errorCode.set(labels, result.err);
      return;
    }
    value();
    lastRead.set(labels, seconds);
    errorCode.set(labels, 0);
  }

  for (const serialNumber of configuredBoards) attached.set({ serial: String(serialNumber) }, 0);
  // Boards attached before the collector was mounted.
  for (const device of api.Manager.listDevices()) {
    if (isTemperatureBoard(device)) showBoard(device);
  }

  return {
    registry,
    attached(device) {
      showBoard(device);
    },
    detached(device, event) {
      // Plugged back in already (its new attach came first): still attached.
      if (event && event.stillOpen) return;
      forgetBoard(device.serialNumber);
    },
    boardError(error) {
      if (error && Number.isSafeInteger(error.serialNumber)) boardErrors.inc({ serial: String(error.serialNumber) });
    },
    readings(boards, time = new Date()) {
      const seconds = time.getTime() / 1000;
      for (const board of boards) {
        const serial = String(board.serialNumber);
        showBoard(board.details);
        showInputs(board.details);
        for (const reading of board.readings) {
          const input = String(reading.input);
          recordRead(serial, input, reading, () => temperature.set({ serial, input }, reading.temperature), seconds);
        }
        recordRead(serial, AMBIENT, board.ambient, () => ambient.set({ serial }, board.ambient.temperature), seconds);
      }
    },
    alarm(record) {
      const labels = { serial: String(record.serialNumber), input: String(record.input ?? ''), kind: record.kind };
      alarms.set(labels, record.state === 'raised' ? 1 : 0);
    },
    // A gauge of the caller's own, with a `serial` label, whose series go
    // when their board detaches: { set(labels, value), remove(labels), gauge }.
    boardGauge(config) {
      return trackedGauge(registry, config, boardSeries);
    },
  };
}

// Parses "[host:]port" (IPv6 hosts in brackets); host defaults to 127.0.0.1.
// Ports run from lowestPort (1 unless the caller takes any free port, 0) to
// 65535. Returns { host, port } or null.
function parseListenAddress(text, { lowestPort = 1 } = {}) {
  const match = /^(?:(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9._-]+)):)?([0-9]{1,5})$/.exec(text);
  if (!match) return null;
  const port = Number(match[3]);
  if (port < lowestPort || port > 65535) return null;
  return { host: match[1] || match[2] || '127.0.0.1', port };
}

const LANDING_PAGE = `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>calorix-monitor metrics</title></head>
<body>
<h1>calorix-monitor</h1>
<p>Prometheus metrics of the temperature boards: <a href="metrics">/metrics</a>.</p>
</body>
</html>
`;

// Whether the client takes this content coding (Accept-Encoding), q=0 refusing it.
function accepts(header, coding) {
  return String(header || '')
    .split(',')
    .map((part) => part.trim().split(';'))
    .some(([name, ...params]) => name.trim().toLowerCase() === coding && !params.some((param) => /^\s*q=0(\.0*)?\s*$/.test(param)));
}

// Whether the scraper asks for OpenMetrics before the text format.
function wantsOpenMetrics(header) {
  return /application\/openmetrics-text/.test(String(header || ''));
}

// Renders the registry in either format. prom-client renames counters in
// place while it writes OpenMetrics and reads the registry's format across
// awaits, so one rendering runs at a time and the names are put back after.
function createRenderer(registry) {
  let queue = Promise.resolve();
  async function render(openMetrics) {
    if (!openMetrics) return { type: registry.contentType, text: await registry.metrics() };
    const textType = registry.contentType;
    const names = registry.getMetricsAsArray().map((metric) => [metric, metric.name]);
    registry.setContentType(client.Registry.OPENMETRICS_CONTENT_TYPE);
    try {
      return { type: registry.contentType, text: await registry.metrics() };
    } finally {
      for (const [metric, name] of names) metric.name = name;
      registry.setContentType(textType);
    }
  }
  return (openMetrics) => {
    const result = queue.then(() => render(openMetrics));
    queue = result.catch(() => {});
    return result;
  };
}

// Serves GET /metrics from the registry (gzip and OpenMetrics when the
// scraper asks) and a short page at / that links it; every other path
// answers 404. Resolves with the listening server, rejects when it cannot
// listen. Answers only to its own Host names (allowedHosts adds a proxy's),
// with capped connections; with `version` (a count the caller bumps at each
// read and event), the text is rendered once per version and at most
// cacheMs old however many scrape. A scraper that does not take it in time
// is dropped.
function serveMetrics(registry, { host = '127.0.0.1', port }, { allowedHosts = [], version = null, cacheMs = 1000, maxConnections = 16 } = {}) {
  const renderNow = createRenderer(registry);
  const cached = [false, true].map((openMetrics) =>
    shared(() => renderNow(openMetrics), { version, maxAgeMs: version ? cacheMs : 0 }),
  );
  const render = (openMetrics) => cached[openMetrics ? 1 : 0]();
  const hostCheck = createHostCheck({ listenHost: host, allowed: allowedHosts });
  const server = createServer((request, response) => {
    if (!hostCheck.isAllowed(request)) {
      refuseHost(response);
      return;
    }
    sendWithin(response);
    const path = request.url.split('?')[0];
    if (path !== '/metrics' && path !== '/') {
      response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('Not found: the metrics are at /metrics\n');
      return;
    }
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      response.writeHead(405, { Allow: 'GET, HEAD', 'Content-Type': 'text/plain; charset=utf-8' }).end('Method not allowed\n');
      return;
    }
    const body = (text) => (request.method === 'HEAD' ? undefined : text);
    if (path === '/') {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(body(LANDING_PAGE));
      return;
    }
    render(wantsOpenMetrics(request.headers.accept)).then(
      ({ type, text }) => {
        const headers = { 'Content-Type': type, Vary: 'Accept, Accept-Encoding' };
        if (!accepts(request.headers['accept-encoding'], 'gzip')) {
          response.writeHead(200, headers).end(body(text));
          return;
        }
        zlib.gzip(text, (error, compressed) => {
          if (error) response.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' }).end(`${error.message}\n`);
          else response.writeHead(200, { ...headers, 'Content-Encoding': 'gzip' }).end(body(compressed));
        });
      },
      (error) => response.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' }).end(`${error.message}\n`),
    );
  }, { maxConnections });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server);
    });
  });
}

module.exports = { createMetrics, serveMetrics, parseListenAddress };
