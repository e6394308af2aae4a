'use strict';
// The web page's history of reads: bounded by the window and by its rings,
// gaps for failed reads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createHistory } = require('../lib/history');

test('history: bounded by the window and by its rings, gaps for failed reads', async (t) => {
  const board = (serialNumber, temperatures, ambient = { temperature: 20 }) => ({
    serialNumber,
    details: { numberOfInputs: temperatures.length },
    readings: temperatures.map((value, input) => (typeof value === 'number' ? { input, temperature: value } : { input, err: 106 })),
    ambient,
  });
  const at = (seconds) => new Date(seconds * 1000);

  await t.test('reads older than the window leave it', () => {
    const history = createHistory({ windowMs: 10000, intervalMs: 1000 });
    for (let s = 0; s <= 30; s++) history.record([board(1, [s])], at(s));
    const series = history.series(1);
    assert.deepEqual(series.times, [20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30]);
    assert.deepEqual(series.inputs[0], series.times);
  });

  await t.test('reads faster than the interval: the newest as they are, the older ones of the window as lows and highs', () => {
    const history = createHistory({ windowMs: 10000, intervalMs: 1000 });
    assert.equal(history.capacity, 11);
    for (let i = 0; i < 1000; i++) history.record([board(1, [i % 2 === 0 ? i : -i])], new Date(i));
    const series = history.series(1);
    assert.deepEqual(series.inputs[0].slice(-11), Array.from({ length: 11 }, (_, i) => (i % 2 === 1 ? 989 + i : -(989 + i))));
    assert.ok(series.times.length <= history.maxRows);
    assert.equal(series.downsampled, series.times.length - 11);
    // Every read older than the ring is in a bucket's low or high: the extremes of the window are all there.
    const older = series.inputs[0].slice(0, series.downsampled);
    assert.equal(Math.min(...older), -987);
    assert.equal(Math.max(...older), 988);
    assert.deepEqual(series.times, [...series.times].sort((a, b) => a - b), 'oldest first');
  });

  await t.test('a day at a millisecond interval is held to the largest ring', () => {
    const history = createHistory({ windowMs: 86400000, intervalMs: 1, maxSamples: 500 });
    assert.equal(history.capacity, 500);
  });

  await t.test('failed reads are gaps, the ambient has its own column', () => {
    const history = createHistory({ windowMs: 60000, intervalMs: 1000 });
    history.record([board(7, [21.5, 'fail'], { err: 106 })], at(1));
    history.record([board(7, [21.75, 30], { temperature: 19 })], at(2));
    assert.deepEqual(history.series(7), {
      deviceName: null,
      times: [1, 2],
      inputs: [
        [21.5, 21.75],
        [null, 30],
      ],
      ambient: [null, 19],
    });
  });

  await t.test('a board back with another number of inputs starts afresh', () => {
    const history = createHistory({ windowMs: 60000, intervalMs: 1000 });
    history.record([board(7, [1, 2, 3, 4])], at(1));
    history.record([board(7, [5])], at(2));
    assert.deepEqual(history.series(7), { deviceName: null, times: [2], inputs: [[5]], ambient: [20] });
  });

  await t.test('a board not read for the whole window is forgotten, the others stay', () => {
    const history = createHistory({ windowMs: 5000, intervalMs: 1000 });
    history.record([board(1, [1]), board(2, [2])], at(0));
    for (let s = 1; s <= 6; s++) history.record([board(2, [2])], at(s));
    assert.deepEqual(history.serials(), [2]);
    assert.equal(history.series(1), null);
  });
});
