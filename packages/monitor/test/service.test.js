'use strict';
// The files for running the monitor as a service stay in step with the
// monitor: the unit's command line and the example config are accepted.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('../lib/args');
const { loadConfig } = require('../lib/config');

const serviceDir = path.join(__dirname, '..', 'service');

test('the systemd unit starts the monitor with flags it accepts, under its own user', () => {
  const unit = fs.readFileSync(path.join(serviceDir, 'calorix-monitor.service'), 'utf8');
  const setting = (name) => (new RegExp(`^${name}=(.*)$`, 'm').exec(unit) || [])[1];
  const [program, ...args] = setting('ExecStart').split(' ');
  assert.match(program, /^\/.*\/calorix-monitor$/);
  const parsed = parseArgs(args);
  assert.equal(parsed.error, undefined);
  assert.equal(parsed.options.config, '/etc/calorix/monitor.json');
  assert.ok(setting('User') && setting('User') !== 'root', 'a user of its own');
});

test('the example config is a valid config whose log goes to the unit\'s log folder', () => {
  const { config, error } = loadConfig(path.join(serviceDir, 'monitor.json'));
  assert.equal(error, undefined);
  assert.equal(path.dirname(config.settings.log), '/var/log/calorix');
  assert.ok(config.boards.size > 0);
});
