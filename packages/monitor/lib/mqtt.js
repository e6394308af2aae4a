'use strict';
// MQTT feed of the boards, through MQTT.js, with Home Assistant discovery.
//
//   const client = connectBroker(target, { statusTopic, clientId });   // lib/broker.js
//   const publisher = createPublisher(loop.api, client, { statusTopic });
//   loop.use(publisher);
//
// Topics (prefix "calorix" by default; every message retained):
//   <prefix>/<serial>/input/<n>/temperature   the reading as a bare number, in °C
//   <prefix>/<serial>/ambient                 the ambient temperature, the same way
//   <prefix>/<serial>/availability            online / offline on attach and detach
//   <prefix>/<serial>/input/<n>/availability  online while the input reads, offline
//   <prefix>/<serial>/ambient/availability    while its reads fail
//   <prefix>/monitor/<id>/status              online while this monitor runs; offline
//                                             as its last will and on a clean stop
//   <prefix>/monitor/<id>/boards              the serials this monitor publishes, as
//                                             JSON: what it marks offline when it comes
//                                             back without them
//   <discovery>/device/calorix_<serial>/config   Home Assistant device discovery: one
//                                             config per board with its components
//   <prefix>/<serial>/alarm/<kind>            an alarm of the config, raised or cleared:
//   <prefix>/<serial>/input/<n>/alarm/<kind>  its record as JSON (lib/alarms.js), for
//   <prefix>/<serial>/ambient/alarm/<kind>    the board, an input or the ambient sensor
//
// Many monitors share a broker: each has its own client id (the host's name
// by default) and status topic, so one stopping marks only its own entities
// unavailable. The per-serial topics are the board's wherever it is plugged.
//
// A board of the config that is not here has a device config all the same,
// with what the config says of it (its label and its alarms' binary
// sensors; the inputs come when it attaches) and its availability offline,
// so that its missing alarm is an entity from the start. The monitor claims
// it only while no other says it has it (its availability online there).
//
// A value is published when it moved by more than the deadband since it
// was last published, or when the heartbeat passed since then: a site of
// slow-moving temperatures does not send every read of every input.
//
// The sensor loop never waits for the broker: while the client is not
// connected, nothing is handed to MQTT.js (so its offline queue does not
// grow), and the latest message of every topic of the boards attached now
// is kept here instead. Each (re)connect publishes them all again,
// retained: a broker that restarted without persistence has them back at
// once.
const { isTopicPrefix, defaultClientId, defaultStatusTopic, monitorTopic, disconnectOptions, DEFAULT_PREFIX } = require('./broker');
const { AMBIENT, isFailed, isAmbient, isTemperatureBoard } = require('./readings');
const { codedError } = require('./errors');

const DEFAULT_DISCOVERY_PREFIX = 'homeassistant';
const DEFAULT_DEADBAND = 0.1;
const DEFAULT_HEARTBEAT_SECONDS = 60;
const DISPLAY_PRECISION = 2;
// A move of exactly the deadband (20.1 after 20 with 0.1) is not more than
// it, though binary fractions make it a hair more.
const DEADBAND_SLACK = 1e-9;
const BIRTH_DELAY_MS = 2000;
// How long a monitor that (re)connects gives its boards to attach before it
// marks offline the boards of its former list that it does not have.
const RELEASE_DELAY_MS = 2000;

// The sensor library in a device's model, as people know it.
const LIBRARY_NAMES = { vendor: 'phidget21', simulated: 'simulated sensor library' };

// Home Assistant's platform and device class of each alarm kind.
const ALARM_CLASSES = { high: 'heat', low: 'cold', failing: 'problem', missing: 'problem' };

function createPublisher(
  api,
  client,
  {
    prefix = DEFAULT_PREFIX,
    clientId = defaultClientId(),
    statusTopic = defaultStatusTopic(prefix, clientId),
    discoveryPrefix = DEFAULT_DISCOVERY_PREFIX,
    discovery = true,
    labelOf = () => null,
    ownLabelOf = labelOf,
    alarmsOf = () => [],
    // The serials of the boards of the config, attached or not.
    configured = () => [],
    deadband = DEFAULT_DEADBAND,
    heartbeatSeconds = DEFAULT_HEARTBEAT_SECONDS,
    intervalMs = 1000,
    origin = { name: 'calorix-monitor' },
    sensorLibrary = 'simulated',
    configurationUrl = null,
    birthDelayMs = BIRTH_DELAY_MS,
    releaseDelayMs = Math.max(RELEASE_DELAY_MS, 2 * intervalMs),
    now = () => Date.now(),
  } = {},
) {
  if (!isTopicPrefix(prefix)) throw codedError(TypeError, 'TOPIC_PREFIX_INVALID', `not a topic prefix: '${prefix}'`);
  if (discovery && !isTopicPrefix(discoveryPrefix)) throw codedError(TypeError, 'DISCOVERY_PREFIX_INVALID', `not a discovery prefix: '${discoveryPrefix}'`);
  if (!isTopicPrefix(statusTopic)) throw codedError(TypeError, 'STATUS_TOPIC_INVALID', `not a status topic: '${statusTopic}'`);
  const boardsTopic = `${monitorTopic(prefix, clientId)}/boards`;
  const haStatusTopic = `${discoveryPrefix}/status`;
  const availabilityPattern = `${prefix}/+/availability`;
  const heartbeatMs = heartbeatSeconds * 1000;
  // Retained messages of other outputs: kept for good.
  const retained = new Map();
  // serial -> Map(topic -> payload): the alarms of each board, kept for
  // good, since an alarm about a missing board outlives the board. They
  // speak for the board, so they go out only while this monitor claims it.
  const boardAlarms = new Map();
  // serial -> { attached, elsewhere, details, config: [topic, payload] | null,
  //             fromConfigOnly, topics: Map(topic -> payload), sent: Map(topic -> { value, at }) },
  // for the boards attached now and those of the config. `elsewhere`: a board
  // of the config that is not here, said online by another monitor;
  // `fromConfigOnly`: its config is what the config knows, the board not seen.
  const boards = new Map();
  let claimedText = null;
  let stopped = false;
  let birthTimer = null;
  let releaseTimer = null;
  let absentTimer = null;
  // Whether the boards' retained availability has come since the connect,
  // so that an absent board's claim goes by what the broker holds.
  let absentReady = false;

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

  function boardEntry(serial, attached = true) {
    let entry = boards.get(serial);
    if (!entry) {
      entry = { attached, elsewhere: false, details: null, config: null, fromConfigOnly: false, topics: new Map(), sent: new Map() };
      boards.set(serial, entry);
      publishClaimed();
    } else if (attached && !entry.attached) {
      entry.attached = true;
      entry.elsewhere = false;
    }
    return entry;
  }

  // Entries for the boards of the config, kept while they are not here.
  function addConfigured() {
    for (const serial of configured()) boardEntry(serial, false);
  }

  // A board's state topic, sent when it changes; qos 1 for availability.
  function setBoardTopic(entry, name, payload, qos = 0) {
    if (entry.topics.get(name) === payload) return;
    entry.topics.set(name, payload);
    send(name, payload, { retain: true, qos });
  }

  // A reading: kept always, sent past the deadband or the heartbeat.
  function setValue(entry, name, value) {
    const payload = String(value);
    entry.topics.set(name, payload);
    const last = entry.sent.get(name);
    const at = now();
    const moved = !last || (deadband === 0 ? value !== last.value : Math.abs(value - last.value) > deadband + DEADBAND_SLACK);
    const due = last && heartbeatMs > 0 && at - last.at >= heartbeatMs;
    if (!moved && !due) return;
    if (!client.connected || stopped) return;
    entry.sent.set(name, { value, at });
    send(name, payload, { retain: true, qos: 0 });
  }

  function publishClaimed() {
    const text = JSON.stringify([...boards.keys()].sort((a, b) => a - b));
    if (text === claimedText) return;
    claimedText = text;
    send(boardsTopic, text, { retain: true, qos: 1 });
  }

  function discoveryConfig(details) {
    const serial = details.serialNumber;
    const boardAvailability = { topic: topic(serial, 'availability') };
    const monitorAvailability = { topic: statusTopic };
    const modelName = details.deviceName || 'Temperature board';
    const device = {
      ids: [`calorix_${serial}`],
      name: labelOf(serial) || `${modelName} ${serial}`,
      mdl: `${modelName} (${LIBRARY_NAMES[sensorLibrary] || 'sensor library unknown'})`,
      sw: String(details.deviceVersion),
      sn: String(serial),
    };
    if (configurationUrl) device.cu = configurationUrl;
    // Unavailable when no value came in for this long: a monitor that hangs
    // without losing its connection does not leave old values showing.
    const expireAfter = heartbeatSeconds > 0 ? Math.ceil(heartbeatSeconds * 2 + intervalMs / 1000) : undefined;
    const temperature = (key, name, stateTopic, ownAvailability, extra = {}) => [
      key,
      {
        p: 'sensor',
        unique_id: `calorix_${serial}_${key}`,
        name,
        state_topic: stateTopic,
        device_class: 'temperature',
        unit_of_measurement: '°C',
        state_class: 'measurement',
        suggested_display_precision: DISPLAY_PRECISION,
        ...(expireAfter ? { expire_after: expireAfter } : {}),
        availability: [monitorAvailability, boardAvailability, { topic: ownAvailability }],
        availability_mode: 'all',
        ...extra,
      },
    ];
    const components = [];
    for (let input = 0; input < details.numberOfInputs; input++) {
      const name = ownLabelOf(serial, input) || `Input ${input}`;
      components.push(temperature(`input${input}`, name, topic(serial, 'input', input, 'temperature'), topic(serial, 'input', input, 'availability')));
    }
    const ambientName = ownLabelOf(serial, AMBIENT) || 'Ambient';
    components.push(
      temperature('ambient', ambientName, topic(serial, 'ambient'), topic(serial, 'ambient', 'availability'), { entity_category: 'diagnostic' }),
    );
    components.push(...alarmComponents(serial, details.numberOfInputs, monitorAvailability, boardAvailability));
    return [
      `${discoveryPrefix}/device/calorix_${serial}/config`,
      JSON.stringify({ dev: device, o: origin, cmps: Object.fromEntries(components), qos: 0 }),
    ];
  }

  // The alarms' binary sensors of a board of the config, for its config.
  function alarmComponents(serial, numberOfInputs, monitorAvailability, boardAvailability) {
    const components = [];
    for (const { input, kind } of alarmsOf(serial, numberOfInputs)) {
      const where = input === null ? [serial] : isAmbient(input) ? [serial, 'ambient'] : [serial, 'input', input];
      const key = input === null ? `alarm_${kind}` : isAmbient(input) ? `ambient_${kind}` : `input${input}_${kind}`;
      const subject = input === null ? '' : isAmbient(input) ? `${ownLabelOf(serial, AMBIENT) || 'Ambient'} ` : `${ownLabelOf(serial, input) || `Input ${input}`} `;
      components.push([
        key,
        {
          p: 'binary_sensor',
          unique_id: `calorix_${serial}_${key}`,
          name: subject ? `${subject}${kind} alarm` : `${kind[0].toUpperCase()}${kind.slice(1)} alarm`,
          state_topic: topic(...where, 'alarm', kind),
          value_template: '{{ value_json.state }}',
          payload_on: 'raised',
          payload_off: 'cleared',
          device_class: ALARM_CLASSES[kind] || 'problem',
          // A missing board's alarm is about the board being away: it
          // stays available while the monitor runs.
          availability: input === null ? [monitorAvailability] : [monitorAvailability, boardAvailability],
          availability_mode: 'all',
        },
      ]);
    }
    return components;
  }

  // The config of a board of the config that has not attached while this
  // monitor ran: what the config knows (its label, its alarms; its inputs'
  // count is not known, so the alarms of the inputs the config names), or
  // null when that is no entity at all.
  function absentConfig(serial) {
    const device = { ids: [`calorix_${serial}`], name: labelOf(serial) || `Temperature board ${serial}`, sn: String(serial) };
    if (configurationUrl) device.cu = configurationUrl;
    const components = alarmComponents(serial, null, { topic: statusTopic }, { topic: topic(serial, 'availability') });
    if (components.length === 0) return null;
    return [
      `${discoveryPrefix}/device/calorix_${serial}/config`,
      JSON.stringify({ dev: device, o: origin, cmps: Object.fromEntries(components), qos: 0 }),
    ];
  }

  // A board of the config that is not here, claimed while no other monitor
  // has it: its config (the last one it had here, else what the config
  // knows) and its availability offline.
  function claimAbsent(serial, entry) {
    if (entry.attached || entry.elsewhere || !absentReady || !client.connected || stopped) return;
    if (discovery) {
      if (!entry.config) {
        entry.config = absentConfig(serial);
        entry.fromConfigOnly = true;
      }
      if (entry.config) send(entry.config[0], entry.config[1], { retain: true, qos: 1 });
    }
    const availability = topic(serial, 'availability');
    entry.topics.set(availability, 'offline');
    send(availability, 'offline', { retain: true, qos: 1 });
    sendAlarms(serial);
  }

  // Whether this monitor speaks for the board on its per-serial topics: it
  // has it, or it is of the config and no other monitor has it.
  function speaksFor(serial) {
    const entry = boards.get(serial);
    return !entry || entry.attached || (absentReady && !entry.elsewhere);
  }

  function sendAlarms(serial) {
    for (const [name, payload] of boardAlarms.get(serial) || []) send(name, payload, { retain: true, qos: 0 });
  }

  function claimAllAbsent() {
    absentReady = true;
    for (const [serial, entry] of boards) claimAbsent(serial, entry);
  }

  // Publishes a board's discovery config when it is new or its inputs
  // changed; a component no longer in it is removed by Home Assistant.
  function announce(entry, details) {
    // The loop hands the same details object until the board attaches anew.
    if (entry.details === details) return;
    entry.details = details;
    if (!discovery) return;
    const config = discoveryConfig(details);
    if (entry.config && entry.config[1] === config[1]) return;
    entry.config = config;
    entry.fromConfigOnly = false;
    send(config[0], config[1], { retain: true, qos: 1 });
  }

  // Everything of the boards here; the absent ones of the config follow
  // through claimAbsent, once it is known that no other monitor has them.
  function republishAll() {
    send(statusTopic, 'online', { retain: true, qos: 1 });
    addConfigured();
    claimedText = null;
    publishClaimed();
    for (const entry of boards.values()) {
      if (!entry.attached) continue;
      if (entry.config) send(entry.config[0], entry.config[1], { retain: true, qos: 1 });
      for (const [name, payload] of entry.topics) {
        send(name, payload, { retain: true, qos: name.endsWith('/availability') ? 1 : 0 });
        const value = Number(payload);
        if (!name.endsWith('/availability')) entry.sent.set(name, { value, at: now() });
      }
    }
    for (const [name, payload] of retained) send(name, payload, { retain: true, qos: 0 });
    for (const serial of boardAlarms.keys()) {
      const entry = boards.get(serial);
      if (!entry || entry.attached) sendAlarms(serial);
    }
  }

  function onConnect() {
    // The list of the previous connection (or run) comes first, as the
    // retained message of this subscription.
    client.subscribe(boardsTopic, { qos: 1 });
    republishAll();
    client.subscribe([statusTopic, availabilityPattern], { qos: 1 });
    if (discovery) client.subscribe(haStatusTopic, { qos: 0 });
    absentReady = false;
    clearTimeout(absentTimer);
    if (releaseDelayMs === 0) claimAllAbsent();
    else absentTimer = setTimeout(claimAllAbsent, releaseDelayMs);
  }

  // Boards this monitor published before and has no longer: offline, since
  // nobody else will say it while their entities point here.
  function releaseFormer(text) {
    let former;
    try {
      former = JSON.parse(text);
    } catch {
      return;
    }
    if (!Array.isArray(former)) return;
    for (const serial of former) {
      if (Number.isSafeInteger(serial) && !boards.has(serial)) send(topic(serial, 'availability'), 'offline', { retain: true, qos: 1 });
    }
  }

  function onMessage(name, payload, packet) {
    const text = payload.toString();
    if (name === boardsTopic) {
      if (!packet || !packet.retain) return;
      clearTimeout(releaseTimer);
      if (releaseDelayMs === 0) releaseFormer(text);
      else releaseTimer = setTimeout(() => releaseFormer(text), releaseDelayMs);
      return;
    }
    // A will of an older connection of this monitor (a reconnect that took
    // over its session) or another's claim: this monitor runs, so it says so.
    if (name === statusTopic) {
      if (text !== 'online') send(statusTopic, 'online', { retain: true, qos: 1 });
      return;
    }
    if (name === haStatusTopic) {
      // Home Assistant, started again, asks for the configs and the states
      // anew; a short random delay spreads the load of a site's monitors.
      if (text !== 'online' || birthTimer) return;
      birthTimer = setTimeout(() => {
        birthTimer = null;
        republishAll();
        if (absentReady) claimAllAbsent();
      }, Math.floor(Math.random() * birthDelayMs));
      return;
    }
    const match = /^(.*)\/([0-9]+)\/availability$/.exec(name);
    if (!match || match[1] !== prefix) return;
    const serial = Number(match[2]);
    const entry = boards.get(serial);
    if (!entry) return;
    // Another monitor said offline a board this one has: one that had it
    // before, or one whose config names it and that claimed it, its device
    // config with it. The config and the availability of this one, again.
    if (entry.attached) {
      if (text !== 'offline') return;
      if (entry.config) send(entry.config[0], entry.config[1], { retain: true, qos: 1 });
      send(name, 'online', { retain: true, qos: 1 });
      return;
    }
    // A board of the config that is not here: another monitor has it while
    // it says online there, and once it says offline this one claims it.
    if (text === 'online') {
      entry.elsewhere = true;
    } else if (text === 'offline' && entry.elsewhere) {
      entry.elsewhere = false;
      claimAbsent(serial, entry);
    }
  }

  addConfigured();
  client.on('connect', onConnect);
  client.on('message', onMessage);
  if (client.connected) onConnect();

  function attach(serial) {
    setBoardTopic(boardEntry(serial), topic(serial, 'availability'), 'online', 1);
  }

  // Boards attached before the publisher was mounted.
  for (const device of api.Manager.listDevices()) {
    if (isTemperatureBoard(device)) attach(device.serialNumber);
  }

  function inputReading(entry, serial, levels, reading) {
    const availability = topic(serial, ...levels, 'availability');
    if (isFailed(reading)) {
      setBoardTopic(entry, availability, 'offline', 1);
      return;
    }
    const valueTopic = levels[0] === 'ambient' ? topic(serial, 'ambient') : topic(serial, ...levels, 'temperature');
    setValue(entry, valueTopic, reading.temperature);
    setBoardTopic(entry, availability, 'online', 1);
  }

  return {
    // For outputs of their own (alarms, say): topic('304127', 'alarm') is
    // "<prefix>/304127/alarm"; publishRetained keeps the message and sends it
    // again after every reconnect, as the publisher's own.
    topic,
    statusTopic,
    publishRetained,
    setRetained,
    attached(device) {
      attach(device.serialNumber);
    },
    detached(device, event) {
      if (event && event.stillOpen) return;
      const serial = device.serialNumber;
      const entry = boards.get(serial);
      // Gone from here: no longer republished, its config left to the
      // monitor it turns up at. A board of the config stays claimed, with
      // the config it had, until another monitor has it.
      if (entry && configured().includes(serial)) {
        entry.attached = false;
        entry.details = null;
        entry.topics.clear();
        entry.sent.clear();
        entry.topics.set(topic(serial, 'availability'), 'offline');
      } else {
        boards.delete(serial);
      }
      send(topic(serial, 'availability'), 'offline', { retain: true, qos: 1 });
      publishClaimed();
    },
    readings(list) {
      for (const board of list) {
        const serial = board.serialNumber;
        const entry = boardEntry(serial);
        setBoardTopic(entry, topic(serial, 'availability'), 'online', 1);
        announce(entry, board.details);
        for (const reading of board.readings) inputReading(entry, serial, ['input', reading.input], reading);
        inputReading(entry, serial, ['ambient'], board.ambient);
      }
    },
    // The config was read again: boards it adds are claimed as at start,
    // those it drops and that are not here are let go (their device
    // removed), and every board's config is made again at its next read.
    configChanged() {
      const now = new Set(configured());
      for (const [serial, entry] of boards) {
        entry.details = null;
        if (entry.attached || now.has(serial)) continue;
        boards.delete(serial);
        if (discovery && !entry.elsewhere && entry.config) send(entry.config[0], '', { retain: true, qos: 1 });
      }
      addConfigured();
      publishClaimed();
      for (const [serial, entry] of boards) {
        if (entry.attached) continue;
        // What the config says of a board not seen yet may have changed.
        if (entry.fromConfigOnly) entry.config = null;
        claimAbsent(serial, entry);
      }
    },
    alarm(record) {
      const { serialNumber: serial, input, kind } = record;
      const levels = input === null ? [serial] : isAmbient(input) ? [serial, 'ambient'] : [serial, 'input', input];
      const name = topic(...levels, 'alarm', kind);
      const payload = JSON.stringify(record);
      if (!boardAlarms.has(serial)) boardAlarms.set(serial, new Map());
      boardAlarms.get(serial).set(name, payload);
      if (speaksFor(serial)) send(name, payload, { retain: true, qos: 0 });
    },
    // A clean stop: every board it published goes offline, then the status,
    // then the connection closes.
    stop() {
      if (stopped) return Promise.resolve();
      clearTimeout(birthTimer);
      clearTimeout(releaseTimer);
      clearTimeout(absentTimer);
      client.off('connect', onConnect);
      client.off('message', onMessage);
      const connected = client.connected;
      if (connected) {
        for (const [serial, entry] of boards) {
          if (!entry.elsewhere) client.publish(topic(serial, 'availability'), 'offline', { retain: true, qos: 1 });
        }
        client.publish(boardsTopic, '[]', { retain: true, qos: 1 });
        client.publish(statusTopic, 'offline', { retain: true, qos: 1 });
      }
      stopped = true;
      return new Promise((resolve) => client.end(!connected, connected ? disconnectOptions(client) : {}, () => resolve()));
    },
  };
}

module.exports = {
  createPublisher,
  DEFAULT_DISCOVERY_PREFIX,
  DEFAULT_DEADBAND,
  DEFAULT_HEARTBEAT_SECONDS,
};
