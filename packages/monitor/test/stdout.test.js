'use strict';
// stdout that nobody reads: table frames are skipped until it drains,
// records are held within bounds and the dropped ones counted and said.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Writable } = require('node:stream');
const { spawn } = require('node:child_process');
const { createOutlet, DEFAULT_MAX_HELD_BYTES } = require('../lib/outlet');
const { waitFor } = require('./fake-api');

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');
const env = { ...process.env };
delete env.CALORIX_MONITOR_NO_DEMO;

// A stream that takes nothing until release() is called.
function stalledStream() {
  const held = [];
  const stream = new Writable({
    highWaterMark: 64,
    write(chunk, encoding, callback) {
      held.push([String(chunk), callback]);
    },
  });
  stream.written = [];
  stream.release = () => {
    while (held.length > 0) {
      const [text, callback] = held.shift();
      stream.written.push(text);
      callback();
    }
  };
  return stream;
}

const turn = () => new Promise((resolve) => setImmediate(resolve));

test('frames: skipped while the stream has not drained, one redraw once it has', async () => {
  const stream = stalledStream();
  const out = createOutlet(stream);
  let redraws = 0;
  const redraw = () => {
    redraws++;
    out.frame('frame 3\n', redraw);
  };
  assert.equal(out.frame(`frame 1 ${'x'.repeat(100)}\n`, redraw), true);
  assert.equal(out.frame('frame 2\n', redraw), false, 'skipped: the first is not taken yet');
  assert.equal(out.frame('frame 2b\n', redraw), false);
  stream.release();
  await turn();
  stream.release();
  assert.equal(redraws, 1);
  assert.deepEqual(stream.written.map((text) => text.slice(0, 8)), ['frame 1 ', 'frame 3\n']);
});

test('records: held up to the bound, the rest dropped and counted, the count written once the stream drains', async () => {
  const stream = stalledStream();
  const out = createOutlet(stream, { maxHeldBytes: 1000, dropNotice: (count) => `dropped ${count}\n` });
  const record = (i) => `${String(i).padStart(9, '0')}\n`; // 10 bytes
  for (let i = 0; i < 250; i++) out.record(record(i));
  assert.ok(stream.writableLength <= 1000, `held ${stream.writableLength} bytes`);
  assert.equal(out.droppedCount(), 150);
  stream.release();
  await turn();
  out.record(record(250));
  stream.release();
  assert.deepEqual(stream.written, [...Array.from({ length: 100 }, (_, i) => record(i)), 'dropped 150\n', record(250)]);
  assert.equal(out.droppedCount(), 0);
  assert.equal(out.droppedTotal(), 150);
});

test('calorix-monitor --json into a pipe not read for a while: a bounded backlog, then a record of how many were dropped', async () => {
  const child = spawn(process.execPath, [bin, '--json', '--interval', '5', '--demo-churn', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  // Nothing read until the monitor says it drops records.
  await waitFor(() => /stdout is not being read: records are dropped, and counted, until it is\n/.test(stderr), {
    timeoutMs: 60000,
    what: 'the monitor saying it drops records',
  });
  let text = '';
  let notice = -1;
  child.stdout.on('data', (chunk) => {
    const from = Math.max(0, text.length - 64);
    text += chunk;
    if (notice === -1) notice = text.indexOf('records dropped: stdout was not read', from);
  });
  await waitFor(() => notice !== -1, { what: 'the record saying how many were dropped' });
  child.kill('SIGTERM');
  assert.equal(await exited, 0, stderr);
  const before = Buffer.byteLength(text.slice(0, notice));
  // The monitor's own bound, the pipe's buffer and the sockets' reads.
  assert.ok(before < DEFAULT_MAX_HELD_BYTES + 512 * 1024, `${before} bytes came out before the notice`);
  const line = text.slice(text.lastIndexOf('\n', notice) + 1, text.indexOf('\n', notice));
  const record = JSON.parse(line);
  assert.equal(record.type, 'notice');
  assert.match(record.message, /^[1-9][0-9]* records dropped: stdout was not read$/);
  // Records flow again after it, each whole.
  for (const after of text.slice(text.indexOf('\n', notice) + 1).split('\n').slice(0, -1)) JSON.parse(after);
});
