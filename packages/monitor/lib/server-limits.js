'use strict';
// What one client can cost the monitor's HTTP servers (the web page, the
// metrics): a cap on open connections, deadlines for a request to arrive
// and for a response to be taken, and answers built once and shared by
// every client that asks at about the same time.
const http = require('node:http');

const DEFAULT_MAX_CONNECTIONS = 64;
const CHECK_EVERY_MS = 1000;
const HEADERS_TIMEOUT_MS = 10000;
const REQUEST_TIMEOUT_MS = 15000;
const KEEP_ALIVE_TIMEOUT_MS = 5000;
const DEFAULT_SEND_TIMEOUT_MS = 10000;

// An HTTP server whose connections beyond maxConnections are closed as they
// come, and where a request whose headers or body trickle in (slowloris),
// or a connection that never sends one, is cut off within seconds.
function createServer(handler, { maxConnections = DEFAULT_MAX_CONNECTIONS } = {}) {
  const server = http.createServer(
    {
      headersTimeout: HEADERS_TIMEOUT_MS,
      requestTimeout: REQUEST_TIMEOUT_MS,
      keepAliveTimeout: KEEP_ALIVE_TIMEOUT_MS,
      connectionsCheckingInterval: CHECK_EVERY_MS,
    },
    handler,
  );
  server.maxConnections = maxConnections;
  return server;
}

// A response not taken by the client within timeoutMs of being sent (a
// client that asks and never reads) is dropped, with what it holds.
function sendWithin(response, timeoutMs = DEFAULT_SEND_TIMEOUT_MS) {
  const timer = setTimeout(() => response.destroy(), timeoutMs);
  timer.unref();
  const done = () => clearTimeout(timer);
  response.once('finish', done);
  response.once('close', done);
  return response;
}

// build() again only once `version()` has changed or the value is maxAgeMs
// old: every client asking meanwhile gets the same value (a Buffer, shared,
// not copied per client).
function shared(build, { version = null, maxAgeMs = Infinity } = {}) {
  let value;
  let madeAt = -Infinity;
  let madeFor;
  return () => {
    const now = Date.now();
    const current = version ? version() : undefined;
    const fresh = current === madeFor && now - madeAt < maxAgeMs;
    if (!fresh || madeAt === -Infinity) {
      value = build();
      madeAt = now;
      madeFor = current;
      // A failed build is not kept.
      if (value && typeof value.then === 'function') {
        value.catch(() => {
          madeAt = -Infinity;
        });
      }
    }
    return value;
  };
}

module.exports = { createServer, sendWithin, shared, DEFAULT_MAX_CONNECTIONS, DEFAULT_SEND_TIMEOUT_MS };
