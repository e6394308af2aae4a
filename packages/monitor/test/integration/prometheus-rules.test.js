'use strict';
// The alerting rules shipped in prometheus/: promtool of the Debian
// package accepts them, and their unit tests (alerts.test.yml) pass.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { debian } = require('./servers');

const dir = path.join(__dirname, '..', '..', 'prometheus');

test('promtool checks the shipped rules and runs their unit tests', () => {
  const promtool = path.join(debian(), 'usr', 'bin', 'promtool');
  for (const args of [
    ['check', 'rules', 'alerts.yml'],
    ['test', 'rules', 'alerts.test.yml'],
  ]) {
    const result = spawnSync(promtool, args, { cwd: dir, encoding: 'utf8' });
    assert.equal(result.status, 0, `promtool ${args.join(' ')}:\n${result.stdout}${result.stderr}`);
    assert.match(result.stdout, /SUCCESS/);
  }
});
