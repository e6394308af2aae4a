'use strict';
// An append-only file of whole lines for a monitor that runs for months:
// size-based rotation (FILE -> FILE.1 -> … -> FILE.K), and a writer that
// outlives a full disk, a removed folder or a file it cannot open.
//
// Every line is one record. A batch of lines goes out in one write; a write
// that fails part way (the disk filled up) keeps the whole records that
// reached the file and cuts back the rest, so a record is never split and,
// when the rest is written later, never written twice. What fits is
// written: a disk with room for a few records more takes those.
//
// Lines wait in memory while the file cannot be written (up to maxPending,
// the oldest dropped first, each at a constant cost) and the writer retries
// every retryMs. A failure gives one line on stderr, and so does the
// recovery; while records are being dropped, a line every warnEveryMs
// says how many so far.
//
// Writes are synchronous, a batch per turn of the event loop: records are
// small and the file is local, and a synchronous write is what lets a failed
// one be cut back before anything else touches the file. The folder is never
// created: when it is gone, the disk it was on may be too.
const nodeFs = require('node:fs');
const { createQueue } = require('./queue');

const DEFAULT_MAX_BYTES = 10 * 1024 * 1024;
const DEFAULT_KEEP = 5;
const DEFAULT_RETRY_MS = 5000;
const DEFAULT_MAX_PENDING = 100000;
const DEFAULT_WARN_EVERY_MS = 60000;
// The most one write hands the kernel, so that a backlog never becomes one huge string.
const MAX_BATCH_BYTES = 1024 * 1024;

function createLogFile(
  file,
  {
    header = '',
    maxBytes = DEFAULT_MAX_BYTES,
    keep = DEFAULT_KEEP,
    retryMs = DEFAULT_RETRY_MS,
    maxPending = DEFAULT_MAX_PENDING,
    warnEveryMs = DEFAULT_WARN_EVERY_MS,
    stderr = process.stderr,
    fs = nodeFs,
  } = {},
) {
  let fd = null;
  let size = 0;
  let hasRecords = false;
  const pending = createQueue();
  let dropped = 0; // since the failure began
  let droppedSaid = 0;
  let saidAt = 0;
  let heldWritten = 0; // records written while a failure lasted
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
    writeRecords(buffer, buffer.length, []);
  }

  // Writes prefix and records at the end of the file. When the write fails
  // part way, the whole records that reached the file stay (with the prefix
  // before them) and the rest is cut back; the error, thrown on, carries
  // how many records stayed.
  function writeRecords(buffer, prefixLength, lengths) {
    let done = 0;
    try {
      while (done < buffer.length) done += fs.writeSync(fd, buffer, done, buffer.length - done);
    } catch (error) {
      let kept = prefixLength;
      let records = 0;
      while (records < lengths.length && kept + lengths[records] <= done) kept += lengths[records++];
      if (records === 0) kept = 0;
      try {
        fs.ftruncateSync(fd, size + kept);
        size += kept;
      } catch {
        // Left as it is: the next open starts on a new line.
        records = 0;
      }
      error.recordsWritten = records;
      throw error;
    }
    size += buffer.length;
    return lengths.length;
  }

  // The next batch for the open file: as many lines as fit under maxBytes
  // (and MAX_BATCH_BYTES), and at least one in a file that holds none yet,
  // however long it is. Returns the byte length of each.
  function nextBatch() {
    let bytes = size === 0 ? Buffer.byteLength(header) : 0;
    const lengths = [];
    for (let i = 0; i < pending.length; i++) {
      const length = Buffer.byteLength(pending.at(i));
      const fits = maxBytes === 0 || size + bytes + length <= maxBytes;
      if (!fits && (lengths.length > 0 || hasRecords)) break;
      if (lengths.length > 0 && bytes + length > MAX_BATCH_BYTES) break;
      bytes += length;
      lengths.push(length);
    }
    return lengths;
  }

  function written(count) {
    pending.drop(count);
    if (count > 0) hasRecords = true;
    if (failure !== null) heldWritten += count;
  }

  function writePending() {
    while (pending.length > 0) {
      if (fd !== null && !isCurrent()) closeFile();
      if (fd === null) openFile();
      const lengths = nextBatch();
      if (lengths.length === 0) {
        rotate();
        continue;
      }
      const prefix = size === 0 ? header : '';
      const lines = new Array(lengths.length);
      for (let i = 0; i < lengths.length; i++) lines[i] = pending.at(i);
      try {
        written(writeRecords(Buffer.from(prefix + lines.join('')), Buffer.byteLength(prefix), lengths));
      } catch (error) {
        written(error.recordsWritten || 0);
        throw error;
      }
    }
  }

  function flush() {
    flushQueued = false;
    if (retryTimer) return;
    try {
      writePending();
    } catch (error) {
      closeFile();
      const message = describe(error);
      const now = Date.now();
      if (message !== failure) {
        say(`${message}; readings are kept and the file is tried again every ${retryMs / 1000} s`);
        saidAt = now;
      } else if (dropped > droppedSaid && now - saidAt >= warnEveryMs) {
        say(`${message} still: ${pending.length} records held, ${dropped} oldest dropped so far`);
        saidAt = now;
        droppedSaid = dropped;
      }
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
      say(`writing again (${heldWritten} held records written${lost})`);
      failure = null;
      dropped = 0;
      droppedSaid = 0;
      heldWritten = 0;
    }
  }

  function write(line) {
    if (stopped) return;
    pending.push(line);
    if (pending.length > maxPending) dropped += pending.drop(pending.length - maxPending);
    if (!flushQueued && !retryTimer) {
      flushQueued = true;
      setImmediate(flush);
    }
  }

  // Closes the file, so that the next write opens the path afresh (after an
  // outside rotation, say), and tries a waiting backlog at once.
  function reopen() {
    if (stopped) return;
    closeFile();
    if (retryTimer) {
      clearTimeout(retryTimer);
      retryTimer = null;
    }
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
    if (pending.length === 0 && dropped === 0) return;
    const lost = dropped > 0 ? ` (and ${dropped} older ones dropped while waiting)` : '';
    say(`${pending.length} records not written${lost}`);
  }

  return {
    write,
    flush,
    stop,
    reopen,
    pendingCount: () => pending.length,
    droppedCount: () => dropped,
    heldCapacity: () => pending.capacity,
    file,
  };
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
