'use strict';
// The reading loop every output of the monitor shares: it reads every open
// temperature board once per interval, and passes on the attach, detach and
// error events of the boards that the add-on's callbacks feed into it.
//
//   const loop = openLoop(require('calorix'), { intervalMs: 1000 });
//   loop.use({ readings(boards) { ... }, detached(device) { ... } });
//   loop.start();
//
// or, when the program creates the API object itself:
//
//   let loop;
//   const api = calorix({
//     onAttached: (devices) => loop.attached(devices),
//     onDetached: (devices) => loop.detached(devices),
//     onError: (errors) => loop.errored(errors),
//   });
//   loop = createLoop(api, { intervalMs: 1000 });
//
// Events (the loop is an EventEmitter; `loop.use(output)` subscribes the
// methods of the same names an output object has, and is the simple way in):
//
//   'attached'   (device, event)   a temperature board was opened
//   'detached'   (device, event)   a board was unplugged; it can no longer be
//                                  read, so outputs drop what they show of it.
//                                  A board plugged back in whose new attach comes
//                                  before its old detach (they arrive in separate
//                                  batches) gets its detach first all the same, at
//                                  the new attach; the late one is not passed on.
//                                  event.stillOpen is false (kept for outputs that
//                                  look at it)
//   'boardError' (error, event)    a board reported { serialNumber, code, description }
//   'note'       (message, event)  something the monitor itself did (the demo's churn)
//   'event'      (event)           any of the four above, as the record the state
//                                  keeps: { time, type: 'attached' | 'detached' |
//                                  'error' | 'note', device | error | message }
//   'readings'   (boards, time)    one read of every open board, ascending by
//                                  serial: [{ serialNumber, details, readings, ambient }]
//                                  with readings [{ input, temperature } | { input, err }]
//                                  and ambient { temperature } | { err }, as the add-on
//                                  gives them. A failed read carries the library's code.
//   'alarm'      (record)          an alarm raised or cleared (lib/alarms.js has
//                                  the record), emitted by the alarms output
//   'stop'       ()                the loop stopped; outputs flush and close
//
// Board errors are 'boardError', never 'error': an EventEmitter throws an
// 'error' event nobody listens to.
//
// Reads happen at the interval and, while the loop runs, once right after
// boards attach (the attaches of one wake-up make one read), so that a new
// board shows at once. Listeners run synchronously inside the read: an output
// that does slow work (network, disk) must queue it and return.
const { EventEmitter } = require('node:events');
const { createState } = require('./state');

const EVENT_NAMES = { attached: 'attached', detached: 'detached', error: 'boardError', note: 'note' };
const OUTPUT_METHODS = ['attached', 'detached', 'boardError', 'note', 'event', 'readings', 'alarm'];
const DEFAULT_STOP_TIMEOUT_MS = 2000;

// Reads every open temperature board: details (once per attach), every
// input's temperature and the ambient temperature.
function readBoards(api, state) {
  state.setDevices(api.Manager.listDevices());
  const read = [];
  for (const serial of state.openSerials()) {
    try {
      let details = state.details(serial);
      if (!details || details.numberOfInputs === 0) details = api.TemperatureSensor.getDetails(serial);
      const inputs = Array.from({ length: details.numberOfInputs }, (_, input) => input);
      const readings = inputs.length > 0 ? api.TemperatureSensor.getTemperature(serial, inputs) : [];
      const ambient = api.TemperatureSensor.getAmbient(serial);
      state.record(serial, { details, readings, ambient });
      read.push({ serialNumber: serial, details, readings, ambient });
    } catch (error) {
      // Unplugged since it was listed: its detach event is on the way.
      if (error.code !== 'SERIAL_NUMBER_NOT_VALID') throw error;
    }
  }
  return read;
}

function createLoop(api, { intervalMs = 1000, state = createState(), readOnAttach = true } = {}) {
  const loop = new EventEmitter();
  const outputs = [];
  let timer = null;
  let attachReadPending = false;
  let stopping = null;

  function pass(event) {
    const subject = event.type === 'error' ? event.error : event.type === 'note' ? event.message : event.device;
    loop.emit(EVENT_NAMES[event.type], subject, event);
    loop.emit('event', event);
  }

  function readNow() {
    const boards = readBoards(api, state);
    loop.emit('readings', boards, new Date());
    return boards;
  }

  function readSoonAfterAttach() {
    if (!timer || !readOnAttach || attachReadPending) return;
    attachReadPending = true;
    setImmediate(() => {
      attachReadPending = false;
      if (timer) readNow();
    });
  }

  function use(output) {
    for (const name of OUTPUT_METHODS) {
      if (typeof output[name] === 'function') loop.on(name, output[name].bind(output));
    }
    outputs.push(output);
    return loop;
  }

  function start() {
    if (!timer && !stopping) timer = setInterval(readNow, intervalMs);
    return loop;
  }

  // Stops reading, tells every output, and resolves once each output's
  // stop() (which may return a promise) has settled, or after timeoutMs.
  function stop({ timeoutMs = DEFAULT_STOP_TIMEOUT_MS } = {}) {
    if (stopping) return stopping;
    clearInterval(timer);
    timer = null;
    loop.emit('stop');
    const closing = outputs.map((output) =>
      typeof output.stop === 'function' ? Promise.resolve().then(() => output.stop()) : undefined,
    );
    let giveUp;
    const timeout = new Promise((resolve) => {
      giveUp = setTimeout(resolve, timeoutMs);
    });
    stopping = Promise.race([Promise.allSettled(closing), timeout]).then(() => clearTimeout(giveUp));
    return stopping;
  }

  return Object.assign(loop, {
    api,
    state,
    intervalMs,
    attached(devices) {
      for (const device of devices) for (const event of state.attached(device)) pass(event);
      if (devices.length > 0) readSoonAfterAttach();
    },
    detached(devices) {
      for (const device of devices) {
        const event = state.detached(device);
        if (!event) continue;
        event.stillOpen = state.isOpen(device.serialNumber);
        pass(event);
      }
    },
    errored(errors) {
      for (const error of errors) pass(state.errored(error));
    },
    note(message) {
      pass(state.note(message));
    },
    readNow,
    use,
    start,
    stop,
    isRunning: () => timer !== null,
  });
}

// Starts the add-on with callbacks that feed a new loop, and returns the
// loop (its API object is loop.api). The loop is not started.
function openLoop(calorix, options) {
  let loop = null;
  const api = calorix({
    onAttached: (devices) => loop.attached(devices),
    onDetached: (devices) => loop.detached(devices),
    onError: (errors) => loop.errored(errors),
  });
  loop = createLoop(api, options);
  return loop;
}

module.exports = { createLoop, openLoop, readBoards };
