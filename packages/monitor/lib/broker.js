'use strict';
// The broker side of the MQTT feed: --mqtt URLs, the client id and the
// monitor's own topics, and the connection through MQTT.js with its last
// will and its reconnects. lib/mqtt.js publishes through what this opens.
const os = require('node:os');
const mqtt = require('mqtt');

const DEFAULT_PREFIX = 'calorix';
const DEFAULT_KEEPALIVE_SECONDS = 15;

const SCHEMES = { 'mqtt:': 'mqtt', 'mqtts:': 'mqtts', 'ws:': 'ws', 'wss:': 'wss' };
const DEFAULT_PORTS = { mqtt: 1883, mqtts: 8883, ws: 80, wss: 443 };
const TLS_PROTOCOLS = new Set(['mqtts', 'wss']);
const PROTOCOL_VERSIONS = new Set(['3', '4', '5']);
const RECONNECT_MIN_MS = 1000;
const RECONNECT_MAX_MS = 30000;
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
// with a growing delay (1 s doubling to 30 s) while it is down, at start or
// later. say(line) is called once when the broker is lost and once when it
// is back, never for each attempt.
function connectBroker(
  target,
  {
    prefix = DEFAULT_PREFIX,
    clientId = defaultClientId(),
    statusTopic = defaultStatusTopic(prefix, clientId),
    keepaliveSeconds = DEFAULT_KEEPALIVE_SECONDS,
    tls = {},
    say = () => {},
    minDelayMs = RECONNECT_MIN_MS,
    maxDelayMs = RECONNECT_MAX_MS,
  } = {},
) {
  const name = brokerName(target);
  const client = mqtt.connect({
    protocol: target.protocol,
    host: target.host,
    port: target.port,
    path: target.path,
    protocolVersion: target.protocolVersion ?? 4,
    username: target.username,
    password: target.password,
    clientId,
    keepalive: keepaliveSeconds,
    ...(isTlsTarget(target) ? tls : {}),
    will: statusWill(statusTopic),
    reconnectPeriod: minDelayMs,
    connectTimeout: CONNECT_TIMEOUT_MS,
    queueQoSZero: false,
  });
  let down = false;
  let everConnected = false;
  let lastError = null;
  client.on('connect', () => {
    client.options.reconnectPeriod = minDelayMs;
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
      const reason = lastError ? lastError.message : 'connection closed';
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

// The last will that marks the monitor offline when its connection is lost.
function statusWill(statusTopic = defaultStatusTopic()) {
  return { topic: statusTopic, payload: 'offline', qos: 1, retain: true };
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
  isTopicPrefix,
  isClientId,
  isTlsTarget,
  defaultClientId,
  defaultStatusTopic,
  monitorTopic,
  DEFAULT_PREFIX,
  DEFAULT_KEEPALIVE_SECONDS,
};
