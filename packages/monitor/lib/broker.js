'use strict';
// The broker side of the MQTT feed: --mqtt URLs, the client id and the
// monitor's own topics, and the connection through MQTT.js with its last
// will and its reconnects. lib/mqtt.js publishes through what this opens.
const os = require('node:os');
const mqtt = require('mqtt');

const DEFAULT_PREFIX = 'calorix';
const DEFAULT_KEEPALIVE_SECONDS = 15;
// MQTT 5: how long the broker holds the monitor's will after losing its
// connection. Longer than the longest wait between reconnects, so that a
// monitor that runs is back before it and the broker never says offline
// for it; a monitor that is gone reads offline this much later.
const DEFAULT_WILL_DELAY_SECONDS = 20;
// How long the broker keeps the session after the will: a reconnect
// resumes it, which is what keeps the will from being sent.
const SESSION_EXPIRY_EXTRA_SECONDS = 60;
const DEFAULT_PROTOCOL_VERSION = 5;

const SCHEMES = { 'mqtt:': 'mqtt', 'mqtts:': 'mqtts', 'ws:': 'ws', 'wss:': 'wss' };
const DEFAULT_PORTS = { mqtt: 1883, mqtts: 8883, ws: 80, wss: 443 };
const TLS_PROTOCOLS = new Set(['mqtts', 'wss']);
const PROTOCOL_VERSIONS = new Set(['3', '4', '5']);
const RECONNECT_MIN_MS = 1000;
const RECONNECT_MAX_MS = 10000;
const CONNECT_TIMEOUT_MS = 10000;

// Checks an --mqtt URL: mqtt://, mqtts://, ws:// or wss://, a host, an
// optional port, a path for WebSockets and ?protocolVersion=3|4|5.
// Returns null when it is not one.
function parseBrokerUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const protocol = SCHEMES[url.protocol];
  if (!protocol || !url.hostname) return null;
  const isWebSocket = protocol === 'ws' || protocol === 'wss';
  if (!isWebSocket && url.pathname !== '' && url.pathname !== '/') return null;
  let protocolVersion;
  for (const [key, value] of url.searchParams) {
    if (key !== 'protocolVersion' || !PROTOCOL_VERSIONS.has(value) || protocolVersion !== undefined) return null;
    protocolVersion = Number(value);
  }
  return {
    protocol,
    host: url.hostname.replace(/^\[(.*)\]$/, '$1'),
    port: url.port ? Number(url.port) : DEFAULT_PORTS[protocol],
    path: isWebSocket ? url.pathname || '/' : undefined,
    protocolVersion,
    username: url.username ? decodeURIComponent(url.username) : undefined,
    password: url.password ? decodeURIComponent(url.password) : undefined,
  };
}

function isTlsTarget(target) {
  return TLS_PROTOCOLS.has(target.protocol);
}

// Where the broker is, for messages: never the user name or the password.
function brokerName(target) {
  const host = target.host.includes(':') ? `[${target.host}]` : target.host;
  const path = target.path && target.path !== '/' ? target.path : '';
  return `${target.protocol}://${host}:${target.port}${path}`;
}

// A client id (and topic level) of letters, digits, '.', '_' and '-'.
function isClientId(text) {
  return typeof text === 'string' && /^[A-Za-z0-9._-]{1,64}$/.test(text);
}

// The default client id: the host's name, so that broker logs and topics
// say which host a connection is.
function defaultClientId(hostname = os.hostname()) {
  const host = hostname.replace(/[^A-Za-z0-9._-]/g, '-').slice(0, 48) || 'host';
  return `calorix-${host}`;
}

function monitorTopic(prefix, clientId) {
  return `${prefix}/monitor/${clientId}`;
}

function defaultStatusTopic(prefix = DEFAULT_PREFIX, clientId = defaultClientId()) {
  return `${monitorTopic(prefix, clientId)}/status`;
}

// Connects to the broker with the monitor's last will, and keeps trying
// with a growing delay (1 s doubling to 10 s) while it is down, at start or
// later. say(line) is called once when the broker is lost and once when it
// is back, never for each attempt.
//
// MQTT.js makes one attempt at a time: the next starts once the socket of
// the last is closed. A broker that hangs still finds, when it resumes,
// every attempt given up on meanwhile in its backlog, each a connection
// with this client id that closed without a DISCONNECT. With MQTT 3.1.1
// each fires the will, and the monitor answers with its status online at
// once. With MQTT 5 the will waits willDelaySeconds and reconnects resume
// the session (Clean Start 0 after the first connect): a connection of
// that session within the delay cancels the will, so a monitor that runs
// is never said offline.
function connectBroker(
  target,
  {
    prefix = DEFAULT_PREFIX,
    clientId = defaultClientId(),
    statusTopic = defaultStatusTopic(prefix, clientId),
    keepaliveSeconds = DEFAULT_KEEPALIVE_SECONDS,
    willDelaySeconds = DEFAULT_WILL_DELAY_SECONDS,
    tls = {},
    say = () => {},
    minDelayMs = RECONNECT_MIN_MS,
    maxDelayMs = RECONNECT_MAX_MS,
  } = {},
) {
  const name = brokerName(target);
  const protocolVersion = target.protocolVersion ?? DEFAULT_PROTOCOL_VERSION;
  const isV5 = protocolVersion === 5;
  const client = mqtt.connect({
    protocol: target.protocol,
    host: target.host,
    port: target.port,
    path: target.path,
    protocolVersion,
    username: target.username,
    password: target.password,
    clientId,
    keepalive: keepaliveSeconds,
    ...(isTlsTarget(target) ? tls : {}),
    will: statusWill(statusTopic, isV5 ? { willDelaySeconds } : {}),
    // A run starts a session of its own; its reconnects resume it.
    clean: true,
    ...(isV5 ? { properties: { sessionExpiryInterval: willDelaySeconds + SESSION_EXPIRY_EXTRA_SECONDS } } : {}),
    reconnectPeriod: minDelayMs,
    connectTimeout: CONNECT_TIMEOUT_MS,
    // A refusal (a wrong password, say) is retried as a broker that is down.
    reconnectOnConnackError: true,
    queueQoSZero: false,
  });
  let down = false;
  let everConnected = false;
  let lastError = null;
  client.on('connect', () => {
    client.options.reconnectPeriod = minDelayMs;
    // MQTT 3.1.1 keeps a session without Clean Session for good: there the
    // broker keeps nothing.
    if (isV5) client.options.clean = false;
    if (down) say(`MQTT broker ${name} ${everConnected ? 'connected again' : 'connected'}`);
    down = false;
    everConnected = true;
  });
  client.on('error', (error) => {
    lastError = error;
  });
  client.on('close', () => {
    if (client.disconnecting) return;
    if (!down) {
      const reason = lastError ? `${lastError.message}${protocolHint(lastError, protocolVersion)}` : 'connection closed';
      say(`MQTT broker ${name} ${everConnected ? 'lost' : 'not reachable'} (${reason}); the monitor keeps reading and reconnects in the background`);
    }
    down = true;
    lastError = null;
  });
  client.on('reconnect', () => {
    client.options.reconnectPeriod = Math.min(maxDelayMs, client.options.reconnectPeriod * 2);
  });
  return client;
}

// A broker that refuses MQTT 5 for its protocol version speaks 3.1.1 only.
function protocolHint(error, protocolVersion) {
  const refused = error.code === 1 || error.code === 0x84;
  return protocolVersion === 5 && refused ? '; a broker of MQTT 3.1.1 only takes ?protocolVersion=4 on --mqtt' : '';
}

// The last will that marks the monitor offline when its connection is lost;
// with willDelaySeconds (MQTT 5 only) the broker holds it that long.
function statusWill(statusTopic = defaultStatusTopic(), { willDelaySeconds } = {}) {
  const will = { topic: statusTopic, payload: 'offline', qos: 1, retain: true };
  if (willDelaySeconds > 0) will.properties = { willDelayInterval: willDelaySeconds };
  return will;
}

// A clean stop's DISCONNECT: with MQTT 5 it also ends the session, which
// the broker would otherwise keep for reconnects that do not come.
function disconnectOptions(client) {
  return client.options?.protocolVersion === 5 ? { reasonCode: 0, properties: { sessionExpiryInterval: 0 } } : {};
}

// A topic level must not hold MQTT's separators or wildcards.
function isTopicLevel(text) {
  return typeof text === 'string' && text.length > 0 && !/[/+#\0]/.test(text);
}

function isTopicPrefix(text) {
  return typeof text === 'string' && text.split('/').every(isTopicLevel);
}

module.exports = {
  connectBroker,
  parseBrokerUrl,
  brokerName,
  statusWill,
  disconnectOptions,
  isTopicPrefix,
  isClientId,
  isTlsTarget,
  defaultClientId,
  defaultStatusTopic,
  monitorTopic,
  DEFAULT_PREFIX,
  DEFAULT_KEEPALIVE_SECONDS,
  DEFAULT_WILL_DELAY_SECONDS,
  DEFAULT_PROTOCOL_VERSION,
};
