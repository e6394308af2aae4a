'use strict';
// The shared reading loop, on a stand-in API object: what it reads, which
// events it passes on to the outputs, and how it stops.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createLoop } = require('../lib/loop');
const { createFakeApi, fakeBoard, waitFor } = require('./fake-api');

// A loop with an output that records every event it is given.
function recordedLoop(api, options) {
  const loop = createLoop(api, options);
  const seen = [];
  loop.use({
    attached: (device) => seen.push(['attached', device.serialNumber]),
    detached: (device) => seen.push(['detached', device.serialNumber]),
    boardError: (error) => seen.push(['boardError', error.serialNumber, error.code]),
    note: (message) => seen.push(['note', message]),
    readings: (boards, time) => {
      assert.ok(time instanceof Date);
      seen.push(['readings', boards]);
    },
  });
  return { loop, seen, reads: () => seen.filter(([kind]) => kind === 'readings').map(([, boards]) => boards) };
}

test('a read covers the open boards in serial order, failed reads keep their codes, unplugged boards are skipped', () => {
  const api = createFakeApi([
    fakeBoard(30, { temperatures: [25.5, { err: 108 }], ambient: { err: 106 } }),
    fakeBoard(10, { temperatures: [-3.25], ambient: 21 }),
    fakeBoard(20),
  ]);
  const { loop, reads } = recordedLoop(api);
  loop.attached(api.Manager.listDevices());
  // Still open in the loop's view, but gone from the add-on: its detach is on the way.
  api.unplug(20);
  const boards = loop.readNow();
  assert.deepEqual(reads(), [boards]);
  assert.deepEqual(
    boards.map(({ serialNumber, readings, ambient }) => [serialNumber, readings, ambient]),
    [
      [10, [{ input: 0, temperature: -3.25 }], { temperature: 21 }],
      [30, [{ input: 0, temperature: 25.5 }, { input: 1, err: 108 }], { err: 106 }],
    ],
  );
  assert.equal(boards[1].details.numberOfInputs, 2);
  assert.equal(boards[1].details.deviceName, 'Fake Sensor 30');
});

test('events: attach, detach, board error and note reach the outputs; a detached board is read no more', () => {
  const api = createFakeApi([fakeBoard(7), fakeBoard(8)]);
  const { loop, seen } = recordedLoop(api);
  const events = [];
  loop.on('event', (event) => events.push(event.type));
  loop.attached(api.Manager.listDevices());
  loop.errored([{ serialNumber: 8, code: 109, description: 'board error' }]);
  loop.detached([api.unplug(7)]);
  loop.note('unplugged 7');
  loop.readNow();
  assert.deepEqual(seen.slice(0, -1), [
    ['attached', 7],
    ['attached', 8],
    ['boardError', 8, 109],
    ['detached', 7],
    ['note', 'unplugged 7'],
  ]);
  assert.deepEqual(
    seen.at(-1)[1].map((board) => board.serialNumber),
    [8],
  );
  assert.deepEqual(events, ['attached', 'attached', 'error', 'detached', 'note']);
});

test('a board error with no output listening does not throw', () => {
  const loop = createLoop(createFakeApi());
  assert.doesNotThrow(() => loop.errored([{ serialNumber: 1, code: 109, description: 'x' }]));
});

test('a read fault other than an unplugged board reaches the caller', () => {
  const api = createFakeApi([fakeBoard(1)]);
  api.TemperatureSensor.getAmbient = () => {
    throw new TypeError('SERIAL_NUMBER_NOT_INTEGER');
  };
  const loop = createLoop(api);
  loop.attached(api.Manager.listDevices());
  assert.throws(() => loop.readNow(), /SERIAL_NUMBER_NOT_INTEGER/);
});

test('an unplugged board is told by the error\'s code, not its text', async (t) => {
  for (const [name, error, skipped] of [
    ['the add-on\'s error', Object.assign(new Error('SERIAL_NUMBER_NOT_VALID'), { code: 'SERIAL_NUMBER_NOT_VALID' }), true],
    ['that code under another text', Object.assign(new Error('no such board'), { code: 'SERIAL_NUMBER_NOT_VALID' }), true],
    ['that text without the code', new Error('SERIAL_NUMBER_NOT_VALID'), false],
  ]) {
    await t.test(name, () => {
      const api = createFakeApi([fakeBoard(1), fakeBoard(2)]);
      api.TemperatureSensor.getAmbient = (serial) => {
        if (serial === 1) throw error;
        return { temperature: 22 };
      };
      const loop = createLoop(api);
      loop.attached(api.Manager.listDevices());
      if (skipped) assert.deepEqual(loop.readNow().map((board) => board.serialNumber), [2]);
      else assert.throws(() => loop.readNow(), (thrown) => thrown === error);
    });
  }
});

test('running: reads each interval, and once right after the attaches of one wake-up', async (t) => {
  const api = createFakeApi([fakeBoard(1), fakeBoard(2)]);
  const idle = recordedLoop(api, { intervalMs: 60000 });
  idle.loop.attached(api.Manager.listDevices());
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(idle.reads().length, 0, 'a loop that is not running reads only when asked');

  const running = recordedLoop(api, { intervalMs: 60000 });
  running.loop.start();
  t.after(() => running.loop.stop());
  running.loop.attached(api.Manager.listDevices());
  await waitFor(() => running.reads().length > 0, { what: 'the read after attach' });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(running.reads().length, 1, 'two attaches of one wake-up make one read');
  assert.deepEqual(
    running.reads()[0].map((board) => board.serialNumber),
    [1, 2],
  );

  const ticking = recordedLoop(api, { intervalMs: 5 });
  ticking.loop.start();
  t.after(() => ticking.loop.stop());
  ticking.loop.attached(api.Manager.listDevices());
  await waitFor(() => ticking.reads().length >= 3, { what: 'three interval reads' });
});

test('stop: no read after it, and it waits for the outputs to close, within its timeout', async () => {
  const api = createFakeApi([fakeBoard(1)]);
  const loop = createLoop(api, { intervalMs: 5 });
  let reads = 0;
  let closed = false;
  let stopEvents = 0;
  loop.use({
    readings: () => reads++,
    stop: () => new Promise((resolve) => setTimeout(() => resolve((closed = true)), 20)),
  });
  loop.use({ stop: () => new Promise(() => {}) }); // never closes
  loop.on('stop', () => stopEvents++);
  loop.start();
  loop.attached(api.Manager.listDevices());
  await waitFor(() => reads > 0);
  const stopped = loop.stop({ timeoutMs: 500 });
  assert.equal(loop.stop(), stopped, 'a second stop is the same stop');
  await stopped;
  assert.ok(closed, 'the closing output finished before stop resolved');
  assert.equal(stopEvents, 1);
  const after = reads;
  assert.equal(loop.isRunning(), false);
  loop.start();
  assert.equal(loop.isRunning(), false, 'a stopped loop does not start again');
  await new Promise((resolve) => setTimeout(resolve, 30));
  assert.equal(reads, after);
});

test('the package entry works with ES module named imports', () => {
  const result = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'named-imports.mjs')], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), Array(9).fill('function').join());
});
