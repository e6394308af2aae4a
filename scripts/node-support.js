#!/usr/bin/env node
'use strict';
// The Node.js majors calorix supports and the README's table of them.
//
// The majors are those of the add-on's `engines` (e.g. "20.x || 22.x"); the
// workspace and the monitor name the same. scripts/node-matrix.sh records
// one line per major it ran, from inside that major's node, and then checks
// the README's table against the record, so that the table says what ran:
//
//   node scripts/node-support.js majors             e.g. "20 22 24 26"
//   node scripts/node-support.js record FILE k=v…   appends the running node's line
//   node scripts/node-support.js check FILE         the README's table is the record's
//   node scripts/node-support.js write FILE         rewrites the README's table from it
const fs = require('node:fs');
const path = require('node:path');

const top = path.join(__dirname, '..');
const readmeFile = path.join(top, 'README.md');
const BEGIN = '<!-- node-matrix: the rows below are written by scripts/node-support.js from a run of scripts/node-matrix.sh -->';
const END = '<!-- /node-matrix -->';
// What a passing major's line must say it passed.
const STEPS = ['build', 'tests', 'monitor'];

function enginesOf(packageFile) {
  return JSON.parse(fs.readFileSync(path.join(top, packageFile), 'utf8')).engines?.node ?? '';
}

// The majors of an engines range made of "N.x" alternatives only; anything
// else is refused, so that the range cannot claim more than a list.
function majorsOf(range) {
  const parts = range.split('||').map((part) => part.trim());
  const majors = parts.map((part) => {
    const match = /^(\d+)\.x$/.exec(part);
    if (!match) throw new Error(`engines "${range}": "${part}" is not of the form N.x`);
    return Number(match[1]);
  });
  return majors.sort((a, b) => a - b);
}

function supportedMajors() {
  return majorsOf(enginesOf('packages/drivers/package.json'));
}

// The running node's own line: what it is, and what was checked with it.
function recordLine(fields) {
  const [v8Major, v8Minor] = process.versions.v8.split('.');
  return {
    major: Number(process.versions.node.split('.')[0]),
    version: process.version,
    v8: `${v8Major}.${v8Minor}`,
    abi: process.versions.modules,
    ...fields,
  };
}

function readRecord(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  const byMajor = new Map();
  for (const line of lines) byMajor.set(line.major, line);
  return [...byMajor.values()].sort((a, b) => a.major - b.major);
}

function renderRows(record) {
  return [
    '| Node.js | V8 | ABI (`NODE_MODULE_VERSION`) | Linux x64: build without warnings, `npm test`, `calorix-monitor --once --json` |',
    '| --- | --- | --- | --- |',
    ...record.map(({ major, v8, abi }) => `| ${major} | ${v8} | ${abi} | pass, in CI |`),
  ].join('\n');
}

function tableOf(readme) {
  const begin = readme.indexOf(BEGIN);
  const end = readme.indexOf(END);
  if (begin < 0 || end < begin) throw new Error(`README.md has no table between "${BEGIN}" and "${END}"`);
  return { begin: begin + BEGIN.length + 1, end, rows: readme.slice(begin + BEGIN.length + 1, end).trimEnd() };
}

// What is wrong with a record: majors missing or extra, steps not passed.
function recordProblems(record, majors = supportedMajors()) {
  const problems = [];
  const ran = record.map((line) => line.major);
  for (const major of majors) if (!ran.includes(major)) problems.push(`Node.js ${major} was not run`);
  for (const line of record) {
    if (!majors.includes(line.major)) problems.push(`Node.js ${line.major} ran but is not in engines`);
    for (const step of STEPS) if (line[step] !== 'ok') problems.push(`Node.js ${line.version}: ${step} is ${line[step]}`);
  }
  return problems;
}

function main([command, file, ...rest]) {
  if (command === 'majors') {
    console.log(supportedMajors().join(' '));
    return 0;
  }
  if (command === 'record' && file) {
    const fields = Object.fromEntries(rest.map((pair) => pair.split(/=(.*)/s).slice(0, 2)));
    fs.appendFileSync(file, `${JSON.stringify(recordLine(fields))}\n`);
    return 0;
  }
  if ((command === 'check' || command === 'write') && file) {
    const record = readRecord(file);
    const problems = recordProblems(record);
    if (problems.length > 0) {
      console.error(`node-support: the run does not cover what engines claims:\n  ${problems.join('\n  ')}`);
      return 1;
    }
    const readme = fs.readFileSync(readmeFile, 'utf8');
    const table = tableOf(readme);
    const rows = renderRows(record);
    if (table.rows === rows) return 0;
    if (command === 'write') {
      fs.writeFileSync(readmeFile, `${readme.slice(0, table.begin)}${rows}\n${readme.slice(table.end)}`);
      console.error('node-support: README.md table rewritten from the run');
      return 0;
    }
    console.error(
      `node-support: README.md's Node.js table is not what ran. The run says:\n${rows}\n` +
        `(node scripts/node-support.js write ${file} puts it in)`,
    );
    return 1;
  }
  console.error('usage: node scripts/node-support.js majors | record FILE key=value… | check FILE | write FILE');
  return 2;
}

if (require.main === module) {
  process.exitCode = main(process.argv.slice(2));
}

module.exports = { supportedMajors, majorsOf, enginesOf, tableOf, renderRows, recordProblems, BEGIN, END };
