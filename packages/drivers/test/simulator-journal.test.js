'use strict';

// The simulator's journal of library calls: in order with handle, serial,
// args and thread, and its file complete after the process ends, however it
// ends. Read back through the probe (probe/helpers.js).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const { runScenario, scenariosOf } = require('./harness');

// Run as `node simulator-journal.test.js scenario <name> <args>`, this file
// is the child of one of its tests (harness.js), and declares no test.
const scenario = scenariosOf(module, { endDuringStorm });
if (!scenario) return;

const { sim, probe, buildDir, skip, serials, settle, openOn, clearBeforeEach } = require('./probe/helpers.js');

test.beforeEach(clearBeforeEach);

test('the journal records calls in order with handle, serial, args and thread', { skip }, (t) => {
  const [serialNumber] = serials(t, 1);
  sim.plug({ serialNumber });
  settle();
  sim.journal.clear();
  sim.journal.start();
  const sensor = openOn(serialNumber, { readInAttach: true });
  settle();
  probe.probeRead(sensor, 'temperature', 2);
  sim.unplug(serialNumber);
  settle();
  sim.journal.stop();
  probe.probeRead(sensor, 'temperature', 0);
  const entries = sim.journal.read();

  const handle = entries[0].handle;
  assert.ok(handle > 0);
  assert.deepEqual(
    entries.map(({ op, handle: id, serial, args, rc, libraryThread }) => [op, id, serial, args, rc, libraryThread]),
    [
      ['CPhidgetTemperatureSensor_create', handle, 0, ['out'], 0, false],
      ['CPhidget_set_OnAttach_Handler', handle, 0, ['handler', 'ptr'], 0, false],
      ['CPhidget_set_OnDetach_Handler', handle, 0, ['handler', 'ptr'], 0, false],
      ['CPhidget_set_OnError_Handler', handle, 0, ['handler', 'ptr'], 0, false],
      ['CPhidget_open', handle, serialNumber, [serialNumber], 0, false],
      ['CPhidgetTemperatureSensor_getTemperatureInputCount', handle, serialNumber, ['out'], 0, true],
      ['CPhidgetTemperatureSensor_getTemperature', handle, serialNumber, [2, 'out'], 0, false],
      ['CPhidget_getDeviceName', handle, serialNumber, ['out'], 0, true],
    ],
  );
  for (let i = 1; i < entries.length; i++) {
    assert.ok(entries[i].seq > entries[i - 1].seq, 'one increasing sequence');
  }
});

// The child plugs a board, opens a manager and a sensor, reads, starts a long
// storm and then ends while the storm's threads are still running: by exit,
// or by an exception nobody catches.
function endDuringStorm({ sim }, how) {
  const probe = require(path.join(process.env.CALORIX_BUILD_DIR, 'calorix_probe.node'));
  sim.plug({ serialNumber: 3001 });
  sim.settle();
  probe.probeManagerOpen();
  const sensor = probe.probeOpen(3001).id;
  sim.settle();
  probe.probeRead(sensor, 'temperature', 3);
  sim.instruments.storm({ threads: 3, boardsPerThread: 4, cycles: 1000000, serialBase: 3100, errorEvery: 3 });
  setTimeout(() => {
    if (how === 'throw') throw new Error('uncaught on purpose');
    process.exit(7);
  }, 50);
}

test('the journal file is complete and readable after the process ends', { skip }, async (t) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-journal-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const endings = [
    { how: 'exit', status: 7 },
    { how: 'throw', status: 1 },
  ];
  for (const { how, status } of endings) {
    await t.test(`after ${how}`, async () => {
      const file = path.join(directory, `${how}.jsonl`);
      const child = await runScenario(scenario.endDuringStorm, {
        args: [how],
        env: { CALORIX_SIM_JOURNAL: file, CALORIX_BUILD_DIR: buildDir },
        journal: false,
      });
      assert.equal(child.signal, null, `the child crashed: ${child.stderr}`);
      assert.equal(child.code, status, child.stderr);
      const entries = sim.journal.readFile(file);
      assert.deepEqual(
        entries.map((entry) => entry.seq),
        entries.map((_, i) => i + 1),
        'every call has its line, in sequence',
      );
      const ops = entries.slice(0, 2).map((entry) => entry.op);
      assert.deepEqual(ops, ['CPhidgetManager_create', 'CPhidgetManager_set_OnAttach_Handler']);
      const open = entries.find((entry) => entry.op === 'CPhidget_open');
      assert.deepEqual([open.serial, open.args, open.rc], [3001, [3001], 0]);
      const read = entries.find((entry) => entry.op === 'CPhidgetTemperatureSensor_getTemperature');
      assert.deepEqual([read.serial, read.args, read.rc, read.libraryThread], [3001, [3, 'out'], 0, false]);
      const fromStorm = entries.filter((entry) => entry.op === 'CPhidget_getSerialNumber' && entry.libraryThread);
      assert.ok(fromStorm.length > 0, 'calls from handlers on storm threads are journaled');
    });
  }
});
