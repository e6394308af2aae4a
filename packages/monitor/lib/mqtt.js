'use strict';
// MQTT feed of the boards, through MQTT.js, with Home Assistant discovery.
//
//   const client = mqtt.connect(url, { will: statusWill() });
//   const publisher = createPublisher(loop.api, client);
//   loop.use(publisher);
//
// Topics (prefix "calorix" by default; every message retained):
//   <prefix>/<serial>/input/<n>/temperature   the reading as a bare number, in °C
//   <prefix>/<serial>/ambient                 the ambient temperature, the same way
//   <prefix>/<serial>/availability            online / offline on attach and detach
//   <prefix>/status                           online while the monitor runs; offline
//                                             as its last will and on a clean stop
//   <discovery>/sensor/calorix_<serial>_<key>/config   Home Assistant discovery, one
//                                             per input (key input<n>) and ambient
//   <prefix>/<serial>/alarm/<kind>            an alarm of the config, raised or cleared:
//   <prefix>/<serial>/input/<n>/alarm/<kind>  its record as JSON (lib/alarms.js), for
//   <prefix>/<serial>/ambient/alarm/<kind>    the board, an input or the ambient sensor
//
// The Home Assistant entities are named by the config's labels (labelOf)
// where it gives them, and the device by its board's label.
//
// A failed read publishes nothing: the topic keeps the last good value and
// the failure shows in the metrics, not as a number.
//
// The sensor loop never waits for the broker: while the client is not
// connected, nothing is handed to MQTT.js (so its offline queue does not
// grow), and the latest message of every topic is kept here instead. Each
// (re)connect publishes them all again, retained: a broker that restarted
// without persistence has them back at once.
const mqtt = require('mqtt');
const { isTemperatureBoard } = require('./state');

const DEFAULT_PREFIX = 'calorix';
const DEFAULT_DISCOVERY_PREFIX = 'homeassistant';

const SCHEMES = { 'mqtt:': 'mqtt', 'mqtts:': 'mqtts' };
const RECONNECT_MIN_MS = 1000;
const RECONNECT_MAX_MS = 30000;
const CONNECT_TIMEOUT_MS = 10000;

// Checks an --mqtt URL: mqtt:// or mqtts://, a host, an optional port.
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
  return {
    protocol,
    host: url.hostname.replace(/^\[(.*)\]$/, '$1'),
    port: url.port ? Number(url.port) : protocol === 'mqtts' ? 8883 : 1883,
    username: url.username ? decodeURIComponent(url.username) : undefined,
    password: url.password ? decodeURIComponent(url.password) : undefined,
  };
}

// Where the broker is, for messages: never the user name or the password.
function brokerName(target) {
  const host = target.host.includes(':') ? `[${target.host}]` : target.host;
  return `${target.protocol}://${host}:${target.port}`;
}

// Connects to the broker with the monitor's last will, and keeps trying
// with a growing delay (1 s doubling to 30 s) while it is down, at start or
// later. say(line) is called once when the broker is lost and once when it
// is back, never for each attempt.
function connectBroker(target, { prefix = DEFAULT_PREFIX, say = () => {}, minDelayMs = RECONNECT_MIN_MS, maxDelayMs = RECONNECT_MAX_MS } = {}) {
  const name = brokerName(target);
  const client = mqtt.connect({
    protocol: target.protocol,
    host: target.host,
    port: target.port,
    username: target.username,
    password: target.password,
    will: statusWill(prefix),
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
function statusWill(prefix = DEFAULT_PREFIX) {
  return { topic: `${prefix}/status`, payload: 'offline', qos: 1, retain: true };
}

// A topic level must not hold MQTT's separators or wildcards.
function isTopicLevel(text) {
  return typeof text === 'string' && text.length > 0 && !/[/+#\0]/.test(text);
}

function isTopicPrefix(text) {
  return typeof text === 'string' && text.split('/').every(isTopicLevel);
}

function createPublisher(
  api,
  client,
  { prefix = DEFAULT_PREFIX, discoveryPrefix = DEFAULT_DISCOVERY_PREFIX, discovery = true, labelOf = () => null } = {},
) {
  if (!isTopicPrefix(prefix)) throw new TypeError(`not a topic prefix: '${prefix}'`);
  if (discovery && !isTopicPrefix(discoveryPrefix)) throw new TypeError(`not a discovery prefix: '${discoveryPrefix}'`);
  const statusTopic = `${prefix}/status`;
  const haStatusTopic = `${discoveryPrefix}/status`;
  const retained = new Map(); // topic -> payload, in first-published order
  const boards = new Map(); // serial -> { details, configs: Map(topic -> payload) }
  let stopped = false;

  const topic = (...levels) => [prefix, ...levels].join('/');

  function send(name, payload, options) {
    if (client.connected && !stopped) client.publish(name, payload, options);
  }

  function publishRetained(name, payload) {
    retained.set(name, payload);
    send(name, payload, { retain: true, qos: 0 });
  }

  // For state that changes rarely: sent only when it changes.
  function setRetained(name, payload) {
    if (retained.get(name) !== payload) publishRetained(name, payload);
  }

  function forget(name) {
    retained.delete(name);
  }

  function discoveryConfigs(details) {
    const serial = details.serialNumber;
    const availability = [{ topic: statusTopic }, { topic: topic(serial, 'availability') }];
    const device = {
      identifiers: [`calorix_${serial}`],
      name: labelOf(serial) || `${details.deviceName || 'Temperature board'} ${serial}`,
      model: details.deviceName || 'Temperature board',
      sw_version: String(details.deviceVersion),
    };
    const config = (key, name, stateTopic) => [
      `${discoveryPrefix}/sensor/calorix_${serial}_${key}/config`,
      JSON.stringify({
        name,
        unique_id: `calorix_${serial}_${key}`,
        state_topic: stateTopic,
        device_class: 'temperature',
        unit_of_measurement: '°C',
        state_class: 'measurement',
        availability,
        availability_mode: 'all',
        device,
      }),
    ];
    const configs = new Map();
    for (let input = 0; input < details.numberOfInputs; input++) {
      const name = labelOf(serial, input) || `Input ${input}`;
      configs.set(...config(`input${input}`, name, topic(serial, 'input', input, 'temperature')));
    }
    configs.set(...config('ambient', labelOf(serial, 'ambient') || 'Ambient', topic(serial, 'ambient')));
    return configs;
  }

  // Publishes a board's discovery configs when it is new or its inputs
  // changed; a config no longer needed is emptied, which removes the entity.
  function announce(details) {
    if (!discovery) return;
    const serial = details.serialNumber;
    const known = boards.get(serial);
    // The loop hands the same details object until the board attaches anew.
    if (known && known.details === details) return;
    const configs = discoveryConfigs(details);
    if (known && JSON.stringify([...known.configs]) === JSON.stringify([...configs])) {
      known.details = details;
      return;
    }
    if (known) {
      for (const name of known.configs.keys()) {
        if (!configs.has(name)) {
          forget(name);
          send(name, '', { retain: true, qos: 1 });
        }
      }
    }
    boards.set(serial, { details, configs });
    for (const [name, payload] of configs) publishRetained(name, payload);
  }

  function republishAll() {
    send(statusTopic, 'online', { retain: true, qos: 1 });
    for (const [name, payload] of retained) send(name, payload, { retain: true, qos: 0 });
  }

  function onConnect() {
    if (discovery) client.subscribe(haStatusTopic, { qos: 0 });
    republishAll();
  }

  // Home Assistant, started again, asks for the configs and the states anew.
  function onMessage(name, payload) {
    if (name === haStatusTopic && payload.toString() === 'online') republishAll();
  }

  client.on('connect', onConnect);
  client.on('message', onMessage);
  if (client.connected) onConnect();

  // Boards attached before the publisher was mounted.
  for (const device of api.Manager.listDevices()) {
    if (isTemperatureBoard(device)) setRetained(topic(device.serialNumber, 'availability'), 'online');
  }

  return {
    // For outputs of their own (alarms, say): topic('304127', 'alarm') is
    // "<prefix>/304127/alarm"; publishRetained keeps the message and sends it
    // again after every reconnect, as the publisher's own.
    topic,
    publishRetained,
    setRetained,
    attached(device) {
      setRetained(topic(device.serialNumber, 'availability'), 'online');
    },
    detached(device, event) {
      if (event && event.stillOpen) return;
      setRetained(topic(device.serialNumber, 'availability'), 'offline');
    },
    readings(list) {
      for (const board of list) {
        const serial = board.serialNumber;
        announce(board.details);
        setRetained(topic(serial, 'availability'), 'online');
        for (const reading of board.readings) {
          if (!('err' in reading)) publishRetained(topic(serial, 'input', reading.input, 'temperature'), String(reading.temperature));
        }
        if (!('err' in board.ambient)) publishRetained(topic(serial, 'ambient'), String(board.ambient.temperature));
      }
    },
    alarm(record) {
      const { serialNumber: serial, input, kind } = record;
      const levels = input === null ? [serial] : input === 'ambient' ? [serial, 'ambient'] : [serial, 'input', input];
      publishRetained(topic(...levels, 'alarm', kind), JSON.stringify(record));
    },
    // A clean stop: the status goes offline, then the connection closes.
    stop() {
      if (stopped) return Promise.resolve();
      client.off('connect', onConnect);
      client.off('message', onMessage);
      const connected = client.connected;
      if (connected) client.publish(statusTopic, 'offline', { retain: true, qos: 1 });
      stopped = true;
      return new Promise((resolve) => client.end(!connected, {}, () => resolve()));
    },
  };
}

module.exports = {
  createPublisher,
  connectBroker,
  parseBrokerUrl,
  brokerName,
  statusWill,
  isTopicPrefix,
  DEFAULT_PREFIX,
  DEFAULT_DISCOVERY_PREFIX,
};
