'use strict';
// What the command runs with, resolved before anything starts: the options
// merged with the config file, the broker's password and TLS files, the
// alarm programs checked, and the config read again on SIGHUP.
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs, conflictingOptions, USAGE, VALUE_FLAGS, SWITCHES } = require('./args');
const { loadConfig, alarmPrograms } = require('./config');
const { programProblem } = require('./alarm-command');
const { MONITOR_VERSION, addonSensorLibrary } = require('./about');

// Options that start something that runs until stopped.
const FEED_OPTIONS = ['metrics', 'mqtt', 'http'];

// A yes-or-no environment variable: true, false, undefined when unset or
// empty, or null when it holds anything else.
function envSwitch(value) {
  if (value === undefined || value === '') return undefined;
  const text = value.trim().toLowerCase();
  if (['1', 'true', 'yes', 'on'].includes(text)) return true;
  if (['0', 'false', 'no', 'off'].includes(text)) return false;
  return null;
}

// The credential systemd's LoadCredential= hands the service, by this name.
const PASSWORD_CREDENTIAL = 'mqtt-password';

// A password file's text: its one line, without the line break.
function readPasswordFile(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    return { error: `cannot read the MQTT password file ${file} (${error.code || error.message})` };
  }
  const password = text.replace(/\r?\n$/, '');
  if (password === '' || /[\r\n]/.test(password)) {
    return { error: `the MQTT password file ${file} must hold the password on one line` };
  }
  return { password };
}

// The broker target with its password: from the URL, else from
// --mqtt-password-file, else from systemd's credential, else from
// CALORIX_MQTT_PASSWORD. A password in a URL on the command line shows in
// the process list, which the monitor says once; one in the config file
// is as private as the file.
function brokerWithPassword(target, io, { fromCommandLine = true, passwordFile = null } = {}) {
  if (target.password !== undefined) {
    if (!fromCommandLine) return target;
    io.stderr.write('calorix-monitor: the MQTT password in --mqtt can be read by other users of this computer; --mqtt-password-file keeps it out of sight\n');
    return target;
  }
  const credential = io.env.CREDENTIALS_DIRECTORY ? path.join(io.env.CREDENTIALS_DIRECTORY, PASSWORD_CREDENTIAL) : null;
  let source = null;
  let password;
  if (passwordFile) {
    source = '--mqtt-password-file';
    const read = readPasswordFile(passwordFile);
    if (read.error) return read;
    password = read.password;
  } else if (credential && isNonEmptyFile(credential)) {
    // The unit always loads the credential: an empty one means no password.
    source = `the credential ${PASSWORD_CREDENTIAL}`;
    const read = readPasswordFile(credential);
    if (read.error) return read;
    password = read.password;
  } else if (io.env.CALORIX_MQTT_PASSWORD !== undefined && io.env.CALORIX_MQTT_PASSWORD !== '') {
    source = 'CALORIX_MQTT_PASSWORD';
    password = io.env.CALORIX_MQTT_PASSWORD;
  }
  if (source === null) return target;
  if (target.username === undefined) {
    return { error: `${source} is set but the --mqtt URL names no user (mqtt://USER@HOST)` };
  }
  return { ...target, password };
}

function isNonEmptyFile(file) {
  try {
    return fs.statSync(file).size > 0;
  } catch {
    return false;
  }
}

// The first alarm program that cannot be started, as a one-line message
// naming where it is set, or null.
function alarmProgramFailure(config, options, fromCommandLine, env) {
  const programs = alarmPrograms(config);
  if (options.onAlarm) {
    const where = fromCommandLine || !config ? "option '--on-alarm'" : `${config.file}: on-alarm`;
    programs.unshift({ where, argv: options.onAlarm });
  }
  for (const { where, argv } of programs) {
    const problem = programProblem(argv[0], env);
    if (problem) return `${where}: cannot run ${argv[0]}: ${problem}`;
  }
  return null;
}

// The CA, client certificate and key files of a TLS broker, read at start:
// { ca, cert, key } (those given), or { error } naming the flag.
function readTlsFiles(options) {
  const files = { ca: ['mqttCa', '--mqtt-ca'], cert: ['mqttCert', '--mqtt-cert'], key: ['mqttKey', '--mqtt-key'] };
  const tls = {};
  for (const [name, [key, flag]] of Object.entries(files)) {
    if (!options[key]) continue;
    try {
      tls[name] = fs.readFileSync(options[key]);
    } catch (error) {
      return { error: `option '${flag}': cannot read ${options[key]} (${error.code || error.message})` };
    }
  }
  return tls;
}

// Keys of the config file that can change while the monitor runs; the
// others take a restart.
const RELOADED_SETTINGS = new Set(['onAlarm']);

// The config file read again, checked as at start: { config, restart } with
// the names of the changed settings that take a restart, or { error }.
function reloadedConfig(running, { started, options, given, env }) {
  const loaded = loadConfig(running.file);
  if (loaded.error) return loaded;
  const next = loaded.config;
  const onAlarm = given.has('onAlarm') ? options.onAlarm : next.settings.onAlarm ?? null;
  const failure = alarmProgramFailure(next, { onAlarm }, given.has('onAlarm'), env);
  if (failure) return { error: failure };
  const restart = [];
  const keys = new Set([...Object.keys(started), ...Object.keys(next.settings)]);
  for (const key of keys) {
    if (given.has(key) || RELOADED_SETTINGS.has(key)) continue;
    if (JSON.stringify(started[key]) !== JSON.stringify(next.settings[key])) restart.push(optionName(key));
  }
  if (!given.has('onAlarm')) options.onAlarm = onAlarm;
  return { config: next, restart };
}

// The file's name of an option key: intervalMs -> interval.
function optionName(key) {
  for (const [flag, spec] of Object.entries(VALUE_FLAGS)) if (spec.key === key) return flag.slice(2);
  for (const [flag, [name]] of Object.entries(SWITCHES)) if (name === key && flag.startsWith('--')) return flag.slice(2);
  return key;
}

// The options of the command line merged with the config file's, checked:
// { options, given, config, noDemoEnv }, or { exitCode } once what there
// is to say (the usage, the version, what is wrong) is said.
function resolveSettings(argv, io) {
  const done = (exitCode) => ({ exitCode });
  const parsed = parseArgs(argv);
  if (parsed.error) {
    io.stderr.write(`calorix-monitor: ${parsed.error}\n\n${USAGE}`);
    return done(2);
  }
  const options = parsed.options;
  const given = parsed.given;
  if (options.help) {
    io.stdout.write(USAGE);
    return done(0);
  }
  if (options.version) {
    io.stdout.write(`calorix-monitor ${MONITOR_VERSION} (sensor library: ${addonSensorLibrary()})\n`);
    return done(0);
  }
  const noDemoEnv = envSwitch(io.env.CALORIX_MONITOR_NO_DEMO);
  if (noDemoEnv === null) {
    io.stderr.write(`calorix-monitor: CALORIX_MONITOR_NO_DEMO must be 1 (no demo boards) or 0, not '${io.env.CALORIX_MONITOR_NO_DEMO}'\n`);
    return done(2);
  }
  let config = null;
  if (options.config) {
    const loaded = loadConfig(options.config);
    if (loaded.error) {
      io.stderr.write(`calorix-monitor: ${loaded.error}\n`);
      return done(2);
    }
    config = loaded.config;
    // Flags given on the command line win over the file; --once there
    // means one snapshot, without the feeds the file starts.
    const snapshotOnly = given.has('once') && options.once;
    for (const [key, value] of Object.entries(config.settings)) {
      if (given.has(key) || (snapshotOnly && FEED_OPTIONS.includes(key))) continue;
      options[key] = value;
    }
    const conflict = conflictingOptions(options);
    if (conflict) {
      io.stderr.write(`calorix-monitor: ${conflict} (with ${options.config})\n`);
      return done(2);
    }
  }
  const programFailure = alarmProgramFailure(config, options, given.has('onAlarm'), io.env);
  if (programFailure) {
    io.stderr.write(`calorix-monitor: ${programFailure}\n`);
    return done(2);
  }
  return { options, given, config, noDemoEnv };
}

// The broker with its password and TLS files: { broker, brokerTls } (both
// null without --mqtt), or { exitCode } once what is wrong is said.
function resolveBroker(options, given, io) {
  if (!options.mqtt) return { broker: null, brokerTls: null };
  const broker = brokerWithPassword(options.mqtt, io, { fromCommandLine: given.has('mqtt'), passwordFile: options.mqttPasswordFile });
  if (broker.error) {
    io.stderr.write(`calorix-monitor: ${broker.error}\n\n${USAGE}`);
    return { exitCode: 2 };
  }
  const brokerTls = readTlsFiles(options);
  if (brokerTls.error) {
    io.stderr.write(`calorix-monitor: ${brokerTls.error}\n`);
    return { exitCode: 2 };
  }
  return { broker, brokerTls };
}

module.exports = { reloadedConfig, resolveSettings, resolveBroker };
