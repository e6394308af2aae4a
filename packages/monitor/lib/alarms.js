'use strict';
// Alarms of the boards named in the config, decided on each read:
//
//   high, low   an input's temperature above high or below low; cleared only
//               once it is back by the hysteresis (below high - hysteresis,
//               above low + hysteresis), so a value hovering at a threshold
//               raises one alarm, not one per read
//   failing     an input (or the ambient sensor) whose reads have failed for
//               longer than its failing-after; cleared by the next good read
//   missing     a board not attached for longer than its missing-after,
//               counted from the start of the monitor or from its detach;
//               cleared when it is read again
//
// A failed read leaves high and low as they are: the temperature is not
// known then. Thresholds are in °C, whatever unit the table shows.
//
// createAlarms(config).update(boards, time) takes one read of the loop and
// returns the alarms it raised and cleared, as records:
//   { time, type: 'alarm', state: 'raised' | 'cleared', kind, serialNumber,
//     input, label, value, threshold, error, since, message }
// input is a number, 'ambient', or null for a board's own alarm; value the
// temperature in °C (or null), error the library's code of a failing read.
const { labelOf } = require('./config');
const { UNITS } = require('./units');
const { AMBIENT, isFailed, isAmbient } = require('./readings');

function alarmKey(serialNumber, input, kind) {
  return `${serialNumber}/${input ?? ''}/${kind}`;
}

function createAlarms(initialConfig) {
  let config = initialConfig;
  const raised = new Map(); // key -> the record that raised it
  const failingSince = new Map(); // `${serial}/${input}` -> ms
  const missingSince = new Map(); // serial -> ms
  let startedAt = null;

  function change(changes, state, fields, time) {
    const key = alarmKey(fields.serialNumber, fields.input, fields.kind);
    if ((state === 'raised') === raised.has(key)) return;
    const record = {
      time: time.toISOString(),
      type: 'alarm',
      state,
      kind: fields.kind,
      serialNumber: fields.serialNumber,
      input: fields.input,
      label: labelOf(config, fields.serialNumber, fields.input),
      value: fields.value ?? null,
      threshold: fields.threshold ?? null,
      error: fields.error ?? null,
      since: fields.since ?? null,
    };
    record.message = describeAlarm(record, UNITS.C);
    if (state === 'raised') raised.set(key, record);
    else raised.delete(key);
    changes.push(record);
  }

  function checkValue(changes, serialNumber, input, rule, value, time) {
    const base = { serialNumber, input, value };
    if (rule.high !== null) {
      const isRaised = raised.has(alarmKey(serialNumber, input, 'high'));
      if (!isRaised && value > rule.high) change(changes, 'raised', { ...base, kind: 'high', threshold: rule.high }, time);
      else if (isRaised && value <= rule.high - rule.hysteresis) {
        change(changes, 'cleared', { ...base, kind: 'high', threshold: rule.high }, time);
      }
    }
    if (rule.low !== null) {
      const isRaised = raised.has(alarmKey(serialNumber, input, 'low'));
      if (!isRaised && value < rule.low) change(changes, 'raised', { ...base, kind: 'low', threshold: rule.low }, time);
      else if (isRaised && value >= rule.low + rule.hysteresis) {
        change(changes, 'cleared', { ...base, kind: 'low', threshold: rule.low }, time);
      }
    }
  }

  function checkRead(changes, board, serialNumber, input, result, time) {
    const rule = board.inputs.get(input);
    const key = `${serialNumber}/${input}`;
    const failingAfterSeconds = (rule && rule.failingAfterSeconds) ?? board.failingAfterSeconds;
    if (isFailed(result)) {
      if (!failingSince.has(key)) failingSince.set(key, time.getTime());
      const since = failingSince.get(key);
      if (failingAfterSeconds > 0 && time.getTime() - since > failingAfterSeconds * 1000) {
        const fields = { serialNumber, input, kind: 'failing', error: result.err, since: new Date(since).toISOString() };
        change(changes, 'raised', { ...fields, threshold: failingAfterSeconds }, time);
      }
      return;
    }
    failingSince.delete(key);
    change(changes, 'cleared', { serialNumber, input, kind: 'failing', value: result.temperature }, time);
    if (rule) checkValue(changes, serialNumber, input, rule, result.temperature, time);
  }

  function update(boards, time = new Date()) {
    const changes = [];
    if (startedAt === null) startedAt = time.getTime();
    const read = new Map(boards.map((board) => [board.serialNumber, board]));
    for (const [serialNumber, board] of config.boards) {
      const current = read.get(serialNumber);
      if (!current) {
        if (!missingSince.has(serialNumber)) missingSince.set(serialNumber, startedAt);
        const since = missingSince.get(serialNumber);
        if (board.missingAfterSeconds > 0 && time.getTime() - since > board.missingAfterSeconds * 1000) {
          const fields = { serialNumber, input: null, kind: 'missing', since: new Date(since).toISOString() };
          change(changes, 'raised', { ...fields, threshold: board.missingAfterSeconds }, time);
        }
        continue;
      }
      missingSince.delete(serialNumber);
      change(changes, 'cleared', { serialNumber, input: null, kind: 'missing' }, time);
      for (const reading of current.readings) checkRead(changes, board, serialNumber, reading.input, reading, time);
      if (current.ambient) checkRead(changes, board, serialNumber, AMBIENT, current.ambient, time);
    }
    return changes;
  }

  // A board unplugged now is missing from now on, not from its last read.
  function detached(serialNumber, time = new Date()) {
    if (config.boards.has(serialNumber)) missingSince.set(serialNumber, time.getTime());
  }

  // Whether the config still has the rule that raised the record.
  function isWatched(record) {
    const board = config.boards.get(record.serialNumber);
    if (!board) return false;
    const rule = record.input === null ? null : board.inputs.get(record.input);
    switch (record.kind) {
      case 'missing':
        return board.missingAfterSeconds > 0;
      case 'failing':
        return ((rule && rule.failingAfterSeconds) ?? board.failingAfterSeconds) > 0;
      default:
        return Boolean(rule) && rule[record.kind] !== null;
    }
  }

  // Takes a new config (a reload): alarms whose rule is gone are cleared,
  // and returned as the changes; a board new to the config counts as
  // missing from now, not from the monitor's start.
  function setConfig(next, time = new Date()) {
    const before = config;
    config = next;
    const changes = [];
    for (const record of [...raised.values()]) {
      if (isWatched(record)) continue;
      const { serialNumber, input, kind } = record;
      change(changes, 'cleared', { serialNumber, input, kind }, time);
    }
    for (const serial of [...missingSince.keys()]) if (!config.boards.has(serial)) missingSince.delete(serial);
    if (startedAt !== null) {
      for (const serial of config.boards.keys()) {
        if (!before.boards.has(serial) && !missingSince.has(serial)) missingSince.set(serial, time.getTime());
      }
    }
    return changes;
  }

  return { update, detached, setConfig, raised: () => [...raised.values()] };
}

function where(record) {
  const label = record.label ? ` (${record.label})` : '';
  if (record.input === null) return `board ${record.serialNumber}${label}`;
  const input = isAmbient(record.input) ? AMBIENT : `input ${record.input}`;
  return `board ${record.serialNumber} ${input}${label}`;
}

// The alarm as one line for people, temperatures in `unit`.
function describeAlarm(record, unit) {
  const degrees = (value) => `${unit.fromCelsius(value).toFixed(2)} ${unit.symbol}`;
  const head = `alarm ${record.state}: ${record.kind}, ${where(record)}`;
  if (record.state === 'cleared') {
    return record.value === null ? head : `${head}: ${degrees(record.value)}`;
  }
  switch (record.kind) {
    case 'high':
      return `${head}: ${degrees(record.value)} above ${degrees(record.threshold)}`;
    case 'low':
      return `${head}: ${degrees(record.value)} below ${degrees(record.threshold)}`;
    case 'failing':
      return `${head}: reads failing for more than ${record.threshold} s (error ${record.error})`;
    default:
      return `${head}: not attached for more than ${record.threshold} s`;
  }
}

// An output of the loop that decides the alarms on each read and emits
// each change as the loop's 'alarm' event. Mount it after the outputs that
// show readings, so that a reading comes before the alarm it raised.
function alarmsOutput(loop, config) {
  const alarms = createAlarms(config);
  return {
    alarms,
    // A reloaded config; the alarms it no longer has are cleared.
    setConfig(next, time = new Date()) {
      for (const record of alarms.setConfig(next, time)) loop.emit('alarm', record);
    },
    readings(boards, time) {
      for (const record of alarms.update(boards, time)) loop.emit('alarm', record);
    },
    detached(device, event) {
      if (!event || !event.stillOpen) alarms.detached(device.serialNumber, event ? event.time : new Date());
    },
  };
}

module.exports = { createAlarms, alarmsOutput, describeAlarm, alarmKey };
