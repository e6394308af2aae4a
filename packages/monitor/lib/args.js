'use strict';
// Command-line flags of calorix-monitor. parseArgs never throws and never
// exits: it returns the options, or the one-line message of the first bad
// flag, and the caller decides what to print.
//
// The same table serves the config file: its top-level keys are the long
// flags without their dashes ("interval", "log-max-bytes", "no-demo"), and
// their values are checked by the flag's own parser.
const { parseUnit } = require('./units');
const { DEFAULT_MAX_BYTES, DEFAULT_KEEP } = require('./log-file');
const { parseListenAddress } = require('./metrics');
const { parseBrokerUrl, isTopicPrefix, isClientId } = require('./broker');
const { parseHostList } = require('./host-check');

const USAGE = `Usage: calorix-monitor [options]

Shows the temperature boards attached to this computer, their inputs and
readings, and the attach, detach and error events of the boards.

Options:
  --json                 print one JSON object per line (NDJSON) for every
                         reading and event, each with an ISO time
  --once                 print one snapshot of every attached device and
                         reading, then exit
  --interval MS          read period in milliseconds (default 1000)
  --http [HOST:]PORT     also serve a live web page of the boards on PORT
                         (0: any free port), on 127.0.0.1 unless HOST says
                         otherwise; its address goes to stderr
  --history MINUTES      how many minutes of readings the page's charts keep
                         (default 10)
  --allowed-hosts NAMES  more host names (comma-separated) the web page and
                         the metrics answer to, as a reverse proxy in front
                         names them; others get 421 ("*": any)
  --unit C|F             temperatures of the table and the plain text in
                         Celsius (default) or Fahrenheit; NDJSON, logs and
                         feeds stay in Celsius
  --config FILE          settings, labels and alarms from a JSON file; flags
                         given on the command line override it
  --quiet                when the output is not a terminal, print the events
                         but not the table each period
  --version              print the version and exit
  -h, --help             print this help and exit

Feeds (see the README for Prometheus, Home Assistant and Telegraf):
  --metrics [HOST:]PORT  serve Prometheus metrics at http://HOST:PORT/metrics
                         (HOST defaults to 127.0.0.1)
  --mqtt URL             publish readings and board availability to the MQTT
                         broker at mqtt://[USER@]HOST[:PORT], mqtts://...,
                         ws://HOST[:PORT]/PATH or wss://..., in MQTT 5; add
                         ?protocolVersion=4 for a broker of MQTT 3.1.1
                         only. The password comes
                         from --mqtt-password-file, else systemd's
                         credential mqtt-password, else CALORIX_MQTT_PASSWORD
                         (a password in the URL works too, but other users
                         of the computer can read it)
  --mqtt-password-file FILE
                         read the broker's password from FILE
  --mqtt-topic-prefix P  first topic level of the monitor's messages
                         (default calorix)
  --mqtt-discovery-prefix P
                         Home Assistant's discovery prefix (default
                         homeassistant)
  --no-mqtt-discovery    publish no Home Assistant discovery configs
  --mqtt-client-id ID    the monitor's MQTT client id, unique per broker
                         (default calorix-<host name>); its status topic is
                         <prefix>/monitor/<ID>/status
  --mqtt-status-topic T  the status and last-will topic instead
  --mqtt-keepalive SECONDS  MQTT keepalive: the broker notices a hung
                         monitor after about 1.5 times it (default 15)
  --mqtt-will-delay SECONDS  MQTT 5: the broker says the monitor offline
                         this long after it lost its connection, unless the
                         monitor is back by then (default 20; 0 = at once)
  --mqtt-deadband CELSIUS  publish a value when it moved by more than this
                         since it was last published (default 0.1; 0 = on
                         every change)
  --mqtt-heartbeat SECONDS  and when this long passed since then (default
                         60; 0 = only on change)
  --mqtt-ca FILE         trust the broker certificates signed by the CA in
                         FILE (PEM) for mqtts:// and wss://
  --mqtt-cert FILE, --mqtt-key FILE
                         a client certificate and its key (PEM)

Log file:
  --log FILE             append every reading and alarm to FILE: CSV when it
                         ends in .csv, NDJSON (the records of --json) otherwise
  --log-max-bytes N      start a new file before FILE passes N bytes
                         (default 10485760; 0 = never)
  --log-keep K           keep K old files, FILE.1 (newest) to FILE.K
                         (default 5; 0 = keep none)

Alarms (the thresholds and the boards to watch are set in the config file):
  --on-alarm PROGRAM     run PROGRAM on each alarm raised or cleared, with the
                         alarm's fields as arguments and environment variables
                         (never through a shell)
  --alarm-timeout SECONDS  end an alarm program still running after SECONDS
                         (default 30)
  --max-alarm-programs N at most N alarm programs running at once; the
                         others wait their turn (default 8)

Simulated boards (only when the add-on runs on the simulated sensor library):
  --no-demo              plug no demo boards (CALORIX_MONITOR_NO_DEMO=1 does
                         the same; =0 keeps them)
  --demo-churn SECONDS   every SECONDS, disturb one demo board: in turn unplug
                         and replug it, raise a board error on it, or make a
                         few of its reads fail (default 15, 0 = never)

In the live table, q or Ctrl-C quits.
`;

const DEFAULTS = Object.freeze({
  json: false,
  once: false,
  intervalMs: 1000,
  unit: parseUnit('C'),
  config: null,
  log: null,
  logMaxBytes: DEFAULT_MAX_BYTES,
  logKeep: DEFAULT_KEEP,
  onAlarm: null,
  alarmTimeoutSeconds: 30,
  maxAlarmPrograms: 8,
  quiet: false,
  version: false,
  mqttPasswordFile: null,
  demo: true,
  demoChurnSeconds: 15,
  http: null,
  historyMinutes: 10,
  allowedHosts: [],
  help: false,
  metrics: null,
  mqtt: null,
  mqttTopicPrefix: 'calorix',
  mqttDiscoveryPrefix: 'homeassistant',
  mqttDiscovery: true,
  mqttClientId: null,
  mqttStatusTopic: null,
  mqttKeepaliveSeconds: 15,
  mqttWillDelaySeconds: 20,
  mqttDeadband: 0.1,
  mqttHeartbeatSeconds: 60,
  mqttCa: null,
  mqttCert: null,
  mqttKey: null,
});

// The largest delay a Node timer keeps as given.
const MAX_TIMER_MS = 2147483647;

function parsePositiveInteger(text) {
  if (!/^[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return value >= 1 && value <= MAX_TIMER_MS ? value : null;
}

function parseCount(text) {
  if (!/^[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : null;
}

function parseSeconds(text) {
  if (!/^[0-9]+(\.[0-9]+)?$/.test(text)) return null;
  const value = Number(text);
  return value * 1000 <= MAX_TIMER_MS ? value : null;
}

function parsePositiveSeconds(text) {
  const value = parseSeconds(text);
  return value > 0 ? value : null;
}

function parsePath(text) {
  return text.length > 0 && !text.includes('\0') ? text : null;
}

// A program to run, as the argument vector it starts with.
function parseProgram(text) {
  return parsePath(text) === null ? null : [text];
}

// The part of a bad broker URL worth naming: its scheme, when it has one.
function explainBrokerUrl(text) {
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(text);
  return scheme && !['mqtt', 'mqtts', 'ws', 'wss'].includes(scheme[1].toLowerCase()) ? ` (unknown scheme '${scheme[1]}')` : '';
}

function parseTopicPrefix(text) {
  return isTopicPrefix(text) ? text : null;
}

function parseClientId(text) {
  return isClientId(text) ? text : null;
}

function parseKeepalive(text) {
  if (!/^[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return value >= 1 && value <= 65535 ? value : null;
}

function parseWillDelay(text) {
  if (!/^[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return value <= 86400 ? value : null;
}

function parseCelsiusDifference(text) {
  if (!/^[0-9]+(\.[0-9]+)?$/.test(text)) return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

// The longest history the page keeps: a day.
const MAX_HISTORY_MINUTES = 1440;

function parseMinutes(text) {
  if (!/^[0-9]+(\.[0-9]+)?$/.test(text)) return null;
  const value = Number(text);
  return value > 0 && value <= MAX_HISTORY_MINUTES ? value : null;
}

// The page may take any free port (0), as a test or a launcher wants.
function parseHttpAddress(text) {
  return parseListenAddress(text, { lowestPort: 0 });
}

// Flags that take a value: the parser for it and what a good value looks like.
// `inConfig: false` keeps a flag out of the config file.
const VALUE_FLAGS = {
  '--interval': { key: 'intervalMs', parse: parsePositiveInteger, expected: 'a positive whole number of milliseconds' },
  '--unit': { key: 'unit', parse: parseUnit, expected: 'C or F' },
  '--config': { key: 'config', parse: parsePath, expected: 'the path of a JSON file', inConfig: false },
  '--log': { key: 'log', parse: parsePath, expected: 'the path of a file' },
  '--log-max-bytes': { key: 'logMaxBytes', parse: parseCount, expected: 'a whole number of bytes, 0 or more' },
  '--log-keep': { key: 'logKeep', parse: parseCount, expected: 'a whole number of files, 0 or more' },
  '--on-alarm': { key: 'onAlarm', parse: parseProgram, expected: 'the path of a program' },
  '--alarm-timeout': { key: 'alarmTimeoutSeconds', parse: parsePositiveSeconds, expected: 'a number of seconds above 0' },
  '--max-alarm-programs': { key: 'maxAlarmPrograms', parse: parsePositiveInteger, expected: 'a positive whole number of programs' },
  '--mqtt-password-file': { key: 'mqttPasswordFile', parse: parsePath, expected: 'the path of a file' },
  '--demo-churn': { key: 'demoChurnSeconds', parse: parseSeconds, expected: 'a number of seconds, 0 or more' },
  '--metrics': { key: 'metrics', parse: parseListenAddress, expected: 'a port from 1 to 65535, or HOST:PORT' },
  '--mqtt': {
    key: 'mqtt',
    parse: parseBrokerUrl,
    expected: 'a URL like mqtt://HOST:PORT, mqtts://, ws:// or wss://HOST:PORT/PATH, with ?protocolVersion=4 for MQTT 3.1.1',
    explain: explainBrokerUrl,
    secret: true,
  },
  '--mqtt-topic-prefix': { key: 'mqttTopicPrefix', parse: parseTopicPrefix, expected: 'topic levels without +, # or empty levels' },
  '--mqtt-discovery-prefix': { key: 'mqttDiscoveryPrefix', parse: parseTopicPrefix, expected: 'topic levels without +, # or empty levels' },
  '--mqtt-client-id': { key: 'mqttClientId', parse: parseClientId, expected: '1 to 64 letters, digits, ".", "_" or "-"' },
  '--mqtt-status-topic': { key: 'mqttStatusTopic', parse: parseTopicPrefix, expected: 'topic levels without +, # or empty levels' },
  '--mqtt-keepalive': { key: 'mqttKeepaliveSeconds', parse: parseKeepalive, expected: 'a whole number of seconds from 1 to 65535' },
  '--mqtt-will-delay': { key: 'mqttWillDelaySeconds', parse: parseWillDelay, expected: 'a whole number of seconds from 0 to 86400' },
  '--mqtt-deadband': { key: 'mqttDeadband', parse: parseCelsiusDifference, expected: 'a temperature difference in °C, 0 or more' },
  '--mqtt-heartbeat': { key: 'mqttHeartbeatSeconds', parse: parseSeconds, expected: 'a number of seconds, 0 or more' },
  '--mqtt-ca': { key: 'mqttCa', parse: parsePath, expected: 'the path of a PEM file' },
  '--mqtt-cert': { key: 'mqttCert', parse: parsePath, expected: 'the path of a PEM file' },
  '--mqtt-key': { key: 'mqttKey', parse: parsePath, expected: 'the path of a PEM file' },
  '--http': { key: 'http', parse: parseHttpAddress, expected: 'a port (0 to 65535), HOST:PORT or [IPV6]:PORT' },
  '--allowed-hosts': { key: 'allowedHosts', parse: parseHostList, expected: 'host names separated by commas' },
  '--history': {
    key: 'historyMinutes',
    parse: parseMinutes,
    expected: `a number of minutes above 0, at most ${MAX_HISTORY_MINUTES}`,
  },
};

const SWITCHES = {
  '--json': ['json', true],
  '--once': ['once', true],
  '--no-demo': ['demo', false],
  '--no-mqtt-discovery': ['mqttDiscovery', false],
  '--quiet': ['quiet', true],
  '--version': ['version', true, { inConfig: false }],
  '--help': ['help', true, { inConfig: false }],
  '-h': ['help', true, { inConfig: false }],
};

// The message of options that cannot go together, or null.
function conflictingOptions(options) {
  if (options.once && (options.metrics || options.mqtt)) {
    return `option '--once' cannot be combined with '${options.metrics ? '--metrics' : '--mqtt'}': feeds run until stopped`;
  }
  if (options.http && options.once) return "option '--http' serves a live page: it does not go with '--once'";
  if (Boolean(options.mqttCert) !== Boolean(options.mqttKey)) {
    return `option '${options.mqttCert ? '--mqtt-cert' : '--mqtt-key'}' needs '${options.mqttCert ? '--mqtt-key' : '--mqtt-cert'}' too: a client certificate goes with its key`;
  }
  const tlsFile = ['mqttCa', 'mqttCert', 'mqttKey'].find((key) => options[key]);
  if (tlsFile && options.mqtt && !['mqtts', 'wss'].includes(options.mqtt.protocol)) {
    const flag = { mqttCa: '--mqtt-ca', mqttCert: '--mqtt-cert', mqttKey: '--mqtt-key' }[tlsFile];
    return `option '${flag}' is for a TLS broker: the --mqtt URL must be mqtts:// or wss://`;
  }
  if (options.http && options.metrics && isSamePort(options.http, options.metrics)) {
    return `options '--http' and '--metrics' both ask for port ${options.metrics.port}: give each its own`;
  }
  return null;
}

// Whether two listening addresses would take the same port: the same host,
// or either one every interface.
function isSamePort(a, b) {
  if (a.port !== b.port || a.port === 0) return false;
  const bare = (host) => host.toLowerCase().replace(/^\[(.*)\]$/, '$1');
  const any = (host) => ['0.0.0.0', '::', '0:0:0:0:0:0:0:0'].includes(bare(host));
  return bare(a.host) === bare(b.host) || any(a.host) || any(b.host);
}

// Returns { options, given } or { error }; `given` holds the option keys set
// on the command line. Accepts "--flag value" and "--flag=value"; a later
// flag overrides an earlier one.
function parseArgs(argv) {
  const options = { ...DEFAULTS };
  const given = new Set();
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const equals = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const name = equals === -1 ? arg : arg.slice(0, equals);
    if (Object.hasOwn(SWITCHES, name)) {
      if (equals !== -1) return { error: `option '${name}' takes no value` };
      const [key, value] = SWITCHES[name];
      options[key] = value;
      given.add(key);
      continue;
    }
    if (Object.hasOwn(VALUE_FLAGS, name)) {
      let text;
      if (equals !== -1) {
        text = arg.slice(equals + 1);
      } else if (i + 1 < argv.length) {
        text = argv[++i];
      } else {
        return { error: `option '${name}' needs a value: ${VALUE_FLAGS[name].expected}` };
      }
      const flag = VALUE_FLAGS[name];
      const value = flag.parse(text);
      // A URL may hold a password: the message never repeats it.
      const shown = flag.secret ? '' : `, not '${text}'`;
      const why = value === null && flag.explain ? flag.explain(text) : '';
      if (value === null) return { error: `option '${name}' must be ${flag.expected}${shown}${why}` };
      options[flag.key] = value;
      given.add(flag.key);
      continue;
    }
    if (arg.startsWith('-') && arg !== '-') return { error: `unknown option '${name}'` };
    return { error: `unexpected argument '${arg}'` };
  }
  const conflict = conflictingOptions(options);
  if (conflict) return { error: conflict };
  return { options, given };
}

module.exports = { parseArgs, conflictingOptions, USAGE, DEFAULTS, VALUE_FLAGS, SWITCHES };
