#!/usr/bin/env node
'use strict';
// Makes the add-on's factories at build time (binding.gyp runs it before the
// add-on's sources compile): from src/calorix/result_slots.js and
// src/calorix/factories.js, two C++ headers in the folder given:
//
//   factory_layout.h   the slot enums (ReadingSlot_input, ..., ReadingSlot_count
//                      and so on), the batch sizes and the Factory enum
//   factory_source.h   kFactorySource, the script the module compiles once:
//                      factories.js run inside a function that declares the
//                      same slots and sizes as constants, returning the
//                      factories in the Factory enum's order
//
// The script is checked before it is written: it must compile and hand back
// every factory, so that a broken one fails the build, not the first query.
// A header whose text is unchanged is not written again.
//
//   node scripts/factory-source.js <folder>
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const packageDir = path.join(__dirname, '..');
const sourceFile = path.join('src', 'calorix', 'factories.js');
const layoutFile = path.join('src', 'calorix', 'result_slots.js');

// MSVC takes no string literal longer than this, even when joined from
// pieces.
const kMostLiteralBytes = 65535;

function layoutOf(dir = packageDir) {
  return require(path.join(dir, layoutFile));
}

// Every constant the script sees: [name, value] in the layout file's order.
function constantsOf({ slots, sizes }) {
  const constants = [];
  for (const [result, names] of Object.entries(slots)) {
    names.forEach((name, index) => constants.push([`${result}Slot_${name}`, index]));
    constants.push([`${result}Slot_count`, names.length]);
  }
  return constants.concat(Object.entries(sizes));
}

// The script: one line of its own before factories.js's first, so that the
// file's lines keep their numbers in stack traces and a debugger. A checkout
// with Windows line ends makes the same script.
function factorySource(dir = packageDir) {
  const layout = layoutOf(dir);
  const text = fs
    .readFileSync(path.join(dir, sourceFile), 'utf8')
    .replace(/\r\n/g, '\n')
    .replace(/\s+$/, '');
  const constants = constantsOf(layout).map(([name, value]) => `${name} = ${value}`);
  const listed = layout.factories.map((name) => `made.${name}`);
  return (
    `(function (readInput) { 'use strict'; const ${constants.join(', ')}; const made = ${text}\n` +
    `(readInput);\n` +
    `return [${listed.join(', ')}];\n` +
    `})\n`
  );
}

// Compiles and runs the script in a context of its own: a factory missing,
// misnamed or not compiling stops the build, as does a slot or size that
// result_slots.js does not declare (it would be read as a global).
function checkSource(source, layout) {
  const { factories } = layout;
  const declared = new Set(constantsOf(layout).map(([name]) => name));
  const named = new Set(source.match(/\b(?:[A-Z]\w*Slot_\w+|k[A-Z]\w*)\b/g));
  const unknown = [...named].filter((name) => !declared.has(name));
  if (unknown.length > 0) {
    throw new Error(`${sourceFile} names ${unknown.join(', ')}, which ${layoutFile} does not declare`);
  }
  const made = vm.runInNewContext(source, {}, { filename: sourceFile })(() => {});
  const found = Array.isArray(made) ? made.map((factory) => typeof factory === 'function' && factory.name) : [];
  if (found.join() !== factories.join()) {
    throw new Error(`${sourceFile} hands back [${found.join(', ')}], not the factories of ${layoutFile}`);
  }
}

function enumOf(name, type, enumerators) {
  const lines = enumerators.map(([enumerator, value]) => `  ${enumerator} = ${value},`);
  return `enum ${name}${type ? ` : ${type}` : ''} {\n${lines.join('\n')}\n};`;
}

function layoutHeader(layout) {
  const enums = Object.entries(layout.slots).map(([result, names]) =>
    enumOf(`${result}Slot`, 'uint32_t', [
      ...names.map((name, index) => [`${result}Slot_${name}`, index]),
      [`${result}Slot_count`, names.length],
    ]),
  );
  const sizes = Object.entries(layout.sizes).map(([name, value]) => `static constexpr uint32_t ${name} = ${value};`);
  const factories = enumOf('Factory', '', [
    ...layout.factories.map((name, index) => [`Factory_${name}`, index]),
    ['kFactoryCount', layout.factories.length],
  ]);
  return [
    `// Made at build time by scripts/factory-source.js from ${layoutFile.split(path.sep).join('/')}: edit that file.`,
    '#ifndef CALORIX_FACTORY_LAYOUT_H',
    '#define CALORIX_FACTORY_LAYOUT_H',
    '',
    '#include <cstdint>',
    '',
    'namespace Calorix {',
    '',
    ...enums.flatMap((text) => [text, '']),
    ...sizes,
    '',
    factories,
    '',
    '}  // namespace Calorix',
    '',
    '#endif  // CALORIX_FACTORY_LAYOUT_H',
    '',
  ].join('\n');
}

// One literal piece per line of the script; only printable ASCII, so that
// every compiler reads the same bytes.
function sourceHeader(source) {
  if (!/^[\x20-\x7e\n]*$/.test(source)) {
    throw new Error(`${sourceFile} holds a character other than printable ASCII and line ends (a tab?)`);
  }
  if (source.length + 1 > kMostLiteralBytes) {
    throw new Error(`the factories' script is ${source.length} bytes, more than one C++ string literal holds`);
  }
  const pieces = source
    .split(/(?<=\n)/)
    .map((line) => `    "${line.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n')}"`);
  return [
    `// Made at build time by scripts/factory-source.js from ${sourceFile.split(path.sep).join('/')}: edit that file.`,
    '#ifndef CALORIX_FACTORY_SOURCE_H',
    '#define CALORIX_FACTORY_SOURCE_H',
    '',
    'namespace Calorix {',
    '',
    '// The name stack traces and debuggers show for it: its lines are the',
    "// file's lines.",
    `static const char kFactorySourceName[] = "calorix/${sourceFile.split(path.sep).join('/')}";`,
    '',
    'static const char kFactorySource[] =',
    `${pieces.join('\n')};`,
    '',
    '}  // namespace Calorix',
    '',
    '#endif  // CALORIX_FACTORY_SOURCE_H',
    '',
  ].join('\n');
}

function writeIfChanged(file, text) {
  let current = null;
  try {
    current = fs.readFileSync(file, 'utf8');
  } catch {
    // Not there yet.
  }
  if (current !== text) fs.writeFileSync(file, text);
}

function main(argv = process.argv.slice(2)) {
  if (argv.length !== 1) {
    console.error('usage: node scripts/factory-source.js <folder>');
    return 2;
  }
  const layout = layoutOf();
  const source = factorySource();
  checkSource(source, layout);
  fs.mkdirSync(argv[0], { recursive: true });
  writeIfChanged(path.join(argv[0], 'factory_layout.h'), layoutHeader(layout));
  writeIfChanged(path.join(argv[0], 'factory_source.h'), sourceHeader(source));
  return 0;
}

if (require.main === module) {
  process.exitCode = main();
}

module.exports = { factorySource, checkSource, sourceFile };
