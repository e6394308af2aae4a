'use strict';
// The --log output of the loop: a record per reading (every input and the
// ambient sensor of every board read) and per alarm raised or cleared.
//
// CSV when the file name ends in .csv, with a header at the top of each new
// file:
//   time,serial,label,input,temperature_celsius,error,alarm
// time in ISO 8601 UTC; input a number or "ambient" (empty for a board's
// own alarm); error the library's code of a failed read; alarm, on the
// records of alarms, the state and kind ("raised high"). Board errors are
// rows too. Any other name: NDJSON, the records of --json.
const { createLogFile } = require('./log-file');
const json = require('./json');
const { AMBIENT, isFailed } = require('./readings');
const { labelOf: labelOfConfig } = require('./config');

const CSV_COLUMNS = ['time', 'serial', 'label', 'input', 'temperature_celsius', 'error', 'alarm'];

function isCsvFile(file) {
  return /\.csv$/i.test(file);
}

// A text that a spreadsheet would take for a formula (OWASP's CSV
// injection rule: a cell starting with =, +, -, @, a tab or a carriage
// return) gets a ' in front, and is quoted. Only texts (labels): numbers,
// a negative temperature among them, are written as they are.
const FORMULA_START = /^[=+\-@\t\r]/;

// A CSV field, quoted when it holds a comma, a quote or a line break.
function csvField(value) {
  const text = value === null || value === undefined ? '' : String(value);
  if (typeof value === 'string' && FORMULA_START.test(text)) return `"'${text.replace(/"/g, '""')}"`;
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

function csvRow(fields) {
  return `${fields.map(csvField).join(',')}\n`;
}

function csvReading(time, serialNumber, label, input, value) {
  const temperature = isFailed(value) ? '' : value.temperature;
  return csvRow([time, serialNumber, label, input, temperature, isFailed(value) ? value.err : '', '']);
}

function csvAlarm(record) {
  const alarm = `${record.state} ${record.kind}`;
  return csvRow([record.time, record.serialNumber, record.label, record.input, '', record.error, alarm]);
}

// An alarm's row leaves temperature_celsius empty: the reading it was raised
// or cleared on is the row before it, with the same time, and a column that
// repeated it would count it twice in any sum over the file.
//
// A board error is a row of its own: no input, its code under error, and
// "board error: DESCRIPTION" in the last column.
function csvBoardError(time, serialNumber, label, error) {
  return csvRow([time, serialNumber, label, '', '', error.code, `board error: ${error.description ?? ''}`]);
}

function createLogOutput(file, { config = null, labels = null, errorName, maxBytes, keep, retryMs, stderr } = {}) {
  const csv = isCsvFile(file);
  // Labels from a function when the config can change under the monitor (a reload).
  const labelOf = labels ? (_config, serial, input) => labels(serial, input) : labelOfConfig;
  const log = createLogFile(file, { header: csv ? csvRow(CSV_COLUMNS) : '', maxBytes, keep, retryMs, stderr });

  function readings(boards, time = new Date()) {
    const iso = time.toISOString();
    for (const board of boards) {
      const serial = board.serialNumber;
      for (const reading of board.readings) {
        const label = labelOf(config, serial, reading.input);
        log.write(
          csv
            ? csvReading(iso, serial, label, reading.input, reading)
            : json.reading(serial, reading, time, { errorName, label }),
        );
      }
      if (!board.ambient) continue;
      const label = labelOf(config, serial, AMBIENT);
      log.write(
        csv
          ? csvReading(iso, serial, label, AMBIENT, board.ambient)
          : json.ambient(serial, board.ambient, time, { errorName, label }),
      );
    }
  }

  function alarm(record) {
    log.write(csv ? csvAlarm(record) : json.alarm(record));
  }

  function boardError(error, event) {
    const time = event && event.time ? event.time : new Date();
    const label = labelOf(config, error.serialNumber);
    log.write(csv ? csvBoardError(time.toISOString(), error.serialNumber, label, error) : json.error(error, time));
  }

  return { readings, alarm, boardError, reopen: () => log.reopen(), stop: () => log.stop(), file: log };
}

module.exports = { createLogOutput, isCsvFile, csvField, CSV_COLUMNS };
