// The package from ES modules: the default import is the exported function,
// the simulator's members and failureNames are named imports, and each is
// the very value that require gives.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import calorix, { failureNames, sensorLibrary, temperatureDeviceIds } from 'calorix';
import sim, { available, plug, unplug, update, fail, settle, journal, boards, errorCodes, defaultBoard } from 'calorix/simulator';
import * as simulatorNamespace from 'calorix/simulator';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);

test('the default import is the exported function, the same as require gives', () => {
  assert.equal(typeof calorix, 'function');
  assert.equal(calorix, require('calorix'));
  assert.equal(failureNames, require('calorix').failureNames);
  assert.equal(sensorLibrary, require('calorix').sensorLibrary);
  assert.equal(temperatureDeviceIds, require('calorix').temperatureDeviceIds);
  assert.equal(sensorLibrary, 'simulated');
});

test('every member of calorix/simulator is a named import', () => {
  const cjs = require('calorix/simulator');
  assert.equal(sim, cjs);
  assert.deepEqual(
    { available, plug, unplug, update, fail, settle, journal, boards, errorCodes, defaultBoard },
    { available: cjs.available, plug: cjs.plug, unplug: cjs.unplug, update: cjs.update, fail: cjs.fail,
      settle: cjs.settle, journal: cjs.journal, boards: cjs.boards, errorCodes: cjs.errorCodes,
      defaultBoard: cjs.defaultBoard },
  );
  const missing = Object.keys(cjs).filter((key) => simulatorNamespace[key] !== cjs[key]);
  assert.deepEqual(missing, []);
  assert.ok(Object.keys(cjs).includes('errorCodes') && Object.keys(cjs).includes('defaultBoard'));
  assert.equal(errorCodes.UNKNOWN_VALUE, cjs.errorCodes.UNKNOWN_VALUE);
  assert.equal(typeof defaultBoard.deviceId, 'number');
});

test('without the simulator (a build for the vendor library) the named imports still load; reading a table throws', () => {
  const emptyBuild = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-no-sim-'));
  try {
    const program = `
      import { available, errorCodes, defaultBoard, plug } from 'calorix/simulator';
      const attempt = (read) => { try { read(); return 'read'; } catch (error) { return error.message; } };
      console.log(JSON.stringify({ available, codes: attempt(() => errorCodes.UNKNOWN_VALUE),
        keys: attempt(() => Object.keys(defaultBoard)), board: attempt(() => defaultBoard.deviceId),
        plug: attempt(() => plug({ serialNumber: 1 })) }));`;
    const result = spawnSync(process.execPath, ['--input-type=module', '-e', program], {
      cwd: path.dirname(new URL(import.meta.url).pathname),
      env: { ...process.env, CALORIX_BUILD_DIR: emptyBuild },
      encoding: 'utf8',
    });
    assert.equal(result.status, 0, result.stderr);
    const seen = JSON.parse(result.stdout);
    assert.equal(seen.available, false);
    for (const key of ['codes', 'keys', 'board', 'plug']) {
      assert.match(seen[key], /^calorix simulator is not available: cannot load .*calorix_simulator\.node \(not built\)$/, key);
    }
  } finally {
    fs.rmSync(emptyBuild, { recursive: true, force: true });
  }
});

test('failureNames: a frozen table from each failure code of the library to its name, not on the API object', () => {
  assert.ok(Object.isFrozen(failureNames));
  assert.equal(available, true, 'these tests run on the simulated library');
  const expected = Object.fromEntries(Object.entries(sim.errorCodes).map(([name, code]) => [code, name]));
  assert.deepEqual({ ...failureNames }, expected);
  assert.equal(failureNames[sim.errorCodes.UNKNOWN_VALUE], 'UNKNOWN_VALUE');
  assert.equal(failureNames[0], undefined);
  const descriptor = Object.getOwnPropertyDescriptor(calorix, 'failureNames');
  assert.deepEqual([descriptor.enumerable, descriptor.writable], [true, false]);
});
