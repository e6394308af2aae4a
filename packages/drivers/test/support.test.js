'use strict';
// The Node.js majors said to be supported: one list in every package's
// `engines`, the README's table made of exactly those majors, and the row
// of the running Node.js naming its own V8 and ABI. scripts/node-matrix.sh
// runs this suite with each major, so each row meets its own Node.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const top = path.join(__dirname, '..', '..', '..');
const { supportedMajors, majorsOf, enginesOf, tableOf, recordProblems } = require(path.join(top, 'scripts', 'node-support.js'));

function tableRows() {
  const { rows } = tableOf(fs.readFileSync(path.join(top, 'README.md'), 'utf8'));
  return rows
    .split('\n')
    .slice(2)
    .map((line) => line.split('|').slice(1, -1).map((cell) => cell.trim()));
}

test('every package names the same majors in engines, as a list of N.x only', () => {
  const ranges = ['package.json', 'packages/drivers/package.json', 'packages/monitor/package.json'].map(enginesOf);
  assert.deepEqual(new Set(ranges).size, 1, ranges.join(' / '));
  assert.deepEqual(supportedMajors(), majorsOf(ranges[0]));
  assert.ok(supportedMajors().length > 0);
  for (const range of ['>=20', '^20.0.0 || ^22.0.0', '20.x || *', '']) {
    assert.throws(() => majorsOf(range), /is not of the form N\.x/, range);
  }
});

test("the README's Node.js table lists exactly the majors of engines, in order", () => {
  assert.deepEqual(
    tableRows().map(([major]) => Number(major)),
    supportedMajors(),
  );
});

const runningMajor = Number(process.versions.node.split('.')[0]);

test(
  "the running Node.js's row names its V8 and its ABI",
  { skip: !supportedMajors().includes(runningMajor) && `Node.js ${runningMajor} is not a supported major` },
  () => {
    const row = tableRows().find(([major]) => Number(major) === runningMajor);
    const [v8Major, v8Minor] = process.versions.v8.split('.');
    assert.deepEqual(row.slice(0, 3), [String(runningMajor), `${v8Major}.${v8Minor}`, process.versions.modules]);
  },
);

test("the add-on's README names the same majors, and the oldest and newest for the Windows check", () => {
  const majors = supportedMajors();
  const list = `${majors.slice(0, -1).join(', ')} and ${majors.at(-1)}`;
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8').replace(/\s+/g, ' ');
  assert.ok(readme.includes(`tested with Node.js ${list} (`), `"Node.js ${list}" in packages/drivers/README.md`);
  assert.ok(readme.includes(`headers of Node.js ${majors[0]} and ${majors.at(-1)} (Windows)`), readme);
});

test('a matrix run that leaves out a major, adds one, or did not pass a step does not match the table', () => {
  const line = (major, fields = {}) => ({ major, version: `v${major}.1.0`, build: 'ok', tests: 'ok', monitor: 'ok', ...fields });
  const cases = [
    ['all ran and passed', [line(20), line(22)], []],
    ['one missing', [line(20)], ['Node.js 22 was not run']],
    ['one extra', [line(20), line(22), line(23)], ['Node.js 23 ran but is not in engines']],
    ['a failed step', [line(20), line(22, { tests: 'failed' })], ['Node.js v22.1.0: tests is failed']],
  ];
  for (const [name, record, problems] of cases) {
    assert.deepEqual(recordProblems(record, [20, 22]), problems, name);
  }
});
