'use strict';
// Alarms on boards of the simulated sensor library: temperatures set, boards
// unplugged and reads failed through the simulator, read through the add-on,
// decided by the alarm engine on a clock of the case's own.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const scenario = path.join(__dirname, 'scenarios', 'alarms-sim.js');

const oneInput = (serialNumber, temperature = 20) => ({ serialNumber, inputs: [{ temperature }], ambient: { temperature: 22 } });
const watch = (serial, board) => ({ boards: { [serial]: board } });
const temperatures = (values) => values.map((value, i) => ({ at: i + 1, set: [0, value] }));

// [name, config, board, steps, expected [at, state, kind, input, value or error code]]
const CASES = [
  [
    'high: a value hovering at the threshold raises once, clears below it by the hysteresis',
    watch(501, { inputs: { 0: { high: 30, hysteresis: 0.5 } } }),
    oneInput(501),
    temperatures([30.1, 29.8, 30.2, 29.9, 30.3, 29.6, 29.5, 30, 30.01]),
    [
      [1, 'raised', 'high', 0, 30.1],
      [7, 'cleared', 'high', 0, 29.5],
      [9, 'raised', 'high', 0, 30.01],
    ],
  ],
  [
    'low: raised below, cleared only above low + hysteresis',
    watch(502, { inputs: { 0: { low: 5, hysteresis: 1 } } }),
    oneInput(502),
    temperatures([5, 4.9, 5.5, 4.2, 5.9, 6]),
    [
      [2, 'raised', 'low', 0, 4.9],
      [6, 'cleared', 'low', 0, 6],
    ],
  ],
  [
    'high and low on one input, with no hysteresis: each crossing counts, a value at a threshold is not past it',
    watch(503, { inputs: { 0: { high: 10, low: 0, hysteresis: 0 } } }),
    oneInput(503, 5),
    temperatures([11, -1, 10, 0, -0.01]),
    [
      [1, 'raised', 'high', 0, 11],
      [2, 'cleared', 'high', 0, -1],
      [2, 'raised', 'low', 0, -1],
      [3, 'cleared', 'low', 0, 10],
      [5, 'raised', 'low', 0, -0.01],
    ],
  ],
  [
    'the ambient sensor has thresholds of its own; other inputs have none',
    watch(504, { inputs: { ambient: { high: 40 } } }),
    { serialNumber: 504, inputs: [{ temperature: 90 }], ambient: { temperature: 22 } },
    [
      { at: 1, read: true },
      { at: 2, ambient: 41 },
    ],
    [[2, 'raised', 'high', 'ambient', 41]],
  ],
  [
    'board missing: raised once unplugged for longer than missing-after, cleared when it is back',
    watch(505, { 'missing-after': 30 }),
    oneInput(505),
    [
      { at: 1, read: true },
      { at: 10, unplug: true },
      { at: 40, read: true },
      { at: 41, read: true },
      { at: 60, read: true },
      { at: 61, plug: true },
    ],
    [
      [41, 'raised', 'missing', null, null],
      [61, 'cleared', 'missing', null, null],
    ],
  ],
  [
    'a configured board that never attaches is missing from the start; an attached one is not',
    { boards: { 508: { 'missing-after': 10 }, 509: { 'missing-after': 10 } } },
    oneInput(509),
    [
      { at: 0, read: true },
      { at: 10, read: true },
      { at: 11, read: true },
      { at: 30, read: true },
    ],
    [[11, 'raised', 'missing', null, null]],
  ],
  [
    'sensor failing: reads failing for longer than failing-after raise it, a good read clears it; failed reads leave high as it is',
    watch(506, { inputs: { 0: { 'failing-after': 5, high: 30 } } }),
    oneInput(506, 35),
    [
      { at: 1, read: true },
      { at: 2, fail: 0, times: 4 },
      { at: 4, read: true },
      { at: 7, read: true },
      { at: 8, read: true },
      { at: 9, read: true },
      { at: 10, set: [0, 25] },
    ],
    [
      [1, 'raised', 'high', 0, 35],
      [8, 'raised', 'failing', 0, 'UNKNOWN_VALUE'],
      [9, 'cleared', 'failing', 0, 35],
      [10, 'cleared', 'high', 0, 25],
    ],
  ],
  [
    'the ambient sensor failing has a failing alarm of its own',
    watch(510, { 'failing-after': 2 }),
    oneInput(510),
    [
      { at: 1, fail: 'ambient', times: 3 },
      { at: 2, read: true },
      { at: 4, read: true },
      { at: 5, read: true },
    ],
    [
      [4, 'raised', 'failing', 'ambient', 'UNKNOWN_VALUE'],
      [5, 'cleared', 'failing', 'ambient', 22],
    ],
  ],
  [
    'failures shorter than failing-after, or with failing-after 0, raise nothing',
    { boards: { 507: { 'failing-after': 5, inputs: { 1: { 'failing-after': 0 } } } } },
    { serialNumber: 507, inputs: [{ temperature: 20 }, { temperature: 21 }] },
    [
      { at: 1, fail: 0, times: 2 },
      { at: 5, read: true },
      { at: 7, read: true },
      { at: 8, fail: 1, times: 100 },
      { at: 100, read: true },
    ],
    [],
  ],
];

test('alarms: raise and clear, as a table of cases driven through the simulator', async (t) => {
  const cases = CASES.map(([name, config, board, steps]) => ({
    name,
    config,
    board,
    steps: steps.map((step) => (step.ambient !== undefined ? { at: step.at, ambient: step.ambient } : step)),
  }));
  const result = spawnSync(process.execPath, [scenario], { input: JSON.stringify(cases), encoding: 'utf8', timeout: 120000 });
  assert.equal(result.status, 0, result.stderr);
  const outcomes = result.stdout.trim().split('\n').map((line) => JSON.parse(line));
  const codes = JSON.parse(result.stdout.trim().split('\n').at(-1)).codes;
  assert.equal(outcomes.length - 1, CASES.length);
  for (const [i, [name, , , , expected]] of CASES.entries()) {
    await t.test(name, () => {
      assert.equal(outcomes[i].name, name);
      const named = expected.map((row) => (typeof row[4] === 'string' ? [...row.slice(0, 4), codes[row[4]]] : row));
      assert.deepEqual(outcomes[i].alarms, named, name);
    });
  }
});
