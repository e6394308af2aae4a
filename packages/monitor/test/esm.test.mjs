// The monitor's building blocks as named imports of an ES module, each the
// very value that require gives.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import * as monitor from 'calorix-monitor';
import { createLoop, openLoop, createState } from 'calorix-monitor';

const require = createRequire(import.meta.url);

test('every building block of calorix-monitor is a named import', () => {
  const cjs = require('calorix-monitor');
  assert.deepEqual({ createLoop, openLoop, createState }, {
    createLoop: cjs.createLoop,
    openLoop: cjs.openLoop,
    createState: cjs.createState,
  });
  const missing = Object.keys(cjs).filter((key) => monitor[key] !== cjs[key]);
  assert.deepEqual(missing, []);
  assert.equal(monitor.default, cjs);
});
