#!/usr/bin/env node
'use strict';
// Runs the tests of every workspace package in one run of node's test
// runner. Flags given after `npm test --` go to the runner, before the test
// files, where node reads them (after a file they would be taken as files):
//
//   npm test -- --test-name-pattern=journal
//   npm test -- --test-reporter=tap
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');

function testFiles() {
  const { workspaces } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  return workspaces.flatMap((workspace) => {
    const dir = path.join(workspace, 'test');
    return fs
      .readdirSync(path.join(root, dir))
      .filter((name) => name.endsWith('.test.js') || name.endsWith('.test.mjs'))
      .sort()
      .map((name) => path.join(dir, name));
  });
}

const result = spawnSync(process.execPath, ['--test', ...process.argv.slice(2), ...testFiles()], {
  cwd: root,
  stdio: 'inherit',
});
process.exit(result.status ?? 1);
