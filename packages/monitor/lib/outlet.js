'use strict';
// The monitor's stdout when nobody may be reading it (a pipe to a stalled
// program, a terminal on hold): what is written waits in the stream's
// memory, so the monitor bounds it rather than letting it grow for as long
// as it runs.
//
//   const out = createOutlet(process.stdout, { dropNotice: (n) => `${n} dropped\n` });
//   out.frame(text, redraw)   a table frame: skipped while the stream has not
//                             drained; redraw() is called once it has
//   out.record(text)          a record (data): held up to maxHeldBytes, beyond
//                             that dropped and counted; the count is written
//                             (dropNotice) once the stream takes records again;
//                             onStall() is called as the first of a run is dropped
//   out.droppedCount()        records dropped and not yet said on the stream
const DEFAULT_MAX_HELD_BYTES = 1024 * 1024;

function createOutlet(stream, { maxHeldBytes = DEFAULT_MAX_HELD_BYTES, dropNotice = null, onStall = null } = {}) {
  let dropped = 0;
  let total = 0;
  let redraw = null;
  let listening = false;

  function onDrain() {
    listening = false;
    if (dropped > 0 && dropNotice) {
      const count = dropped;
      dropped = 0;
      stream.write(dropNotice(count));
    }
    const again = redraw;
    redraw = null;
    if (again) again();
  }

  function waitForDrain() {
    if (listening) return;
    listening = true;
    stream.once('drain', onDrain);
  }

  function isBackedUp() {
    return stream.writableNeedDrain === true;
  }

  return {
    frame(text, redrawLater = null) {
      if (isBackedUp()) {
        redraw = redrawLater;
        waitForDrain();
        return false;
      }
      stream.write(text);
      return true;
    },
    record(text) {
      if ((stream.writableLength || 0) + text.length > maxHeldBytes) {
        if (dropped === 0 && onStall) onStall();
        dropped++;
        total++;
        waitForDrain();
        return false;
      }
      if (dropped > 0 && dropNotice && !isBackedUp()) onDrain();
      stream.write(text);
      return true;
    },
    droppedCount: () => dropped,
    droppedTotal: () => total,
  };
}

module.exports = { createOutlet, DEFAULT_MAX_HELD_BYTES };
