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
// Series, with every label a string:
//   calorix_temperature_celsius{serial,input}      gauge, the last good reading
//   calorix_ambient_temperature_celsius{serial}    gauge
//   calorix_sensor_attached{serial}                1 while the board is attached
//   calorix_read_errors_total{serial,input,code}   counter of failed reads; input
//                                                  is "ambient" for the ambient reading
//   calorix_device_info{serial,device_name,device_version,library_version}  1
//   calorix_alarm{serial,input,kind}               1 while an alarm is raised, 0 once
//                                                  cleared; input is "" for a board's
//                                                  own (missing) alarm. Kept when the
//                                                  board detaches: a missing board is
//                                                  what the alarm is about.
// A series of an input or board with a label in the config (labelOf) has a
// `label` label too: temperatures, ambient and alarms.
// plus prom-client's default process metrics unless defaultMetrics is false
// (less three totals that are gauges: sum the by-type gauges instead).
//
// A failed read never shows as a value: it removes that series until a read
// succeeds again, and counts an error. A detached board loses every series
// of its serial (the error counter included: it starts from 0 when the
// board comes back, which Prometheus reads as a counter reset).
const http = require('node:http');
const client = require('prom-client');
const { isTemperatureBoard } = require('./state');

const AMBIENT_INPUT = 'ambient';
const MISNAMED_DEFAULT_GAUGES = ['nodejs_active_handles_total', 'nodejs_active_requests_total', 'nodejs_active_resources_total'];

// A gauge whose series carry a `serial` label, removed with the board's
// other series when it detaches. Outputs of their own (alarms, say) get one
// from metrics.boardGauge().
function trackedGauge(registry, config, trackers) {
  if (!config.labelNames || !config.labelNames.includes('serial')) {
    throw new TypeError(`gauge ${config.name} needs a 'serial' label to be removed with its board`);
  }
  const gauge = new client.Gauge({ ...config, registers: [registry] });
  const series = new Map(); // serial -> Map(key -> labels)
  const keyOf = (labels) => JSON.stringify(config.labelNames.map((name) => String(labels[name] ?? '')));
  const tracked = {
    gauge,
    set(labels, value) {
      const serial = String(labels.serial);
      if (!series.has(serial)) series.set(serial, new Map());
      series.get(serial).set(keyOf(labels), labels);
      gauge.set(labels, value);
    },
    remove(labels) {
      const bySerial = series.get(String(labels.serial));
      if (bySerial) bySerial.delete(keyOf(labels));
      gauge.remove(labels);
    },
    removeBoard(serial) {
      const bySerial = series.get(String(serial));
      if (!bySerial) return;
      for (const labels of bySerial.values()) gauge.remove(labels);
      series.delete(String(serial));
    },
  };
  trackers.push(tracked);
  return tracked;
}

function createMetrics(api, registry, { defaultMetrics = true, labelOf = () => null } = {}) {
  if (!registry || typeof registry.metrics !== 'function') {
    throw new TypeError('createMetrics needs a prom-client Registry');
  }
  if (defaultMetrics) {
    client.collectDefaultMetrics({ register: registry });
    // Gauges named like counters, which promtool's lint rejects; the same
    // counts are in nodejs_active_handles and its siblings, by type.
    for (const name of MISNAMED_DEFAULT_GAUGES) registry.removeSingleMetric(name);
  }
  const trackers = [];
  const temperature = trackedGauge(
    registry,
    {
      name: 'calorix_temperature_celsius',
      help: 'Last temperature read on a thermocouple input, in degrees Celsius',
      labelNames: ['serial', 'input', 'label'],
    },
    trackers,
  );
  const ambient = trackedGauge(
    registry,
    {
      name: 'calorix_ambient_temperature_celsius',
      help: 'Last ambient (cold-junction) temperature of a board, in degrees Celsius',
      labelNames: ['serial', 'label'],
    },
    trackers,
  );
  const attached = trackedGauge(
    registry,
    { name: 'calorix_sensor_attached', help: '1 while the board is attached', labelNames: ['serial'] },
    trackers,
  );
  const info = trackedGauge(
    registry,
    {
      name: 'calorix_device_info',
      help: 'Board identity; always 1',
      labelNames: ['serial', 'device_name', 'device_version', 'library_version'],
    },
    trackers,
  );
  // Counters are not tracked gauges; their label sets are kept here.
  const errors = new client.Counter({
    name: 'calorix_read_errors_total',
    help: 'Reads of a board that failed, by input and failure code',
    labelNames: ['serial', 'input', 'code'],
    registers: [registry],
  });
  const alarms = new client.Gauge({
    name: 'calorix_alarm',
    help: 'Alarms of the config: 1 while raised, 0 once cleared',
    labelNames: ['serial', 'input', 'kind', 'label'],
    registers: [registry],
  });
  const errorSeries = new Map(); // serial -> Map(key -> labels)

  // The series labels of a board's input (or 'ambient', or undefined for the
  // board itself), with its label when the config gives one.
  function seriesLabels(serialNumber, input, labels) {
    const label = labelOf(serialNumber, input);
    return label ? { ...labels, label } : labels;
  }
  const infoOf = new Map(); // serial -> labels of its info series

  function countError(serial, input, code) {
    const labels = { serial, input, code: String(code) };
    if (!errorSeries.has(serial)) errorSeries.set(serial, new Map());
    errorSeries.get(serial).set(`${input}\0${code}`, labels);
    errors.inc(labels);
  }

  function showBoard(device) {
    const serial = String(device.serialNumber);
    attached.set({ serial }, 1);
    const labels = {
      serial,
      device_name: device.deviceName,
      device_version: String(device.deviceVersion),
      library_version: device.libraryVersion,
    };
    const previous = infoOf.get(serial);
    if (previous && JSON.stringify(previous) === JSON.stringify(labels)) return;
    if (previous) info.remove(previous);
    info.set(labels, 1);
    infoOf.set(serial, labels);
  }

  function forgetBoard(serialNumber) {
    const serial = String(serialNumber);
    for (const tracked of trackers) tracked.removeBoard(serial);
    for (const labels of (errorSeries.get(serial) || new Map()).values()) errors.remove(labels);
    errorSeries.delete(serial);
    infoOf.delete(serial);
  }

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
    readings(boards) {
      for (const board of boards) {
        const serial = String(board.serialNumber);
        showBoard(board.details);
        for (const reading of board.readings) {
          const labels = seriesLabels(board.serialNumber, reading.input, { serial, input: String(reading.input) });
          if ('err' in reading) {
            temperature.remove(labels);
            countError(serial, labels.input, reading.err);
          } else {
            temperature.set(labels, reading.temperature);
          }
        }
        const ambientLabels = seriesLabels(board.serialNumber, AMBIENT_INPUT, { serial });
        if ('err' in board.ambient) {
          ambient.remove(ambientLabels);
          countError(serial, AMBIENT_INPUT, board.ambient.err);
        } else {
          ambient.set(ambientLabels, board.ambient.temperature);
        }
      }
    },
    alarm(record) {
      const labels = { serial: String(record.serialNumber), input: String(record.input ?? ''), kind: record.kind };
      const input = record.input === null ? undefined : record.input;
      alarms.set(seriesLabels(record.serialNumber, input, labels), record.state === 'raised' ? 1 : 0);
    },
    // A gauge of the caller's own, with a `serial` label, whose series go
    // when their board detaches: { set(labels, value), remove(labels), gauge }.
    boardGauge(config) {
      return trackedGauge(registry, config, trackers);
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

// Serves GET /metrics from the registry; every other path answers 404.
// Resolves with the listening server, rejects when it cannot listen.
function serveMetrics(registry, { host = '127.0.0.1', port }) {
  const server = http.createServer((request, response) => {
    const path = request.url.split('?')[0];
    if (path !== '/metrics') {
      response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('Not found: the metrics are at /metrics\n');
      return;
    }
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      response.writeHead(405, { Allow: 'GET, HEAD', 'Content-Type': 'text/plain; charset=utf-8' }).end('Method not allowed\n');
      return;
    }
    registry.metrics().then(
      (text) => response.writeHead(200, { 'Content-Type': registry.contentType }).end(request.method === 'HEAD' ? undefined : text),
      (error) => response.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' }).end(`${error.message}\n`),
    );
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server);
    });
  });
}

module.exports = { createMetrics, serveMetrics, parseListenAddress };
