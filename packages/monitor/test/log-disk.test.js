'use strict';
// The log file on a disk that fills up: what fits is written, record by
// whole record; what is held waits at a constant cost per record, the
// oldest dropped first and counted; and the file can be reopened at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createLogFile } = require('../lib/log-file');
const { createQueue } = require('../lib/queue');
const { waitFor } = require('./fake-api');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-disk-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function collect() {
  const lines = [];
  return { lines, write: (text) => lines.push(text) };
}

// A tmpfs of `bytes` mounted on a fresh folder, or null (the test skipped)
// where this user cannot mount one.
function smallDisk(t, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-disk-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'calorix-test', dir], { encoding: 'utf8' });
  if (mounted.error || mounted.status !== 0) {
    const why = mounted.error ? mounted.error.message : String(mounted.stderr).trim() || `exit ${mounted.status}`;
    fs.rmdirSync(dir);
    t.skip(`cannot mount a ${bytes}-byte tmpfs here (mounting needs root): ${why}`);
    return null;
  }
  t.after(() => {
    spawnSync('umount', ['-l', dir]);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

// Fills the disk with a file of `bytes` (or until it is full) and returns its path.
function filler(dir, name, bytes = Infinity) {
  const file = path.join(dir, name);
  const fd = fs.openSync(file, 'w');
  const chunk = Buffer.alloc(4096, 0x2e);
  try {
    for (let done = 0; done < bytes; ) done += fs.writeSync(fd, chunk, 0, Math.min(chunk.length, bytes - done));
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  } finally {
    fs.closeSync(fd);
  }
  return file;
}

const record = (i) => `{"n":${i},"pad":"${'p'.repeat(40)}"}\n`;

test('a full disk with room for part of what is held: what fits is written, whole records in order, the rest later', async (t) => {
  const dir = smallDisk(t, 64 * 1024);
  if (!dir) return;
  const room = filler(dir, 'room', 32 * 1024);
  filler(dir, 'rest');
  const file = path.join(dir, 'readings.ndjson');
  const stderr = collect();
  const log = createLogFile(file, { maxBytes: 0, retryMs: 20, stderr });
  const total = 1000; // about 55 KB: more than the room freed first, less than the disk
  for (let i = 0; i < total; i++) log.write(record(i));
  await waitFor(() => stderr.lines.length > 0, { what: 'the full disk reported' });
  assert.match(stderr.lines[0], /the disk is full/);

  // Room for about a third of what is held.
  fs.rmSync(room);
  await waitFor(() => log.pendingCount() < total, { what: 'records written into the room freed' });
  const text = fs.readFileSync(file, 'utf8');
  const lines = text.split('\n');
  assert.equal(lines.pop(), '', 'the file ends with a whole record');
  lines.forEach((line, i) => assert.equal(`${line}\n`, record(i), `record ${i} whole and in order`));
  assert.ok(Buffer.byteLength(text) > 24 * 1024, `most of the 32 KiB freed is used (${Buffer.byteLength(text)} bytes)`);
  assert.equal(log.pendingCount(), total - lines.length, 'what is written is no longer held');

  // The rest once there is room for it: each record once, and one line saying so.
  fs.rmSync(path.join(dir, 'rest'));
  await waitFor(() => log.pendingCount() === 0, { what: 'everything written' });
  log.stop();
  const all = fs.readFileSync(file, 'utf8');
  assert.equal(all, Array.from({ length: total }, (_, i) => record(i)).join(''));
  assert.equal(stderr.lines.length, 2, stderr.lines.join(''));
  assert.match(stderr.lines[1], new RegExp(`writing again \\(${total} held records written\\)`));
});

test('a full disk at stop: every record not written is counted, the written ones are whole', async (t) => {
  const dir = smallDisk(t, 64 * 1024);
  if (!dir) return;
  const room = filler(dir, 'room', 16 * 1024);
  filler(dir, 'rest');
  const file = path.join(dir, 'readings.csv');
  const header = 'n,pad\n';
  const stderr = collect();
  const log = createLogFile(file, { header, maxBytes: 0, retryMs: 20, maxPending: 1500, stderr });
  const total = 2000;
  for (let i = 0; i < total; i++) log.write(`${i},${'q'.repeat(50)}\n`);
  await waitFor(() => stderr.lines.length > 0, { what: 'the full disk reported' });
  fs.rmSync(room);
  await waitFor(() => log.pendingCount() < 1500, { what: 'records written into the room freed' });
  log.stop();
  const body = fs.readFileSync(file, 'utf8');
  assert.ok(body.startsWith(header), 'the header first');
  const rows = body.slice(header.length).split('\n');
  assert.equal(rows.pop(), '');
  // The 500 oldest were dropped while held; the written ones follow them.
  rows.forEach((row, i) => assert.equal(row, `${500 + i},${'q'.repeat(50)}`));
  const notWritten = total - 500 - rows.length;
  assert.match(stderr.lines.at(-1), new RegExp(`: ${notWritten} records not written \\(and 500 older ones dropped while waiting\\)$`, 'm'));
});

test('records held while the disk is out: a constant cost each, the storage bounded, the newest kept', () => {
  const file = path.join(os.tmpdir(), `calorix-no-folder-${process.pid}`, 'readings.ndjson');
  const stderr = collect();
  const maxPending = 100000;
  const log = createLogFile(file, { retryMs: 3600000, maxPending, stderr });
  log.flush(); // the failure taken now: from here on every record is held
  const total = 3 * maxPending;
  for (let i = 0; i < total; i++) {
    log.write(`${i}\n`);
    if (i % 997 === 0) assert.ok(log.heldCapacity() <= 2 * maxPending + 1024, `storage bounded at record ${i}`);
  }
  assert.equal(log.pendingCount(), maxPending);
  assert.equal(log.droppedCount(), total - maxPending);
  log.stop();
  assert.match(stderr.lines.at(-1), new RegExp(`${maxPending} records not written \\(and ${total - maxPending} older ones dropped while waiting\\)`));
});

test('while records are being dropped the warning comes back with the count, at most once per interval', async (t) => {
  // [warnEveryMs, repeats expected]
  for (const [warnEveryMs, repeats] of [
    [0, true],
    [3600000, false],
  ]) {
    await t.test(`warnEveryMs ${warnEveryMs}: ${repeats ? 'repeated' : 'said once'}`, async (t) => {
      const dir = path.join(tempDir(t), 'gone');
      const file = path.join(dir, 'readings.ndjson');
      const stderr = collect();
      const log = createLogFile(file, { retryMs: 10, maxPending: 10, warnEveryMs, stderr });
      for (let i = 0; i < 15; i++) log.write(`${i}\n`);
      await waitFor(() => stderr.lines.length > 0, { what: 'the failure reported' });
      for (let i = 15; i < 40; i++) log.write(`${i}\n`);
      const since = Date.now();
      await waitFor(() => Date.now() - since > 80, { what: 'a few retries' });
      const again = stderr.lines.slice(1);
      if (repeats) {
        assert.ok(again.length >= 1, `warnEveryMs ${warnEveryMs}: a repeat`);
        assert.match(again.at(-1), /its folder does not exist still: 10 records held, 30 oldest dropped so far/);
        assert.equal(new Set(again).size, again.length, 'each repeat has news');
      } else {
        assert.deepEqual(again, [], `warnEveryMs ${warnEveryMs}: nothing more`);
      }
      log.stop();
    });
  }
});

test('reopen(): a waiting backlog is tried at once, and the file at the path is the one written', async (t) => {
  const dir = path.join(tempDir(t), 'logs');
  const file = path.join(dir, 'readings.ndjson');
  const stderr = collect();
  const log = createLogFile(file, { retryMs: 3600000, stderr });
  log.write('0\n');
  await waitFor(() => stderr.lines.length > 0, { what: 'the failure reported' });
  fs.mkdirSync(dir);
  log.reopen();
  await waitFor(() => log.pendingCount() === 0, { what: 'the backlog written without waiting an hour' });
  // An outside rotation, then reopen: the new records go to a new file.
  fs.renameSync(file, `${file}.old`);
  log.reopen();
  log.write('1\n');
  await waitFor(() => log.pendingCount() === 0, { what: 'the next record written' });
  log.stop();
  assert.equal(fs.readFileSync(`${file}.old`, 'utf8'), '0\n');
  assert.equal(fs.readFileSync(file, 'utf8'), '1\n');
});

test('the queue: first in first out through pushes, shifts and drops, its storage bounded by what it holds', () => {
  const queue = createQueue();
  const model = [];
  let next = 0;
  let seed = 7;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let step = 0; step < 20000; step++) {
    const roll = random();
    if (roll < 0.55) {
      queue.push(next);
      model.push(next++);
    } else if (roll < 0.9) {
      assert.equal(queue.shift(), model.shift());
    } else {
      const count = Math.floor(random() * 50);
      assert.equal(queue.drop(count), Math.min(count, model.length));
      model.splice(0, count);
    }
    assert.equal(queue.length, model.length);
    if (model.length > 0) assert.equal(queue.at(0), model[0]);
    assert.ok(queue.capacity <= 2 * model.length + 1024, `storage at step ${step}`);
  }
});
