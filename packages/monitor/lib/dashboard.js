'use strict';
// The monitor's web page: a read-only HTTP server that serves the page and
// its scripts from the package, a JSON snapshot at /api/state and a live
// stream of reads and events at /events (Server-Sent Events).
//
//   const dashboard = createDashboard({ state, intervalMs, historyMinutes });
//   loop.use(dashboard);                 // event, alarm, readings(boards, time), stop()
//   await dashboard.listen({ host: '127.0.0.1', port: 8080 });
//
// Keep-alives are 'ping' messages rather than comments, so that the page
// sees them and can tell a silent stream from a dead one.
//
// Nothing here waits on a browser. Every message is serialised once and
// handed to each client's socket without waiting; a client whose socket
// holds more than its allowance of unsent bytes (a slow or vanished reader)
// is dropped, so the reading loop never stalls and memory stays bounded.
// The snapshot (/api/state, and the first message of a stream) is built
// once per change of what it shows, and the same bytes go to every client;
// one that does not take them within sendTimeoutMs is dropped. Connections
// are capped, and a request naming a Host that is not this server's gets 421.
const fs = require('node:fs');
const path = require('node:path');
const { createHistory } = require('./history');
const { createHostCheck, refuseHost } = require('./host-check');
const { createServer, sendWithin, shared, DEFAULT_SEND_TIMEOUT_MS } = require('./server-limits');
const { AMBIENT, isFailed } = require('./readings');

const PUBLIC_DIR = path.join(__dirname, '..', 'public');
const UPLOT_DIR = path.dirname(require.resolve('uplot/dist/uPlot.iife.min.js'));

const STATIC_FILES = {
  '/': { file: path.join(PUBLIC_DIR, 'index.html'), type: 'text/html; charset=utf-8' },
  '/app.js': { file: path.join(PUBLIC_DIR, 'app.js'), type: 'text/javascript; charset=utf-8' },
  '/app.css': { file: path.join(PUBLIC_DIR, 'app.css'), type: 'text/css; charset=utf-8' },
  '/favicon.svg': { file: path.join(PUBLIC_DIR, 'favicon.svg'), type: 'image/svg+xml' },
  '/vendor/uPlot.iife.min.js': { file: path.join(UPLOT_DIR, 'uPlot.iife.min.js'), type: 'text/javascript; charset=utf-8' },
  '/vendor/uPlot.min.css': { file: path.join(UPLOT_DIR, 'uPlot.min.css'), type: 'text/css; charset=utf-8' },
};

// Scripts and styles only from this server, no inline script, no plugins,
// no framing; the page talks to nothing but its own origin.
const CONTENT_SECURITY_POLICY = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self'",
  "connect-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const COMMON_HEADERS = {
  'Content-Security-Policy': CONTENT_SECURITY_POLICY,
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cross-Origin-Resource-Policy': 'same-origin',
};

const DEFAULT_CLIENT_BUFFER_BYTES = 256 * 1024;
const DEFAULT_MAX_CLIENTS = 32;
const DEFAULT_KEEPALIVE_MS = 15000;
const DEFAULT_EVENT_LIMIT = 50;
const MAX_PAGE_READS = 100000;
// How soon a browser retries after the stream drops.
const RETRY_MS = 1000;

const LOOPBACK_HOSTS = new Set(['localhost', '::1', '0:0:0:0:0:0:0:1']);

// Whether a listening address is reachable from this computer only.
// What the page shows of an alarm, in its list of raised alarms and in its
// events alike.
function alarmFields(record) {
  return {
    kind: record.kind,
    serialNumber: record.serialNumber,
    input: record.input ?? null,
    label: record.label ?? null,
    message: String(record.message ?? ''),
  };
}

function isLoopback(host) {
  const bare = host.toLowerCase().replace(/^\[(.*)\]$/, '$1');
  return LOOPBACK_HOSTS.has(bare) || /^(::ffff:)?127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(bare);
}

function valueView(value, errorName) {
  if (!value) return null;
  if (isFailed(value)) return { err: value.err, error: errorName(value.err) || `error ${value.err}` };
  return { temperature: value.temperature };
}

function describeEvent(event, errorName, labelOf) {
  const base = { time: event.time.toISOString(), type: event.type };
  switch (event.type) {
    case 'attached':
    case 'detached': {
      const { serialNumber, deviceName } = event.device;
      return { ...base, serialNumber, deviceName: deviceName ?? null, label: labelOf(serialNumber) };
    }
    case 'error': {
      const { serialNumber, code, description } = event.error;
      return { ...base, serialNumber, code, error: errorName(code) || `error ${code}`, description: description ?? '' };
    }
    default:
      return { ...base, message: String(event.message ?? '') };
  }
}

function createDashboard({
  state,
  intervalMs = 1000,
  historyMinutes = 10,
  errorName = () => undefined,
  // labelOf(serial) names a board, labelOf(serial, input) one of its inputs;
  // null when there is no label.
  labelOf = () => null,
  notice = null,
  // 'simulated' or 'vendor': the page shows a banner on simulated readings.
  sensorLibrary = null,
  clientBufferBytes = DEFAULT_CLIENT_BUFFER_BYTES,
  maxClients = DEFAULT_MAX_CLIENTS,
  keepAliveMs = DEFAULT_KEEPALIVE_MS,
  eventLimit = DEFAULT_EVENT_LIMIT,
  allowedHosts = [],
  maxConnections = 2 * DEFAULT_MAX_CLIENTS,
  sendTimeoutMs = DEFAULT_SEND_TIMEOUT_MS,
} = {}) {
  const history = createHistory({ windowMs: historyMinutes * 60000, intervalMs });
  const clients = new Set();
  const events = [];
  let boardsPushPending = false;
  let server = null;
  let keepAlive = null;
  let dropped = 0;
  let hostCheck = createHostCheck({ allowed: allowedHosts });
  // Bumped with every change the snapshot shows: reads, events, alarms.
  let generation = 0;
  let snapshotsBuilt = 0;
  const snapshotBytes = shared(
    () => {
      snapshotsBuilt++;
      return Buffer.from(JSON.stringify(snapshot()));
    },
    { version: () => generation },
  );
  // Alarms raised and not yet cleared, by board, input and kind.
  const raised = new Map();

  function label(serial, input) {
    const text = input === undefined ? labelOf(serial) : labelOf(serial, input);
    return text === undefined || text === null ? null : String(text);
  }

  function alarmsOf(serial, input) {
    const kinds = [];
    for (const record of raised.values()) {
      if (record.serialNumber === serial && record.input === input) kinds.push(record.kind);
    }
    return kinds.sort();
  }

  function boardsView() {
    return state.readBoards().map((board) => ({
      serialNumber: board.serialNumber,
      deviceId: board.details.deviceId,
      deviceName: board.details.deviceName ?? null,
      label: label(board.serialNumber),
      ambient: board.ambient ? { ...valueView(board.ambient, errorName), alarms: alarmsOf(board.serialNumber, AMBIENT) } : null,
      inputs: board.inputs.map(({ reading, thermocoupleType }) => ({
        input: reading.input,
        label: label(board.serialNumber, reading.input),
        thermocoupleType,
        ...valueView(reading, errorName),
        alarms: alarmsOf(board.serialNumber, reading.input),
      })),
    }));
  }

  // The alarms raised and not yet cleared, oldest first: they stay listed
  // however many events come after them.
  function alarmsView() {
    return [...raised.values()].map((record) => ({ time: record.time, ...alarmFields(record) }));
  }

  function historyView() {
    const out = {};
    for (const serial of history.serials()) out[serial] = { ...history.series(serial), label: label(serial) };
    return out;
  }

  function snapshot() {
    return {
      time: new Date().toISOString(),
      notice,
      sensorLibrary,
      intervalMs,
      historyMinutes,
      // How many reads the page may keep a board, the live ones it adds to
      // the snapshot's: the window's at the interval, within a browser's means.
      historyReads: Math.min(MAX_PAGE_READS, Math.ceil((historyMinutes * 60000) / intervalMs) + 1),
      keepAliveMs,
      boards: boardsView(),
      alarms: alarmsView(),
      events: events.slice(),
      history: historyView(),
    };
  }

  function frame(name, data) {
    return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  }

  function drop(client) {
    if (!clients.delete(client)) return;
    dropped++;
    client.res.destroy();
  }

  // Hands the text to every client's socket. One with too much unsent
  // already cannot keep up: it is dropped rather than buffered for.
  function broadcast(text) {
    for (const client of clients) {
      if (client.res.writableLength > client.allowance) drop(client);
      else client.res.write(text);
    }
  }

  function pushBoardsSoon() {
    if (boardsPushPending) return;
    boardsPushPending = true;
    setImmediate(() => {
      boardsPushPending = false;
      if (clients.size > 0) broadcast(frame('boards', { time: new Date().toISOString(), boards: boardsView(), alarms: alarmsView() }));
    });
  }

  function addEvent(described) {
    generation++;
    events.push(described);
    if (events.length > eventLimit) events.splice(0, events.length - eventLimit);
    if (clients.size > 0) broadcast(frame('log', described));
  }

  // The loop's events: attach, detach, board error, note.
  function event(record) {
    addEvent(describeEvent(record, errorName, (serial) => label(serial)));
    if (record.type === 'attached' || record.type === 'detached') pushBoardsSoon();
  }

  // An alarm raised or cleared: an event, and a mark on its input until cleared.
  function alarm(record) {
    const key = `${record.serialNumber}/${record.input ?? ''}/${record.kind}`;
    if (record.state === 'raised') raised.set(key, record);
    else raised.delete(key);
    addEvent({ time: record.time, type: 'alarm', state: record.state, ...alarmFields(record) });
    pushBoardsSoon();
  }

  // One read of every open board.
  function readings(boards, time = new Date()) {
    generation++;
    history.record(boards, time);
    if (clients.size === 0) return;
    broadcast(
      frame('readings', {
        time: time.toISOString(),
        t: time.getTime() / 1000,
        boards: boardsView(),
      }),
    );
  }

  function sendFile(res, entry, method) {
    fs.readFile(entry.file, (error, body) => {
      if (error) return sendText(res, 500, 'Internal Server Error\n');
      res.writeHead(200, {
        ...COMMON_HEADERS,
        'Content-Type': entry.type,
        'Content-Length': body.length,
        'Cache-Control': 'no-cache',
      });
      res.end(method === 'HEAD' ? undefined : body);
      return undefined;
    });
  }

  function sendText(res, status, text, headers = {}) {
    res.writeHead(status, { ...COMMON_HEADERS, 'Content-Type': 'text/plain; charset=utf-8', ...headers });
    res.end(text);
  }

  function sendSnapshot(res, method) {
    const body = snapshotBytes();
    res.writeHead(200, {
      ...COMMON_HEADERS,
      'Content-Type': 'application/json; charset=utf-8',
      'Content-Length': body.length + 1,
      'Cache-Control': 'no-store',
    });
    if (method === 'HEAD') return res.end();
    sendWithin(res, sendTimeoutMs);
    res.write(body);
    return res.end('\n');
  }

  function openStream(req, res) {
    if (clients.size >= maxClients) return sendText(res, 503, 'Too many open streams\n', { 'Retry-After': '5' });
    res.writeHead(200, {
      ...COMMON_HEADERS,
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      Connection: 'keep-alive',
    });
    req.socket.setNoDelay(true);
    const body = snapshotBytes();
    // The snapshot itself may be large (the whole history): the allowance
    // is on top of it.
    const client = { res, allowance: body.length + clientBufferBytes };
    clients.add(client);
    res.on('close', () => clients.delete(client));
    res.on('error', () => drop(client));
    res.write(`retry: ${RETRY_MS}\n\nevent: snapshot\ndata: `);
    res.write(body);
    res.write('\n\n');
    return undefined;
  }

  function handle(req, res) {
    if (!hostCheck.isAllowed(req)) return refuseHost(res, COMMON_HEADERS);
    const method = req.method;
    let pathname;
    try {
      pathname = new URL(req.url, 'http://localhost').pathname;
    } catch {
      return sendText(res, 400, 'Bad Request\n');
    }
    const known = pathname === '/api/state' || pathname === '/events' || Object.hasOwn(STATIC_FILES, pathname);
    if (!known) return sendText(res, 404, 'Not Found\n');
    if (method !== 'GET' && method !== 'HEAD') return sendText(res, 405, 'Method Not Allowed\n', { Allow: 'GET, HEAD' });
    if (pathname === '/api/state') return sendSnapshot(res, method);
    if (pathname === '/events') return method === 'HEAD' ? sendText(res, 405, '', { Allow: 'GET' }) : openStream(req, res);
    return sendFile(res, STATIC_FILES[pathname], method);
  }

  // Resolves the address bound, { host, port, url }.
  function listen({ host = '127.0.0.1', port = 0 } = {}) {
    return new Promise((resolve, reject) => {
      hostCheck = createHostCheck({ listenHost: host, allowed: allowedHosts });
      server = createServer(handle, { maxConnections });
      server.once('error', reject);
      server.listen(port, host.replace(/^\[(.*)\]$/, '$1'), () => {
        server.off('error', reject);
        const address = server.address();
        const shown = address.family === 'IPv6' ? `[${address.address}]` : address.address;
        keepAlive = setInterval(() => broadcast(frame('ping', {})), keepAliveMs);
        keepAlive.unref();
        resolve({ host: address.address, port: address.port, url: `http://${shown}:${address.port}/` });
      });
    });
  }

  // Ends every stream and closes the server.
  function stop() {
    clearInterval(keepAlive);
    for (const client of clients) client.res.destroy();
    clients.clear();
    if (!server) return Promise.resolve();
    const closing = server;
    server = null;
    return new Promise((resolve) => {
      closing.close(() => resolve());
      closing.closeAllConnections();
    });
  }

  return {
    event,
    alarm,
    readings,
    listen,
    stop,
    snapshot,
    history,
    clientCount: () => clients.size,
    snapshotsBuilt: () => snapshotsBuilt,
    droppedCount: () => dropped,
  };
}

module.exports = { createDashboard, isLoopback, CONTENT_SECURITY_POLICY };
