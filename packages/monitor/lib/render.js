'use strict';
// Text output of the monitor: the board table (live with sparklines, or
// plain for a snapshot), the event log, and the escape sequences that
// redraw the live table in place.
//
// Lines are built as { text, style } and styled only after they are cut to
// the terminal's width, so that escape sequences never count as columns.

const { UNITS } = require('./units');
const { AMBIENT, isFailed } = require('./readings');

const BARS = '▁▂▃▄▅▆▇█';
const GAP = '·';
// Noise smaller than this does not fill the sparkline's whole height.
const MIN_SPARK_SPAN = 0.2;

const STYLES = {
  plain: ['', ''],
  bold: ['\x1b[1m', '\x1b[22m'],
  dim: ['\x1b[2m', '\x1b[22m'],
  red: ['\x1b[31m', '\x1b[39m'],
  yellow: ['\x1b[33m', '\x1b[39m'],
  green: ['\x1b[32m', '\x1b[39m'],
};

const SCREEN = {
  enter: '\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J',
  leave: '\x1b[?25h\x1b[?1049l',
};

// Control characters (C0, DEL, C1) and the marks that reorder text
// (bidirectional overrides and isolates) from a board or a config, made
// visible as escapes: a device name or an error description can neither
// move the cursor, retitle the terminal nor hide what follows it.
// eslint-disable-next-line no-control-regex
const INVISIBLE = /[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

function visible(text) {
  return String(text).replace(INVISIBLE, (char) => {
    const code = char.charCodeAt(0);
    return code <= 0xff ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u${code.toString(16).padStart(4, '0')}`;
  });
}

// One bar per value, scaled between the lowest and highest of them; a
// failed read (null) is a gap.
function sparkline(values, width = 30) {
  const recent = values.slice(-width);
  const numbers = recent.filter((value) => Number.isFinite(value));
  if (numbers.length === 0) return recent.map(() => GAP).join('');
  let low = Math.min(...numbers);
  let high = Math.max(...numbers);
  if (high - low < MIN_SPARK_SPAN) {
    const middle = (low + high) / 2;
    low = middle - MIN_SPARK_SPAN / 2;
    high = middle + MIN_SPARK_SPAN / 2;
  }
  const top = BARS.length - 1;
  return recent
    .map((value) => {
      if (!Number.isFinite(value)) return GAP;
      return BARS[Math.min(top, Math.max(0, Math.round(((value - low) / (high - low)) * top)))];
    })
    .join('');
}

// A temperature given in °C, shown in `unit`.
function formatTemperature(value, unit = UNITS.C) {
  const shown = unit.fromCelsius(value);
  const text = Number.isFinite(shown) ? shown.toFixed(2) : String(shown);
  return `${text.padStart(8)} ${unit.symbol}`;
}

function formatError(code, errorName) {
  const name = errorName(code);
  return name ? `error ${code} ${name}` : `error ${code}`;
}

// A reading or an ambient value, {temperature} or {err}, in the table's
// value column; a failure's name, when known, goes at the end of the row.
function formatValue(value, unit) {
  if (!value) return '       –   ';
  return isFailed(value) ? `error ${value.err}` : formatTemperature(value.temperature, unit);
}

function errorSuffix(value, errorName) {
  const name = value && isFailed(value) ? errorName(value.err) : undefined;
  return name ? `  ${name}` : '';
}

function clock(time) {
  return [time.getHours(), time.getMinutes(), time.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

function pad(text, width) {
  return String(text).padEnd(width);
}

// Table lines of the open boards, one row per board and one per input.
// Labels come from labelOf(serial, input), input undefined for the board's.
// alarmsOf(serial, input) gives the kinds of the alarms raised on a row.
function boardLines(
  boards,
  { sparklines, errorName, historyLength = 30, unit = UNITS.C, labelOf = () => null, alarmsOf = () => [] },
) {
  if (boards.length === 0) return [{ text: '  no temperature board attached', style: 'dim' }];
  const serialWidth = Math.max(6, ...boards.map((board) => String(board.serialNumber).length));
  const nameWidth = Math.min(34, Math.max(6, ...boards.map((board) => board.details.deviceName.length)));
  const lines = [
    { text: `${pad('SERIAL', serialWidth)}  ${pad('DEVICE', nameWidth)}  ${pad('ID', 4)} AMBIENT`, style: 'dim' },
  ];
  for (const board of boards) {
    const { details } = board;
    const name = pad(details.deviceName.slice(0, nameWidth), nameWidth);
    const ambient = `${formatValue(board.ambient, unit)}${errorSuffix(board.ambient, errorName)}`;
    const label = labelSuffix(labelOf(board.serialNumber));
    const ambientAlarms = alarmsOf(board.serialNumber, AMBIENT);
    lines.push({
      text: `${pad(board.serialNumber, serialWidth)}  ${name}  ${pad(details.deviceId, 4)}${ambient}${label}${alarmSuffix(ambientAlarms)}`,
      style: (board.ambient && isFailed(board.ambient)) || ambientAlarms.length > 0 ? 'red' : 'bold',
    });
    for (const { reading, thermocoupleType, history } of board.inputs) {
      const failed = isFailed(reading);
      let text = `  input ${pad(reading.input, 3)} ${pad(thermocoupleType, 7)} ${pad(formatValue(reading, unit), 11)}`;
      if (sparklines) text += `  ${sparkline(history, historyLength)}${failed ? '' : rangeOf(history, unit)}`;
      text += labelSuffix(labelOf(board.serialNumber, reading.input));
      text += errorSuffix(reading, errorName);
      const alarms = alarmsOf(board.serialNumber, reading.input);
      text += alarmSuffix(alarms);
      lines.push({ text, style: failed || alarms.length > 0 ? 'red' : 'plain' });
    }
  }
  return lines;
}

function rangeOf(history, unit) {
  const numbers = history.filter((value) => Number.isFinite(value)).map(unit.fromCelsius);
  if (numbers.length < 2) return '';
  return `  ${Math.min(...numbers).toFixed(2)} … ${Math.max(...numbers).toFixed(2)}`;
}

function labelSuffix(label) {
  return label ? `  ${label}` : '';
}

// The mark of a row whose alarms are raised: "  ! ALARM high, low".
function alarmSuffix(kinds) {
  return kinds.length > 0 ? `  ! ALARM ${kinds.join(', ')}` : '';
}

// Raised alarms of boards the table has no row for (a missing board).
function unseenAlarmLines(alarms, boards) {
  const shown = new Set(boards.map((board) => board.serialNumber));
  const unseen = alarms.filter((record) => !shown.has(record.serialNumber));
  if (unseen.length === 0) return [];
  return [
    { text: '', style: 'plain' },
    ...unseen.map((record) => ({
      text: `! ALARM ${record.kind}  board ${record.serialNumber}${record.label ? `  ${record.label}` : ''}`,
      style: 'red',
    })),
  ];
}

function otherDeviceLines(devices) {
  if (devices.length === 0) return [];
  return [
    { text: '', style: 'plain' },
    { text: 'Other devices (not temperature boards, not opened)', style: 'dim' },
    ...devices.map((device) => ({
      text: `${pad(device.serialNumber, 8)}  ${device.deviceName || '(no name)'}  (id ${device.deviceId})`,
      style: 'plain',
    })),
  ];
}

function describeDevice(device) {
  return `${pad(device.serialNumber, 8)}  ${device.deviceName || '(no name)'} (id ${device.deviceId})`;
}

function eventText(event, errorName) {
  return visible(eventLine(event, errorName));
}

function eventLine(event, errorName) {
  const time = clock(event.time);
  switch (event.type) {
    case 'attached':
    case 'detached':
      return `${time}  ${pad(event.type, 8)}  ${describeDevice(event.device)}`;
    case 'error': {
      const { serialNumber, code, description } = event.error;
      const text = description ? `: ${description}` : '';
      return `${time}  ${pad('error', 8)}  ${pad(serialNumber, 8)}  ${formatError(code, errorName)}${text}`;
    }
    default:
      return `${time}  ${pad('note', 8)}  ${event.message}`;
  }
}

const EVENT_STYLES = { attached: 'green', detached: 'yellow', error: 'red', note: 'dim' };

function eventLines(events, limit, errorName) {
  const shown = limit > 0 ? events.slice(-limit) : [];
  const lines = [{ text: '', style: 'plain' }, { text: 'Events', style: 'dim' }];
  if (shown.length === 0) lines.push({ text: '  none yet', style: 'dim' });
  for (const event of shown) lines.push({ text: eventText(event, errorName), style: EVENT_STYLES[event.type] });
  return lines;
}

// The whole live screen: notice, header, table, other devices and as many
// of the latest events as fit in `rows`.
function liveLines({
  notice,
  intervalMs,
  boards,
  others,
  events,
  errorName,
  rows,
  now,
  historyLength,
  unit,
  labelOf,
  alarmsOf,
  alarms = [],
}) {
  const head = [];
  if (notice) head.push({ text: notice, style: 'yellow' });
  head.push({ text: `calorix monitor · every ${intervalMs} ms · q quits · ${clock(now)}`, style: 'bold' });
  head.push({ text: '', style: 'plain' });
  const body = [
    ...boardLines(boards, { sparklines: true, errorName, historyLength, unit, labelOf, alarmsOf }),
    ...unseenAlarmLines(alarms, boards),
    ...otherDeviceLines(others),
  ];
  const used = head.length + body.length + 3;
  const eventRoom = Math.max(3, rows - used);
  return [...head, ...body, ...eventLines(events, eventRoom, errorName)];
}

// The snapshot printed by --once without --json.
function snapshotLines({ notice, boards, others, errorName, unit, labelOf, alarmsOf }) {
  const lines = [];
  if (notice) lines.push({ text: notice, style: 'plain' });
  lines.push(...boardLines(boards, { sparklines: false, errorName, unit, labelOf, alarmsOf }));
  lines.push(...otherDeviceLines(others));
  return lines;
}

function fit(text, width) {
  if (!width || text.length <= width) return text;
  const chars = Array.from(text);
  return chars.length <= width ? text : `${chars.slice(0, Math.max(0, width - 1)).join('')}…`;
}

function styled({ text, style }, color) {
  const [open, close] = STYLES[style] || STYLES.plain;
  return color && open ? `${open}${text}${close}` : text;
}

// Plain text of lines, for output that is not a terminal.
function toText(lines) {
  return lines.map((line) => `${visible(line.text)}\n`).join('');
}

// One frame of the live screen: written from the top-left corner over the
// previous frame, each line cleared to its end and everything below cleared,
// cut to the terminal's size so that nothing wraps or scrolls.
function toFrame(lines, { columns, rows, color }) {
  let shown = lines;
  if (rows && lines.length > rows) {
    shown = lines.slice(0, rows - 1).concat({ text: `… ${lines.length - rows + 1} more lines`, style: 'dim' });
  }
  const body = shown.map((line) => `${styled({ ...line, text: fit(visible(line.text), columns) }, color)}\x1b[K`).join('\n');
  return `\x1b[H${body}\x1b[J`;
}

module.exports = {
  sparkline,
  formatTemperature,
  formatValue,
  boardLines,
  eventText,
  visible,
  liveLines,
  snapshotLines,
  toText,
  toFrame,
  fit,
  clock,
  SCREEN,
  BARS,
};
