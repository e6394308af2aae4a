'use strict';
// The bench suite's quick mode: every measured path of the benchmark (the
// queries, their koffi and literal counterparts, the event storms, the peer
// transports, memory and handler statistics) runs a few thousand times and
// checks its results. Timings are printed by the bench but never judged here.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

test('node bench/run.js --quick returns correct results on every path', { timeout: 600000 }, () => {
  const result = spawnSync(process.execPath, [path.join(__dirname, '..', 'bench', 'run.js'), '--quick'], {
    encoding: 'utf8',
    timeout: 590000,
  });
  assert.equal(result.status, 0, `bench --quick failed:\n${result.stdout}\n${result.stderr}`);
  assert.match(result.stdout, /checks: [1-9]\d* passed, 0 failed/);
});
