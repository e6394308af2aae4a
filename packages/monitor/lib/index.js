'use strict';
// The monitor's building blocks, for a program of its own that mounts them
// beside its other work; the calorix-monitor command is a thin layer over
// them. A literal object of named properties, so that `import { createLoop }
// from 'calorix-monitor'` works from ES modules too.
const { createLoop, openLoop, readBoards } = require('./loop');
const { createState } = require('./state');
const { createMetrics, serveMetrics, parseListenAddress } = require('./metrics');
const { createPublisher } = require('./mqtt');
const { connectBroker, parseBrokerUrl, statusWill, defaultStatusTopic } = require('./broker');
const { createDashboard } = require('./dashboard');
const { loadConfig, parseConfig, labelOf } = require('./config');
const { createLogOutput } = require('./log');
const { createLogFile } = require('./log-file');
const { createAlarms, alarmsOutput, describeAlarm } = require('./alarms');
const { createAlarmCommands } = require('./alarm-command');
const { UNITS, parseUnit } = require('./units');

module.exports = {
  createLoop,
  openLoop,
  readBoards,
  createState,
  createMetrics,
  serveMetrics,
  parseListenAddress,
  createPublisher,
  connectBroker,
  parseBrokerUrl,
  statusWill,
  defaultStatusTopic,
  createDashboard,
  loadConfig,
  parseConfig,
  labelOf,
  createLogOutput,
  createLogFile,
  createAlarms,
  alarmsOutput,
  describeAlarm,
  createAlarmCommands,
  UNITS,
  parseUnit,
};
