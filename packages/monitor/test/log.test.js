'use strict';
// The log file: rotation at the byte limit while records keep coming, the
// writer outliving a removed folder, a path it cannot open and a full disk,
// and the CSV and NDJSON records of readings and alarms.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createLogFile } = require('../lib/log-file');
const { createLogOutput, csvField } = require('../lib/log');
const { parseConfig } = require('../lib/config');
const { waitFor } = require('./fake-api');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-log-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function collect() {
  const lines = [];
  return { lines, write: (text) => lines.push(text) };
}

const turn = () => new Promise((resolve) => setImmediate(resolve));
const record = (i) => `${i},${'x'.repeat((i * 7) % 41)}\n`;

// The files of a log, oldest first, that exist.
function generations(file, keep) {
  const names = [];
  for (let i = keep + 1; i >= 1; i--) names.push(`${file}.${i}`);
  names.push(file);
  return names.filter((name) => fs.existsSync(name));
}

test('rotation at the byte limit while records keep coming: whole records, in order, each once', async (t) => {
  // [maxBytes, keep, header]
  const cases = [
    [200, 3, 'number,padding\n'],
    [120, 1, ''],
    [200, 0, ''],
    [0, 2, 'number,padding\n'],
  ];
  for (const [maxBytes, keep, header] of cases) {
    const label = `maxBytes ${maxBytes}, keep ${keep}`;
    await t.test(`${label}${header ? ', with a header' : ''}`, async (t) => {
      const file = path.join(tempDir(t), 'readings.csv');
      const stderr = collect();
      const log = createLogFile(file, { maxBytes, keep, header, stderr });
      const total = 300;
      for (let i = 0; i < total; i++) {
        log.write(record(i));
        if (i % 7 === 0) await turn();
      }
      log.stop();
      assert.deepEqual(stderr.lines, [], label);
      const files = generations(file, keep);
      assert.equal(fs.existsSync(`${file}.${keep + 1}`), false, `${label}: no more than ${keep} old files`);
      if (maxBytes === 0) assert.equal(files.length, 1, label);
      const numbers = [];
      for (const name of files) {
        const text = fs.readFileSync(name, 'utf8');
        if (maxBytes > 0) assert.ok(Buffer.byteLength(text) <= maxBytes, `${label}: ${name} within the limit`);
        assert.ok(text.startsWith(header), `${label}: ${name} starts with the header`);
        const body = text.slice(header.length);
        assert.ok(body.endsWith('\n'), `${label}: ${name} ends with a whole record`);
        for (const line of body.slice(0, -1).split('\n')) {
          const number = Number(line.split(',')[0]);
          assert.equal(`${line}\n`, record(number), `${label}: a whole record in ${name}`);
          numbers.push(number);
        }
      }
      // The newest records are all there, in order, each once.
      const first = total - numbers.length;
      assert.deepEqual(numbers, Array.from({ length: numbers.length }, (_, i) => first + i), label);
      if (keep === 0 || maxBytes === 0) return;
      assert.equal(files.length, keep + 1, `${label}: every generation in use`);
    });
  }
});

test('a record longer than the limit gets a file of its own', async (t) => {
  const file = path.join(tempDir(t), 'readings.ndjson');
  const log = createLogFile(file, { maxBytes: 50, keep: 3 });
  const long = `${'y'.repeat(80)}\n`;
  for (const line of ['a\n', long, 'b\n']) log.write(line);
  log.stop();
  assert.deepEqual(
    generations(file, 3).map((name) => fs.readFileSync(name, 'utf8')),
    ['a\n', long, 'b\n'],
  );
});

test('a file cut short inside a line: the next record starts on a line of its own', async (t) => {
  const file = path.join(tempDir(t), 'readings.ndjson');
  fs.writeFileSync(file, '{"whole":1}\n{"cut sh');
  const log = createLogFile(file);
  log.write('{"next":2}\n');
  log.stop();
  assert.equal(fs.readFileSync(file, 'utf8'), '{"whole":1}\n{"cut sh\n{"next":2}\n');
});

// A file system whose writes fail with ENOSPC part way, while `full` is set.
function fillableFs() {
  const control = { full: false, failedWrites: 0 };
  control.fs = {
    ...fs,
    writeSync(fd, buffer, offset, length) {
      if (!control.full) return fs.writeSync(fd, buffer, offset, length);
      control.failedWrites++;
      if (length > 1) fs.writeSync(fd, buffer, offset, Math.floor(length / 2));
      throw Object.assign(new Error('ENOSPC: no space left on device'), { code: 'ENOSPC' });
    },
  };
  return control;
}

test('the writer outlives a removed folder, an unopenable path and a full disk: one line each, nothing twice', async (t) => {
  // [name, fault, its stderr line, repair, records kept from before the fault]
  const cases = [
    [
      'removed folder',
      ({ dir }) => fs.rmSync(dir, { recursive: true }),
      /its folder does not exist/,
      ({ dir }) => fs.mkdirSync(dir),
      false,
    ],
    [
      'a folder where the file should be',
      ({ file }) => {
        fs.rmSync(file);
        fs.mkdirSync(file);
      },
      /it is a folder/,
      ({ file }) => fs.rmdirSync(file),
      false,
    ],
    ['full disk', ({ disk }) => (disk.full = true), /the disk is full/, ({ disk }) => (disk.full = false), true],
  ];
  for (const [name, fault, message, repair, keepsEarlier] of cases) {
    await t.test(name, async (t) => {
      const dir = path.join(tempDir(t), 'logs');
      fs.mkdirSync(dir);
      const file = path.join(dir, 'readings.ndjson');
      const disk = fillableFs();
      const stderr = collect();
      const log = createLogFile(file, { retryMs: 10, stderr, fs: disk.fs });
      const line = (i) => `{"n":${i}}\n`;
      for (let i = 0; i < 5; i++) log.write(line(i));
      await waitFor(() => log.pendingCount() === 0, { what: `${name}: the first records written` });

      fault({ dir, file, disk });
      for (let i = 5; i < 10; i++) log.write(line(i));
      await waitFor(() => stderr.lines.length > 0, { what: `${name}: the failure reported` });
      // Several retries fail meanwhile, and say nothing more.
      const failedAt = Date.now();
      await waitFor(() => Date.now() - failedAt > 60, { what: 'a few retries' });
      for (let i = 10; i < 15; i++) log.write(line(i));
      repair({ dir, file, disk });
      await waitFor(() => stderr.lines.length > 1, { what: `${name}: the recovery reported` });
      for (let i = 15; i < 20; i++) log.write(line(i));
      log.stop();

      assert.equal(stderr.lines.length, 2, `${name}: ${stderr.lines.join('')}`);
      assert.match(stderr.lines[0], message, name);
      assert.match(stderr.lines[0], new RegExp(`log ${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}:`), name);
      assert.match(stderr.lines[1], /writing again \(10 held records written\)/, name);
      const first = keepsEarlier ? 0 : 5;
      const expected = Array.from({ length: 20 - first }, (_, i) => line(first + i)).join('');
      assert.equal(fs.readFileSync(file, 'utf8'), expected, name);
      if (name === 'full disk') assert.ok(disk.failedWrites > 1, 'the full disk was written to more than once');
    });
  }
});

test('records held while the file cannot be written are capped, the oldest dropped first', async (t) => {
  const dir = path.join(tempDir(t), 'gone');
  const file = path.join(dir, 'readings.ndjson');
  const stderr = collect();
  const log = createLogFile(file, { retryMs: 10, maxPending: 3, stderr });
  for (let i = 0; i < 5; i++) log.write(`${i}\n`);
  await waitFor(() => stderr.lines.length > 0, { what: 'the failure reported' });
  fs.mkdirSync(dir);
  await waitFor(() => stderr.lines.length > 1, { what: 'the recovery reported' });
  log.stop();
  assert.match(stderr.lines[1], /3 held records written, 2 oldest dropped/);
  assert.equal(fs.readFileSync(file, 'utf8'), '2\n3\n4\n');
});

test('stopped while the file cannot be written: one line says how many records were not written', async (t) => {
  const file = path.join(tempDir(t), 'gone', 'readings.ndjson');
  const stderr = collect();
  const log = createLogFile(file, { retryMs: 10, stderr });
  for (let i = 0; i < 4; i++) log.write(`${i}\n`);
  await waitFor(() => stderr.lines.length > 0, { what: 'the failure reported' });
  log.write('4\n');
  log.stop();
  assert.equal(stderr.lines.length, 2, stderr.lines.join(''));
  assert.match(stderr.lines[1], /: 5 records not written$/m);
});

test('log records: CSV with labels, quoting, failed reads, alarms that do not repeat their reading and board errors; NDJSON as --json writes them', async (t) => {
  const { config } = parseConfig({
    boards: { 41: { label: 'kiln, "east"', inputs: { 1: { label: 'kiln-top' } } } },
  });
  const time = new Date('2026-03-01T12:00:00.500Z');
  const boards = [
    { serialNumber: 41, readings: [{ input: 0, temperature: 812.25 }, { input: 1, err: 106 }], ambient: { temperature: 31 } },
    { serialNumber: 7, readings: [{ input: 0, temperature: -3.5 }], ambient: { err: 108 } },
  ];
  const alarm = {
    time: time.toISOString(),
    type: 'alarm',
    state: 'raised',
    kind: 'high',
    serialNumber: 41,
    input: 0,
    label: 'kiln, "east" input 0',
    value: 812.25,
    threshold: 800,
    error: null,
    since: null,
    message: 'alarm raised: high',
  };
  const dir = tempDir(t);
  const outputs = ['log.csv', 'log.ndjson'].map((name) => createLogOutput(path.join(dir, name), { config }));
  const boardError = { serialNumber: 41, code: 109, description: 'Packet, lost' };
  for (const output of outputs) {
    output.readings(boards, time);
    output.alarm(alarm);
    output.boardError(boardError, { time, type: 'error', error: boardError });
    output.stop();
  }
  const t0 = time.toISOString();
  assert.equal(
    fs.readFileSync(path.join(dir, 'log.csv'), 'utf8'),
    [
      'time,serial,label,input,temperature_celsius,error,alarm',
      `${t0},41,"kiln, ""east"" input 0",0,812.25,,`,
      `${t0},41,kiln-top,1,,106,`,
      `${t0},41,"kiln, ""east"" ambient",ambient,31,,`,
      `${t0},7,,0,-3.5,,`,
      `${t0},7,,ambient,,108,`,
      // The alarm row does not repeat the reading it was raised on.
      `${t0},41,"kiln, ""east"" input 0",0,,,raised high`,
      `${t0},41,"kiln, ""east""",,,109,"board error: Packet, lost"`,
      '',
    ].join('\n'),
  );
  const ndjson = fs
    .readFileSync(path.join(dir, 'log.ndjson'), 'utf8')
    .trim()
    .split('\n')
    .map((line) => JSON.parse(line));
  assert.deepEqual(ndjson, [
    { time: t0, type: 'reading', serialNumber: 41, label: 'kiln, "east" input 0', input: 0, temperature: 812.25, unit: 'celsius' },
    { time: t0, type: 'reading', serialNumber: 41, label: 'kiln-top', input: 1, err: 106 },
    { time: t0, type: 'ambient', serialNumber: 41, label: 'kiln, "east" ambient', temperature: 31, unit: 'celsius' },
    { time: t0, type: 'reading', serialNumber: 7, input: 0, temperature: -3.5, unit: 'celsius' },
    { time: t0, type: 'ambient', serialNumber: 7, err: 108 },
    alarm,
    { time: t0, type: 'error', serialNumber: 41, code: 109, description: 'Packet, lost' },
  ]);
});

// Each quoting rule on its own: a label that needs quoting for one reason
// only, so that no other character forces the quotes for it.
test('CSV labels: quoted for a comma or a quote each on its own, and only then', async (t) => {
  const cases = [
    ['plain', 'kiln top', 'kiln top'],
    ['a comma alone', 'kiln, east', '"kiln, east"'],
    ['a quote alone', 'the "east" kiln', '"the ""east"" kiln"'],
    ['a comma at the end', 'kiln,', '"kiln,"'],
    ['a semicolon, not a separator', 'kiln; east', 'kiln; east'],
  ];
  for (const [name, label, field] of cases) {
    await t.test(name, (t) => {
      const { config, error } = parseConfig({ boards: { 41: { inputs: { 0: { label } } } } });
      assert.equal(error, undefined);
      const file = path.join(tempDir(t), 'log.csv');
      const output = createLogOutput(file, { config });
      output.readings([{ serialNumber: 41, readings: [{ input: 0, temperature: 20.5 }] }], new Date('2026-03-01T12:00:00Z'));
      output.stop();
      const [, line] = fs.readFileSync(file, 'utf8').split(/\n(?=2026)/);
      assert.equal(line, `2026-03-01T12:00:00.000Z,41,${field},0,20.5,,\n`);
    });
  }
});

// A config refuses line breaks in labels; the field rule holds them all the same.
test('CSV fields: a line feed or a carriage return alone is quoted', async (t) => {
  for (const [name, text, field] of [
    ['a line feed', 'a\nb', '"a\nb"'],
    ['a carriage return', 'a\rb', '"a\rb"'],
    ['both', 'a\r\nb', '"a\r\nb"'],
  ]) {
    await t.test(name, () => assert.equal(csvField(text), field));
  }
});
