'use strict';
// Texts from boards and the config that try to act on what shows them: the
// terminal (escape sequences, reordering marks) and a spreadsheet opening
// the CSV log (formulas).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const render = require('../lib/render');
const { createLogOutput, csvField } = require('../lib/log');
const { parseConfig } = require('../lib/config');

// Every control character but the line breaks between lines.
// eslint-disable-next-line no-control-regex
const CONTROL = /[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]/;

const HOSTILE = [
  ['a title change (OSC)', '\x1b]0;owned\x07', '\\x1b]0;owned\\x07'],
  ['a screen clear (CSI)', 'x\x1b[2J\x1b[H', 'x\\x1b[2J\\x1b[H'],
  ['a C1 CSI', 'x\x9b31m', 'x\\x9b31m'],
  ['a carriage return over the line', 'ok\rFAKE', 'ok\\x0dFAKE'],
  ['a right-to-left override', 'abc\u202edef', 'abc\\u202edef'],
];

test('terminal: control characters of board and config texts are shown as escapes, in events, the table and plain text', async (t) => {
  const time = new Date(2026, 2, 1, 12, 0, 0);
  for (const [what, text, shown] of HOSTILE) {
    await t.test(what, () => {
      const events = [
        { time, type: 'error', error: { serialNumber: 7, code: 109, description: text } },
        { time, type: 'note', message: text },
        { time, type: 'attached', device: { serialNumber: 7, deviceName: text, deviceId: 50 } },
      ];
      for (const event of events) {
        const line = render.eventText(event, () => undefined);
        assert.doesNotMatch(line, CONTROL, `${what} in a ${event.type} event`);
        assert.ok(line.includes(shown), `${what} in a ${event.type} event: ${line}`);
      }
      const boards = [
        {
          serialNumber: 7,
          details: { deviceName: text, deviceId: 50 },
          ambient: { temperature: 22 },
          inputs: [{ reading: { input: 0, temperature: 20 }, thermocoupleType: 'K', history: [20] }],
        },
      ];
      const lines = render.liveLines({
        notice: null,
        intervalMs: 1000,
        boards,
        others: [{ serialNumber: 9, deviceName: text, deviceId: 1 }],
        events,
        errorName: () => undefined,
        rows: 40,
        now: time,
        historyLength: 30,
        labelOf: () => text,
      });
      // The frame's own sequences: home, clear to the end of the line, and below.
      const frame = render.toFrame(lines, { columns: 200, rows: 40, color: false }).replace(/\x1b\[[HKJ]/g, '');
      assert.doesNotMatch(frame, CONTROL, `${what} in the live table`);
      assert.ok(frame.includes(shown), `${what} in the live table`);
      const plain = render.toText(render.snapshotLines({ boards, others: [], errorName: () => undefined, labelOf: () => text }));
      assert.doesNotMatch(plain, CONTROL, `${what} in the plain table`);
    });
  }
  // Text without control characters is left as it is, accents and box drawing included.
  assert.equal(render.visible('Four-input Thermocouple · Kühlraum ─ 炉'), 'Four-input Thermocouple · Kühlraum ─ 炉');
});

test('CSV log: a text field a spreadsheet would run as a formula gets a quote in front; numbers stay numbers', async (t) => {
  // [field, as written]
  const cases = [
    ['=HYPERLINK("http://x","y")', '"\'=HYPERLINK(""http://x"",""y"")"'],
    ['+1+2', '"\'+1+2"'],
    ['-2+3', '"\'-2+3"'],
    ['@SUM(A1:A9)', '"\'@SUM(A1:A9)"'],
    ['\t=1', '"\'\t=1"'],
    ['\r=1', '"\'\r=1"'],
    ['north=2', 'north=2'],
    [-3.5, '-3.5'],
    [-0.25, '-0.25'],
    ['kiln, east', '"kiln, east"'],
  ];
  for (const [value, written] of cases) {
    await t.test(`${JSON.stringify(value)}: ${written}`, () => assert.equal(csvField(value), written, JSON.stringify(value)));
  }

  const { config } = parseConfig({ boards: { 41: { label: '=cmd|\' /C calc\'!A0', inputs: { 0: { label: '@kiln' } } } } });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-csv-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const output = createLogOutput(path.join(dir, 'log.csv'), { config });
  const time = new Date('2026-03-01T12:00:00.000Z');
  output.readings([{ serialNumber: 41, readings: [{ input: 0, temperature: -12.5 }], ambient: { temperature: 21 } }], time);
  output.stop();
  assert.deepEqual(fs.readFileSync(path.join(dir, 'log.csv'), 'utf8').split('\n').slice(1), [
    '2026-03-01T12:00:00.000Z,41,"\'@kiln",0,-12.5,,',
    '2026-03-01T12:00:00.000Z,41,"\'=cmd|\' /C calc\'!A0 ambient",ambient,21,,',
    '',
  ]);
});
