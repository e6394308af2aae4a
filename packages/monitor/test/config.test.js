'use strict';
// The config file: what it accepts, every kind of mistake it names (file,
// key path, what was expected), labels, and the command line winning over it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseConfig, loadConfig, labelOf, alarmProgramOf } = require('../lib/config');

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');
const env = { ...process.env };
delete env.CALORIX_MONITOR_NO_DEMO;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-config-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A config case as its subtest's name: cut short, and an infinite number
// told from the null that JSON would write for it.
function caseName(config, length = 100) {
  const text = JSON.stringify(config, (key, value) => (typeof value === 'number' && !Number.isFinite(value) ? `${value}` : value));
  return text.length > length ? `${text.slice(0, length)}…` : text;
}

test('a full config: settings as the flags hold them, boards with labels and alarms', () => {
  const { config, error } = parseConfig(
    {
      interval: 2500,
      json: true,
      'no-demo': true,
      unit: 'fahrenheit',
      log: '/var/log/calorix/readings.csv',
      'log-max-bytes': 0,
      'log-keep': 9,
      'on-alarm': '/usr/local/bin/page',
      'alarm-timeout': 2.5,
      boards: {
        304127: {
          label: 'greenhouse',
          'missing-after': 120,
          'on-alarm': ['/usr/bin/logger', '-t', 'calorix'],
          inputs: { 0: { label: 'greenhouse-north', high: 35, low: 4 }, ambient: { high: 50, 'failing-after': 0 } },
        },
        9: {},
      },
    },
    'monitor.json',
  );
  assert.equal(error, undefined);
  const { unit, ...settings } = config.settings;
  assert.equal(unit.name, 'F');
  assert.deepEqual(settings, {
    intervalMs: 2500,
    json: true,
    demo: false,
    log: '/var/log/calorix/readings.csv',
    logMaxBytes: 0,
    logKeep: 9,
    onAlarm: ['/usr/local/bin/page'],
    alarmTimeoutSeconds: 2.5,
  });
  const board = config.boards.get(304127);
  assert.deepEqual(
    { ...board, inputs: Object.fromEntries(board.inputs) },
    {
      label: 'greenhouse',
      missingAfterSeconds: 120,
      failingAfterSeconds: 60,
      onAlarm: ['/usr/bin/logger', '-t', 'calorix'],
      inputs: {
        0: { label: 'greenhouse-north', high: 35, low: 4, hysteresis: 0.5, failingAfterSeconds: null, onAlarm: null },
        ambient: { label: null, high: 50, low: null, hysteresis: 0.5, failingAfterSeconds: 0, onAlarm: null },
      },
    },
  );
  assert.deepEqual([...config.boards.keys()], [9, 304127]);
});

test('config mistakes: the key path and what was expected', async (t) => {
  const board = (entry) => ({ boards: { 5: entry } });
  const input = (entry) => board({ inputs: { 0: entry } });
  // [config, message after "monitor.json: "]
  const cases = [
    [[], /^the top level: expected an object at the top of the file, not \[\]$/],
    [{ intervall: 5 }, /^intervall: unknown key; expected one of interval, .*boards$/],
    [{ config: 'other.json' }, /^config: unknown key/],
    [{ help: true }, /^help: unknown key/],
    [{ interval: 'fast' }, /^interval: expected a positive whole number of milliseconds, not "fast"$/],
    [{ interval: 0 }, /^interval: expected a positive whole number of milliseconds, not 0$/],
    [{ interval: 1.5 }, /^interval: expected a positive whole number/],
    [{ json: 'yes' }, /^json: expected true or false, not "yes"$/],
    [{ unit: 'K' }, /^unit: expected C or F, not "K"$/],
    [{ 'log-keep': -1 }, /^log-keep: expected a whole number of files, 0 or more, not -1$/],
    [{ log: '' }, /^log: expected the path of a file/],
    [{ 'on-alarm': [] }, /^on-alarm: expected the path of a program, or a list of texts/],
    [{ 'on-alarm': ['/bin/x', 3] }, /^on-alarm: expected the path of a program/],
    [{ boards: [] }, /^boards: expected an object with an entry per board serial number, not \[\]$/],
    [{ boards: { abc: {} } }, /^boards\.abc: bad key; expected a board serial number from 1 to 2147483647$/],
    [{ boards: { 0: {} } }, /^boards\.0: bad key; expected a board serial/],
    [{ boards: { '007': {} } }, /^boards\.007: bad key; expected a board serial/],
    [{ boards: { 2147483648: {} } }, /^boards\.2147483648: bad key/],
    [{ boards: { '5 && reboot': {} } }, /^boards\."5 && reboot": bad key; expected a board serial/],
    [{ boards: { 5: 'kiln' } }, /^boards\.5: expected an object of label, /],
    [board({ labl: 'x' }), /^boards\.5\.labl: unknown key; expected one of label, missing-after/],
    [board({ label: 42 }), /^boards\.5\.label: expected a text of 1 to 100 characters, without control characters, not 42$/],
    [board({ label: '' }), /^boards\.5\.label: expected a text/],
    [board({ label: 'north\nrm -rf /' }), /^boards\.5\.label: expected a text of 1 to 100 characters, without control/],
    [board({ label: 'x'.repeat(101) }), /^boards\.5\.label: expected a text.*, not "x+\.\.\.$/],
    [board({ 'missing-after': -1 }), /^boards\.5\.missing-after: expected a number of seconds from 0 \(never\)/],
    [board({ 'missing-after': '60' }), /^boards\.5\.missing-after: expected a number of seconds/],
    [board({ inputs: [] }), /^boards\.5\.inputs: expected an object with an entry per input/],
    [board({ inputs: { '-1': {} } }), /^boards\.5\.inputs\.-1: bad key; expected an input number \(0, 1, \.\.\.\) or "ambient"$/],
    [board({ inputs: { first: {} } }), /^boards\.5\.inputs\.first: bad key/],
    [input({ high: '30' }), /^boards\.5\.inputs\.0\.high: expected a temperature in °C, not "30"$/],
    [input({ high: null }), /^boards\.5\.inputs\.0\.high: expected a temperature in °C, not null$/],
    [input({ low: 30, high: 20 }), /^boards\.5\.inputs\.0\.low: expected a temperature below high \(20 °C\), not 30$/],
    [input({ low: 20, high: 20 }), /^boards\.5\.inputs\.0\.low: expected a temperature below high/],
    [input({ hysteresis: -0.5 }), /^boards\.5\.inputs\.0\.hysteresis: expected a temperature difference in °C, 0 or more/],
    [input({ 'on-alarm': '' }), /^boards\.5\.inputs\.0\.on-alarm: expected the path of a program/],
    [input({ threshold: 3 }), /^boards\.5\.inputs\.0\.threshold: unknown key/],
    // Numbers are JSON numbers, never texts that look like one.
    [{ interval: '5000' }, /^interval: expected a positive whole number of milliseconds, written as a JSON number, not "5000"$/],
    [{ 'log-max-bytes': '1000' }, /^log-max-bytes: expected a whole number of bytes, 0 or more, written as a JSON number, not "1000"$/],
    [{ history: '10' }, /^history: expected .*, written as a JSON number, not "10"$/],
    [{ 'alarm-timeout': true }, /^alarm-timeout: expected a number of seconds above 0, not true$/],
    [{ 'mqtt-heartbeat': '60' }, /^mqtt-heartbeat: expected .*, written as a JSON number, not "60"$/],
    // 1e999 parses as Infinity, which JSON itself would write as null.
    [{ interval: Infinity }, /^interval: expected a positive whole number of milliseconds, not a number too large to hold$/],
    [input({ high: -Infinity }), /^boards\.5\.inputs\.0\.high: expected a temperature in °C, not a number too large to hold$/],
    [{ interval: { a: { b: { c: { d: [1, 2, 3, 4, 5] } } } } }, /^interval: expected .*, not \{"a":\{"b":\{"c":\{\.\.\.\}\}\}\}$/],
  ];
  for (const [config, message] of cases) {
    await t.test(caseName(config), () => {
      const { error } = parseConfig(config, 'monitor.json');
      assert.ok(error, `accepted ${JSON.stringify(config)}`);
      assert.match(error.replace(/^monitor\.json: /, ''), message, JSON.stringify(config));
      assert.ok(error.startsWith('monitor.json: '), error);
    });
  }
});

test('calorix-monitor --config: a file that cannot be read, is not JSON or has a bad key exits 2 naming it', async (t) => {
  const dir = tempDir(t);
  const write = (name, text) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    return file;
  };
  const cases = [
    [path.join(dir, 'missing.json'), /missing\.json: cannot read it \(ENOENT\)/],
    [dir, /: cannot read it \(EISDIR\)/],
    [write('comma.json', '{\n  "interval": 1000,\n}\n'), /comma\.json: not valid JSON: .*\(line 3, column 1\)/],
    [write('empty.json', ''), /empty\.json: not valid JSON/],
    [write('type.json', '{ "boards": { "12": { "inputs": { "1": { "low": "cold" } } } } }'), /type\.json: boards\.12\.inputs\.1\.low: expected a temperature in °C, not "cold"/],
    [write('deep.json', `{ "interval": ${'['.repeat(5000)}${']'.repeat(5000)} }`), /deep\.json: interval: expected .*, not \[\[\[\[\.\.\.\]\]\]\]$/],
    [write('deep-board.json', `{ "boards": { "12": { "label": ${'{"a":'.repeat(5000)}1${'}'.repeat(5000)} } } }`), /deep-board\.json: boards\.12\.label: expected a text/],
    [write('huge.json', '{ "interval": 1e999 }'), /huge\.json: interval: expected a positive whole number of milliseconds, not a number too large to hold$/],
    [write('text.json', '{ "interval": "5000" }'), /text\.json: interval: .*, written as a JSON number, not "5000"$/],
  ];
  for (const [file, message] of cases) {
    await t.test(path.relative(dir, file) || 'a directory', () => {
      const result = spawnSync(process.execPath, [bin, '--once', '--config', file], { env, encoding: 'utf8', timeout: 30000 });
      assert.equal(result.status, 2, `${file}: ${result.stderr}`);
      assert.equal(result.stdout, '');
      const lines = result.stderr.trim().split('\n');
      assert.equal(lines.length, 1, result.stderr);
      assert.match(lines[0], /^calorix-monitor: /);
      assert.match(lines[0], message);
      assert.ok(lines[0].includes(file), lines[0]);
    });
  }
});

test('flags given on the command line win over the config file, --once over its feeds', async (t) => {
  const file = path.join(tempDir(t), 'monitor.json');
  // Its feeds stay off under --once, which is one snapshot.
  const feeds = { metrics: 9464, mqtt: 'mqtt://127.0.0.1:1', http: 0 };
  fs.writeFileSync(file, JSON.stringify({ unit: 'F', json: false, ...feeds, boards: { 304688: { label: 'kiln-top' } } }));
  // [extra flags, a line the output has]
  const cases = [
    [[], /^ {2}input 0 +K +359\.60 °F {2}kiln-top input 0$/m],
    [['--unit', 'C'], /^ {2}input 0 +K +182\.00 °C {2}kiln-top input 0$/m],
    [['--unit=celsius', '--json'], /"serialNumber":304688,"label":"kiln-top input 0","input":0,"temperature":182,"unit":"celsius"/],
  ];
  for (const [flags, expected] of cases) {
    await t.test(flags.join(' ') || 'no flag', () => {
      const result = spawnSync(process.execPath, [bin, '--once', '--config', file, ...flags], { env, encoding: 'utf8', timeout: 30000 });
      assert.equal(result.status, 0, result.stderr);
      assert.match(result.stdout, expected, flags.join(' '));
    });
  }
});

test('labels: an input has its own, or its board\'s with the input named; none without a board entry', async (t) => {
  const { config } = parseConfig({
    boards: {
      10: { label: 'kiln', inputs: { 2: { label: 'kiln-top' }, 3: { high: 900 } } },
      20: { inputs: { 0: { label: 'door' } } },
    },
  });
  const cases = [
    [10, undefined, 'kiln'],
    [10, 2, 'kiln-top'],
    [10, 3, 'kiln input 3'],
    [10, 0, 'kiln input 0'],
    [10, 'ambient', 'kiln ambient'],
    [20, undefined, null],
    [20, 0, 'door'],
    [20, 1, null],
    [30, 0, null],
  ];
  for (const [serial, input, expected] of cases) {
    const what = input === undefined ? `board ${serial}` : `board ${serial} input ${input}`;
    await t.test(`${what}: ${expected}`, () => assert.equal(labelOf(config, serial, input), expected, `${serial}/${input}`));
  }
  assert.equal(labelOf(null, 10, 2), null, 'no config, no labels');
});

test('the program of an alarm: its input\'s, else its board\'s, else the --on-alarm one', async (t) => {
  const { config } = parseConfig({
    boards: {
      10: { 'on-alarm': '/board', inputs: { 1: { 'on-alarm': ['/input', '-v'] } } },
      20: {},
    },
  });
  const cases = [
    [{ serialNumber: 10, input: 1 }, ['/input', '-v']],
    [{ serialNumber: 10, input: 0 }, ['/board']],
    [{ serialNumber: 10, input: null }, ['/board']],
    [{ serialNumber: 20, input: 0 }, ['/flag']],
  ];
  for (const [record, expected] of cases) {
    await t.test(`board ${record.serialNumber} input ${record.input}: ${expected.join(' ')}`, () =>
      assert.deepEqual(alarmProgramOf(config, record, ['/flag']), expected),
    );
  }
  assert.equal(alarmProgramOf(config, { serialNumber: 20, input: 0 }), null);
});

test('loadConfig reads the file it is given', (t) => {
  const file = path.join(tempDir(t), 'monitor.json');
  fs.writeFileSync(file, '{ "interval": 750 }');
  assert.deepEqual(loadConfig(file).config.settings, { intervalMs: 750 });
});
