'use strict';
// The programs in examples/ run on the simulated library and print what
// they promise.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');

const examplesDir = path.join(__dirname, '..', '..', '..', 'examples');

// Runs an example until it exits, or until its output satisfies `until`,
// when it is stopped with SIGINT (on which the examples exit with 0).
function runExample(file, args, { until } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(examplesDir, file), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let interrupted = false;
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (until && !interrupted && until(stdout.split('\n').slice(0, -1))) {
        interrupted = true;
        child.kill('SIGINT');
      }
    });
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr, lines: stdout.split('\n').slice(0, -1), interrupted });
    });
  });
}

const withoutTime = (line) => line.replace(/^\S+Z /, '');

test('read-once prints each board, its ambient and every input, then exits', async () => {
  const result = await runExample('read-once.js', []);
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.lines, [
    'Simulated Temperature Sensor 1001: ambient 22.00 °C',
    '  input 0 (K): 21.50 °C',
    '  input 1 (K): 180.00 °C',
    'Simulated Temperature Sensor 1002: ambient 22.00 °C',
    '  input 0 (J): 37.00 °C',
  ]);
});

test('log-events (an ES module) logs the attach, the board error and the detach in order', async () => {
  const result = await runExample('log-events.mjs', ['0'], { until: (lines) => lines.some((l) => l.includes('detached')) });
  assert.ok(result.interrupted, `the detach never showed:\n${result.lines.join('\n')}\n${result.stderr}`);
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.lines.map(withoutTime), [
    'listening',
    'attached 2001 Boiler',
    'error    2001 109: thermocouple open',
    'detached 2001',
  ]);
  for (const line of result.lines) assert.match(line, /^\d{4}-\d\d-\d\dT[\d:.]+Z /);
});

test('survive-unplug keeps logging while a board is away, picks it up again, and keeps a board re-plugged at once', async () => {
  // Done once a period after the board's second attach has read it.
  const phases = (lines) => {
    const detach = lines.indexOf('detached 3002');
    const reattach = lines.indexOf('attached 3002', detach);
    return { detach, reattach, after: detach < 0 || reattach < 0 ? [] : lines.slice(reattach + 1) };
  };
  const result = await runExample('survive-unplug.js', ['0'], {
    until: (lines) => phases(lines).after.some((line) => line.includes('3002=')),
  });
  assert.ok(result.interrupted, `the board never came back:\n${result.lines.join('\n')}\n${result.stderr}`);
  assert.equal(result.code, 0, result.stderr);
  const { lines } = result;
  const { detach, reattach, after } = phases(lines);
  const periods = (from, to) => lines.slice(from, to).filter((line) => line.startsWith('period '));
  assert.ok(periods(0, detach).some((line) => line.includes('3001=20.0 3002=30.0')), lines.join('\n'));
  const away = periods(detach + 1, reattach);
  assert.ok(away.length > 0, 'periods run while the board is away');
  for (const line of away) assert.match(line, /^period \d+: 3001=20\.0$/);
  assert.ok(after.some((line) => /^period \d+: 3001=20\.0 3002=30\.0$/.test(line)), lines.join('\n'));
  // 3001 went out and straight back in: whatever order its events came in,
  // it is read in every period.
  assert.equal(lines.filter((line) => line === 'attached 3001').length, 2, lines.join('\n'));
  assert.equal(lines.filter((line) => line === 'detached 3001').length, 1, lines.join('\n'));
  for (const line of periods(0, lines.length)) assert.match(line, /^period \d+: 3001=20\.0( 3002=30\.0)?$/);
});
