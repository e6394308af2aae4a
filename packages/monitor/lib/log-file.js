'use strict';
// An append-only file of whole lines for a monitor that runs for months:
// size-based rotation (FILE -> FILE.1 -> … -> FILE.K), and a writer that
// outlives a full disk, a removed folder or a file it cannot open.
//
// Every line is one record. A batch of lines goes out in one write; a write
// that fails part way is cut back to where it started, so a record is never
// split and, when the batch is written again later, never written twice.
// Lines wait in memory while the file cannot be written (up to maxPending,
// the oldest dropped first) and the writer retries every retryMs. Each
// failure gives one line on stderr, and so does the recovery.
//
// Writes are synchronous, a batch per turn of the event loop: records are
// small and the file is local, and a synchronous write is what lets a failed
// one be cut back before anything else touches the file. The folder is never
// created: when it is gone, the disk it was on may be too.
const nodeFs = require('node:fs');

const DEFAULT_MAX_BYTES = 10 * 1024 * 1024;
const DEFAULT_KEEP = 5;
const DEFAULT_RETRY_MS = 5000;
const DEFAULT_MAX_PENDING = 100000;

function createLogFile(
  file,
  {
    header = '',
    maxBytes = DEFAULT_MAX_BYTES,
    keep = DEFAULT_KEEP,
    retryMs = DEFAULT_RETRY_MS,
    maxPending = DEFAULT_MAX_PENDING,
    stderr = process.stderr,
    fs = nodeFs,
  } = {},
) {
  let fd = null;
  let size = 0;
  let hasRecords = false;
  let pending = [];
  let dropped = 0;
  let failure = null; // the message of the failure reported last
  let flushQueued = false;
  let retryTimer = null;
  let stopped = false;

  function say(text) {
    stderr.write(`calorix-monitor: log ${file}: ${text}\n`);
  }

  function closeFile() {
    if (fd === null) return;
    try {
      fs.closeSync(fd);
    } catch {
      // Closing a file on a failed disk may fail too; the descriptor is gone either way.
    }
    fd = null;
  }

  // The open file is still the one at the path: not removed (with its
  // folder, say) and not renamed away by someone else's rotation. Its size
  // is taken afresh, in case another writer appended to it.
  function isCurrent() {
    try {
      const atPath = fs.statSync(file);
      const open = fs.fstatSync(fd);
      size = open.size;
      return atPath.ino === open.ino && atPath.dev === open.dev && open.nlink > 0;
    } catch {
      return false;
    }
  }

  function openFile() {
    fd = fs.openSync(file, 'a+');
    size = fs.fstatSync(fd).size;
    hasRecords = size > header.length;
    // A file that ends inside a line (cut short by a crash): start on a new one.
    if (size > 0) {
      const last = Buffer.alloc(1);
      if (fs.readSync(fd, last, 0, 1, size - 1) === 1 && last[0] !== 0x0a) writeAll(Buffer.from('\n'));
    }
  }

  function rotate() {
    closeFile();
    if (keep === 0) {
      fs.unlinkSync(file);
      return;
    }
    for (let i = keep - 1; i >= 1; i--) {
      try {
        fs.renameSync(`${file}.${i}`, `${file}.${i + 1}`);
      } catch (error) {
        if (error.code !== 'ENOENT') throw error;
      }
    }
    fs.renameSync(file, `${file}.1`);
  }

  // Writes the whole buffer at the end of the file, or nothing of it.
  function writeAll(buffer) {
    let done = 0;
    try {
      while (done < buffer.length) done += fs.writeSync(fd, buffer, done, buffer.length - done);
    } catch (error) {
      // Cut back whatever reached the file, counted or not.
      try {
        fs.ftruncateSync(fd, size);
      } catch {
        // Left as it is: the next open starts on a new line.
      }
      throw error;
    }
    size += buffer.length;
  }

  // The next batch for the open file: as many lines as fit under maxBytes,
  // and at least one in a file that holds none yet, however long it is.
  function nextBatch() {
    let bytes = size === 0 ? Buffer.byteLength(header) : 0;
    let count = 0;
    for (const line of pending) {
      const length = Buffer.byteLength(line);
      const fits = maxBytes === 0 || size + bytes + length <= maxBytes;
      if (!fits && (count > 0 || hasRecords)) break;
      bytes += length;
      count++;
    }
    return count;
  }

  function writePending() {
    while (pending.length > 0) {
      if (fd !== null && !isCurrent()) closeFile();
      if (fd === null) openFile();
      const count = nextBatch();
      if (count === 0) {
        rotate();
        continue;
      }
      const text = (size === 0 ? header : '') + pending.slice(0, count).join('');
      writeAll(Buffer.from(text));
      hasRecords = true;
      pending = pending.slice(count);
    }
  }

  function flush() {
    flushQueued = false;
    if (retryTimer) return;
    const held = pending.length;
    try {
      writePending();
    } catch (error) {
      closeFile();
      const message = describe(error);
      if (message !== failure) say(`${message}; readings are kept and the file is tried again every ${retryMs / 1000} s`);
      failure = message;
      if (!stopped) {
        retryTimer = setTimeout(() => {
          retryTimer = null;
          flush();
        }, retryMs);
        retryTimer.unref();
      }
      return;
    }
    if (failure !== null) {
      const lost = dropped > 0 ? `, ${dropped} oldest dropped while waiting` : '';
      say(`writing again (${held} held records written${lost})`);
      failure = null;
      dropped = 0;
    }
  }

  function write(line) {
    if (stopped) return;
    pending.push(line);
    if (pending.length > maxPending) {
      dropped += pending.length - maxPending;
      pending = pending.slice(pending.length - maxPending);
    }
    if (!flushQueued && !retryTimer) {
      flushQueued = true;
      setImmediate(flush);
    }
  }

  // Lets go of the open file, so that the next write opens FILE by its name
  // again: for a log rotation done by someone else (logrotate, then SIGHUP).
  // A file that could not be written is tried again now.
  function reopen() {
    if (stopped) return;
    closeFile();
    clearTimeout(retryTimer);
    retryTimer = null;
    if (pending.length > 0 && !flushQueued) {
      flushQueued = true;
      setImmediate(flush);
    }
  }

  // Writes what waits, once, and closes the file.
  function stop() {
    if (stopped) return;
    stopped = true;
    clearTimeout(retryTimer);
    retryTimer = null;
    flush();
    closeFile();
    if (pending.length > 0) say(`${pending.length} records not written`);
  }

  return { write, flush, reopen, stop, pendingCount: () => pending.length, file };
}

function describe(error) {
  switch (error.code) {
    case 'ENOSPC':
      return 'the disk is full';
    case 'ENOENT':
      return 'its folder does not exist';
    case 'EACCES':
    case 'EPERM':
      return 'no permission to write it';
    case 'EISDIR':
      return 'it is a folder';
    case 'EROFS':
      return 'the file system is read-only';
    default:
      return `cannot write it (${error.code || error.message})`;
  }
}

module.exports = { createLogFile, DEFAULT_MAX_BYTES, DEFAULT_KEEP };
