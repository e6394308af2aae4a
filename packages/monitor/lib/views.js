'use strict';
// What each mode shows on stdout: the live table, a plain table each
// period, NDJSON records, or one snapshot.
const render = require('./render');
const json = require('./json');
const { AMBIENT } = require('./readings');
const { createOutlet } = require('./outlet');

// Reads kept per input: the live table's sparklines.
const HISTORY_LENGTH = 30;

// What each mode does with the notice, the events and each period's reads.
function createView(mode, context) {
  switch (mode) {
    case 'json':
      return jsonView(context);
    case 'live':
      return liveView(context);
    case 'plain':
      return plainView(context);
    default:
      return snapshotView(context);
  }
}

function noop() {}

function isSet(value) {
  return value !== undefined && value !== '' && value !== '0';
}

// Records go to stdout as long as it takes them; beyond a bounded backlog
// they are dropped, counted and the count said, on stdout once it drains
// and on stderr at exit if it never does.
function jsonView({ io, options, state, notice, errorName, labels }) {
  const out = createOutlet(io.stdout, {
    dropNotice: (count) => json.notice(`${count} records dropped: stdout was not read`),
    onStall: () => io.stderr.write('calorix-monitor: stdout is not being read: records are dropped, and counted, until it is\n'),
  });
  const write = (text) => out.record(text);
  return {
    stop() {
      const count = out.droppedCount();
      if (count > 0) io.stderr.write(`calorix-monitor: ${count} records dropped: stdout was not read\n`);
    },
    start() {
      if (notice) write(json.notice(notice));
    },
    event(event) {
      if (options.once) return;
      if (event.type === 'error') write(json.error(event.error, event.time));
      else if (event.type === 'note') write(json.notice(event.message, event.time));
      else write(json.deviceEvent(event.type, event.device, event.time));
    },
    readings(read) {
      const now = new Date();
      for (const board of read) writeBoard(board, now);
    },
    alarm(record) {
      write(json.alarm(record));
    },
    snapshot(read) {
      const now = new Date();
      const bySerial = new Map(read.map((board) => [board.serialNumber, board]));
      for (const device of state.devices()) {
        const board = bySerial.get(device.serialNumber);
        write(json.line('device', { device: board ? board.details : device }, now));
        if (board) writeBoard(board, now);
      }
    },
  };

  function writeBoard(board, now) {
    const serial = board.serialNumber;
    for (const reading of board.readings) {
      write(json.reading(serial, reading, now, { errorName, label: labels(serial, reading.input) }));
    }
    write(json.ambient(serial, board.ambient, now, { errorName, label: labels(serial, AMBIENT) }));
  }
}

function snapshotView({ io, options, state, notice, errorName, labels }) {
  return {
    start: noop,
    event: noop,
    readings: noop,
    snapshot() {
      const lines = render.snapshotLines({
        notice,
        boards: state.readBoards(),
        others: state.otherDevices(),
        errorName,
        unit: options.unit,
        labelOf: labels,
      });
      io.stdout.write(render.toText(lines));
    },
  };
}

// Output that is not a terminal: the notice, each event as a line, and a
// plain table each period.
function plainView({ io, options, state, notice, errorName, labels, alarmsOf }) {
  // Tables are skipped while stdout does not drain (the next read makes a
  // new one); event lines are held, within bounds, and counted when dropped.
  const out = createOutlet(io.stdout, { dropNotice: (count) => `— ${count} event lines dropped: stdout was not read\n` });
  return {
    start() {
      if (notice) io.stdout.write(`${notice}\n`);
    },
    stop() {
      const count = out.droppedCount();
      if (count > 0) io.stderr.write(`calorix-monitor: ${count} event lines dropped: stdout was not read\n`);
    },
    event(event) {
      out.record(`${render.eventText(event, errorName)}\n`);
    },
    readings() {
      if (options.quiet) return;
      const lines = render.snapshotLines({
        boards: state.readBoards(),
        others: state.otherDevices(),
        errorName,
        unit: options.unit,
        labelOf: labels,
        alarmsOf,
      });
      out.frame(`\n— ${render.clock(new Date())}\n${render.toText(lines)}`);
    },
    snapshot: noop,
  };
}

// The live table, redrawn in place on the alternate screen; q or Ctrl-C
// (raw keyboard input) quits.
function liveView({ io, options, state, notice, errorName, exit, restorers, labels, alarmsOf, active }) {
  const out = io.stdout;
  const color = !isSet(io.env.NO_COLOR) && io.env.TERM !== 'dumb';
  // A terminal on hold (Ctrl-S, a stalled ssh) takes no frames: they are
  // skipped, and the screen redrawn once it drains.
  const outlet = createOutlet(out);
  let redrawPending = false;

  function draw() {
    redrawPending = false;
    const rows = out.rows || 24;
    const lines = render.liveLines({
      notice,
      intervalMs: options.intervalMs,
      boards: state.readBoards(),
      others: state.otherDevices(),
      events: state.events(),
      errorName,
      rows,
      now: new Date(),
      historyLength: HISTORY_LENGTH,
      unit: options.unit,
      labelOf: labels,
      alarmsOf,
      alarms: [...active.values()],
    });
    outlet.frame(render.toFrame(lines, { columns: out.columns || 80, rows, color }), draw);
  }

  // Several events of one wake-up make one redraw.
  function redrawSoon() {
    if (redrawPending) return;
    redrawPending = true;
    setImmediate(draw);
  }

  function listenForKeys() {
    const stdin = io.stdin;
    if (!stdin || !stdin.isTTY) return;
    stdin.setRawMode(true);
    restorers.push(() => stdin.setRawMode(false));
    stdin.on('data', (chunk) => {
      // q, Q, Ctrl-C, Ctrl-D
      if ([...chunk].some((byte) => byte === 0x71 || byte === 0x51 || byte === 0x03 || byte === 0x04)) exit(0);
    });
    stdin.resume();
  }

  return {
    start() {
      out.write(render.SCREEN.enter);
      restorers.push(() => out.write(render.SCREEN.leave));
      listenForKeys();
      out.on('resize', draw);
      draw();
    },
    event() {
      redrawSoon();
    },
    readings() {
      redrawSoon();
    },
    alarm() {
      redrawSoon();
    },
    snapshot: noop,
  };
}

module.exports = { HISTORY_LENGTH, createView };
