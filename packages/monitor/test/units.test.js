'use strict';
// Fahrenheit for people, Celsius for machines: the conversion, the names a
// flag accepts, and the monitor's table against its log of the same read.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { UNITS, parseUnit } = require('../lib/units');
const { formatTemperature } = require('../lib/render');
const { DEMO_BOARDS } = require('../lib/demo');

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');
const env = { ...process.env };
delete env.CALORIX_MONITOR_NO_DEMO;

test('Celsius to Fahrenheit at the fixed points, and the names a unit goes by', async (t) => {
  for (const [celsius, fahrenheit] of [
    [-40, -40],
    [0, 32],
    [37, 98.6],
    [100, 212],
    [-273.15, -459.67],
  ]) {
    await t.test(`${celsius} °C`, () => {
      assert.ok(Math.abs(UNITS.F.fromCelsius(celsius) - fahrenheit) < 1e-9, `${celsius} °C`);
      assert.equal(UNITS.C.fromCelsius(celsius), celsius);
    });
  }
  for (const [text, name] of [
    ['F', 'F'],
    ['f', 'F'],
    ['Fahrenheit', 'F'],
    ['C', 'C'],
    [' celsius ', 'C'],
    ['K', null],
    ['°F', null],
    ['', null],
    [undefined, null],
  ]) {
    await t.test(`unit ${JSON.stringify(text) ?? 'undefined'}`, () => {
      const unit = parseUnit(text);
      assert.equal(unit ? unit.name : null, name, String(text));
    });
  }
  assert.equal(formatTemperature(100, UNITS.F), '  212.00 °F');
  assert.equal(formatTemperature(Number.NaN, UNITS.F), '     NaN °F');
});

test('--unit F: the table in Fahrenheit, the log of the same read in Celsius', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-unit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const log = path.join(dir, 'readings.csv');
  const result = spawnSync(process.execPath, [bin, '--once', '--unit', 'F', '--log', log], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const rows = fs
    .readFileSync(log, 'utf8')
    .trim()
    .split('\n')
    .map((line) => line.split(','));
  assert.deepEqual(rows[0], ['time', 'serial', 'label', 'input', 'temperature_celsius', 'error', 'alarm']);
  const [board] = DEMO_BOARDS;
  board.inputs.forEach((input, i) => {
    const row = rows.find((cells) => cells[1] === String(board.serialNumber) && cells[3] === String(i));
    assert.equal(Number(row[4]), input.temperature, `input ${i} logged in °C`);
    const shown = ((input.temperature * 9) / 5 + 32).toFixed(2);
    assert.match(result.stdout, new RegExp(`^  input ${i} .* ${shown.replace('.', '\\.')} °F$`, 'm'), `input ${i} shown in °F`);
  });
  const ambient = rows.find((cells) => cells[1] === String(board.serialNumber) && cells[3] === 'ambient');
  assert.equal(Number(ambient[4]), board.ambient.temperature);
  assert.doesNotMatch(result.stdout, /°C/);
});
