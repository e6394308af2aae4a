'use strict';
// The dashboard's recent readings: for every board, the time of each read
// with each input's temperature and the ambient, over the last windowMs.
//
// Each board keeps fixed-size rings sized for the window at the read
// interval (at most maxSamples reads), allocated once when the board is
// first read: memory stays flat however long the monitor runs. A failed
// read is a gap (NaN in the ring, null outside). A board whose newest read
// has left the window is forgotten.

const DEFAULT_MAX_SAMPLES = 20000;

function createRing(capacity, inputCount) {
  return {
    deviceName: null,
    capacity,
    start: 0,
    length: 0,
    times: new Float64Array(capacity),
    inputs: Array.from({ length: inputCount }, () => new Float64Array(capacity)),
    ambient: new Float64Array(capacity),
  };
}

function valueOf(reading) {
  return reading && Number.isFinite(reading.temperature) ? reading.temperature : NaN;
}

function ringPush(ring, timeMs, readings, ambient) {
  let slot;
  if (ring.length < ring.capacity) {
    slot = (ring.start + ring.length) % ring.capacity;
    ring.length++;
  } else {
    slot = ring.start;
    ring.start = (ring.start + 1) % ring.capacity;
  }
  ring.times[slot] = timeMs;
  ring.inputs.forEach((values, input) => {
    values[slot] = valueOf(readings.find((reading) => reading.input === input));
  });
  ring.ambient[slot] = valueOf(ambient);
}

function ringDropBefore(ring, oldestMs) {
  while (ring.length > 0 && ring.times[ring.start] < oldestMs) {
    ring.start = (ring.start + 1) % ring.capacity;
    ring.length--;
  }
}

function ringNewest(ring) {
  return ring.length === 0 ? -Infinity : ring.times[(ring.start + ring.length - 1) % ring.capacity];
}

function ringValues(ring, values, convert) {
  const out = new Array(ring.length);
  for (let i = 0; i < ring.length; i++) out[i] = convert(values[(ring.start + i) % ring.capacity]);
  return out;
}

const orNull = (value) => (Number.isNaN(value) ? null : value);

function createHistory({ windowMs, intervalMs, maxSamples = DEFAULT_MAX_SAMPLES }) {
  // One read more than the window holds, for the read that lands right on its edge.
  const capacity = Math.max(2, Math.min(maxSamples, Math.ceil(windowMs / intervalMs) + 1));
  const rings = new Map(); // serial -> ring

  function forgetOld(nowMs) {
    const oldest = nowMs - windowMs;
    for (const [serial, ring] of rings) {
      ringDropBefore(ring, oldest);
      if (ring.length === 0) rings.delete(serial);
    }
  }

  // One read of every open board, as the loop gives it: [{ serialNumber,
  // details, readings, ambient }]. A board that comes back with another
  // number of inputs starts afresh.
  function record(boards, time = new Date()) {
    const timeMs = time.getTime();
    for (const board of boards) {
      const inputCount = board.details ? board.details.numberOfInputs : board.readings.length;
      let ring = rings.get(board.serialNumber);
      if (!ring || ring.inputs.length !== inputCount) {
        ring = createRing(capacity, inputCount);
        rings.set(board.serialNumber, ring);
      }
      if (board.details) ring.deviceName = board.details.deviceName ?? null;
      ringPush(ring, timeMs, board.readings, board.ambient);
    }
    forgetOld(timeMs);
  }

  // The board's reads in uPlot's column form: times in seconds, then one
  // column per input and the ambient, oldest first; with the board's name,
  // for a board that is gone by now.
  function series(serial) {
    const ring = rings.get(serial);
    if (!ring) return null;
    return {
      deviceName: ring.deviceName,
      times: ringValues(ring, ring.times, (ms) => ms / 1000),
      inputs: ring.inputs.map((values) => ringValues(ring, values, orNull)),
      ambient: ringValues(ring, ring.ambient, orNull),
    };
  }

  function serials() {
    return [...rings.keys()].sort((a, b) => a - b);
  }

  function newest(serial) {
    const ring = rings.get(serial);
    return ring ? ringNewest(ring) : -Infinity;
  }

  return { record, series, serials, newest, forgetOld, capacity, windowMs };
}

module.exports = { createHistory, DEFAULT_MAX_SAMPLES };
