'use strict';
// The dashboard's recent readings: for every board, the time of each read
// with each input's temperature and the ambient, over the last windowMs,
// whatever the read interval.
//
// Each board keeps its newest reads as they are, in a fixed ring (at most
// maxSamples reads, allocated once when the board is first read), and the
// older ones of the window downsampled: reads leaving the ring go into
// buckets of windowMs / BUCKETS, each of which keeps, per column, the
// lowest and the highest value (a chart of them keeps every excursion). So
// memory and the size of a snapshot are bounded however long the window
// and however short the interval, and the window asked for is the window
// shown. A failed read is a gap (NaN in the ring, null outside); a bucket
// whose reads of an input all failed is a gap too. A board whose newest
// read has left the window is forgotten.
const { createQueue } = require('./queue');

const DEFAULT_MAX_SAMPLES = 1200;
const BUCKETS = 600;

function createRing(capacity, inputCount) {
  return {
    deviceName: null,
    capacity,
    start: 0,
    length: 0,
    times: new Float64Array(capacity),
    inputs: Array.from({ length: inputCount }, () => new Float64Array(capacity)),
    ambient: new Float64Array(capacity),
    buckets: createQueue(),
  };
}

function valueOf(reading) {
  return reading && Number.isFinite(reading.temperature) ? reading.temperature : NaN;
}

// A bucket: the first and last time folded in, how many reads, and per
// column (the inputs, then the ambient) the lowest and highest value.
function createBucket(index, columns) {
  return { index, first: 0, last: 0, count: 0, low: new Float64Array(columns).fill(NaN), high: new Float64Array(columns).fill(NaN) };
}

function fold(bucket, column, value) {
  if (Number.isNaN(value)) return;
  if (!(bucket.low[column] <= value)) bucket.low[column] = value;
  if (!(bucket.high[column] >= value)) bucket.high[column] = value;
}

// The read in `slot`, leaving the ring, goes into its bucket.
function foldOut(ring, slot, bucketMs) {
  const time = ring.times[slot];
  const index = Math.floor(time / bucketMs);
  const columns = ring.inputs.length + 1;
  let bucket = ring.buckets.length > 0 ? ring.buckets.at(ring.buckets.length - 1) : null;
  if (!bucket || bucket.index !== index) {
    bucket = createBucket(index, columns);
    bucket.first = time;
    ring.buckets.push(bucket);
  }
  bucket.last = time;
  bucket.count++;
  ring.inputs.forEach((values, input) => fold(bucket, input, values[slot]));
  fold(bucket, columns - 1, ring.ambient[slot]);
}

function ringPush(ring, timeMs, readings, ambient, bucketMs) {
  let slot;
  if (ring.length < ring.capacity) {
    slot = (ring.start + ring.length) % ring.capacity;
    ring.length++;
  } else {
    slot = ring.start;
    foldOut(ring, slot, bucketMs);
    ring.start = (ring.start + 1) % ring.capacity;
  }
  ring.times[slot] = timeMs;
  ring.inputs.forEach((values, input) => {
    values[slot] = valueOf(readings.find((reading) => reading.input === input));
  });
  ring.ambient[slot] = valueOf(ambient);
}

function ringDropBefore(ring, oldestMs) {
  while (ring.buckets.length > 0 && ring.buckets.at(0).last < oldestMs) ring.buckets.shift();
  while (ring.length > 0 && ring.times[ring.start] < oldestMs) {
    ring.start = (ring.start + 1) % ring.capacity;
    ring.length--;
  }
}

function ringNewest(ring) {
  if (ring.length > 0) return ring.times[(ring.start + ring.length - 1) % ring.capacity];
  return ring.buckets.length > 0 ? ring.buckets.at(ring.buckets.length - 1).last : -Infinity;
}

const orNull = (value) => (Number.isNaN(value) ? null : value);

// The board's reads in uPlot's column form, oldest first: the buckets (a
// row of lows at the first time folded in and, for a bucket of more than
// one read, a row of highs at the last), then the reads of the ring.
function ringSeries(ring) {
  const times = [];
  const inputs = ring.inputs.map(() => []);
  const ambient = [];
  const columns = ring.inputs.length + 1;
  const row = (timeMs, values) => {
    times.push(timeMs / 1000);
    for (let c = 0; c < columns - 1; c++) inputs[c].push(orNull(values[c]));
    ambient.push(orNull(values[columns - 1]));
  };
  for (let b = 0; b < ring.buckets.length; b++) {
    const bucket = ring.buckets.at(b);
    row(bucket.first, bucket.low);
    if (bucket.count > 1) row(bucket.last, bucket.high);
  }
  const firstRead = times.length;
  const values = new Array(columns);
  for (let i = 0; i < ring.length; i++) {
    const slot = (ring.start + i) % ring.capacity;
    ring.inputs.forEach((column, c) => (values[c] = column[slot]));
    values[columns - 1] = ring.ambient[slot];
    row(ring.times[slot], values);
  }
  return { times, inputs, ambient, downsampled: firstRead };
}

function createHistory({ windowMs, intervalMs, maxSamples = DEFAULT_MAX_SAMPLES }) {
  // One read more than the window holds, for the read that lands right on its edge.
  const capacity = Math.max(2, Math.min(maxSamples, Math.ceil(windowMs / intervalMs) + 1));
  const bucketMs = Math.max(1, Math.ceil(windowMs / BUCKETS));
  const rings = new Map(); // serial -> ring

  function forgetOld(nowMs) {
    const oldest = nowMs - windowMs;
    for (const [serial, ring] of rings) {
      ringDropBefore(ring, oldest);
      if (ring.length === 0 && ring.buckets.length === 0) rings.delete(serial);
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
      ringPush(ring, timeMs, board.readings, board.ambient, bucketMs);
    }
    forgetOld(timeMs);
  }

  // The board's reads in uPlot's column form: times in seconds, then one
  // column per input and the ambient, oldest first; with the board's name,
  // for a board that is gone by now. `downsampled` is the number of rows at
  // the start that are bucket lows and highs (bucketSeconds wide) rather
  // than reads.
  function series(serial) {
    const ring = rings.get(serial);
    if (!ring) return null;
    const { times, inputs, ambient, downsampled } = ringSeries(ring);
    const out = { deviceName: ring.deviceName, times, inputs, ambient };
    if (downsampled > 0) Object.assign(out, { downsampled, bucketSeconds: bucketMs / 1000 });
    return out;
  }

  function serials() {
    return [...rings.keys()].sort((a, b) => a - b);
  }

  function newest(serial) {
    const ring = rings.get(serial);
    return ring ? ringNewest(ring) : -Infinity;
  }

  // The most rows series() gives for a board.
  const maxRows = capacity + 2 * (BUCKETS + 2);

  return { record, series, serials, newest, forgetOld, capacity, maxRows, bucketMs, windowMs };
}

module.exports = { createHistory, DEFAULT_MAX_SAMPLES, BUCKETS };
