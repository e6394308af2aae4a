'use strict';
// The monitor's declarations, as a user's project sees them (the packages
// under node_modules): the typed README program compiles under nodenext and
// commonjs, with the TypeScript the project pins and the current major, and
// code that misuses the building blocks does not.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { packageDirOf, compilersOf, projectMaker, compile, assertMisusesFail, misuseSources } = require(
  path.join(__dirname, '..', '..', '..', 'test', 'typescript.js'),
);

const monitorDir = path.join(__dirname, '..');
const typesDir = path.join(__dirname, 'types');

const compilers = compilersOf(monitorDir);

// MQTT.js's declarations use the DOM's worker types: the default lib of the
// target (which has them) rather than a bare es2022, as the README's
// tsconfig has it.
const baseOptions = {
  strict: true,
  noEmit: true,
  target: 'es2022',
  types: ['node'],
  noUnusedLocals: true,
  exactOptionalPropertyTypes: true,
  skipLibCheck: false,
};

const withProject = projectMaker({
  typesDir,
  prefix: 'calorix-monitor-types-',
  links: {
    calorix: path.join(monitorDir, '..', 'drivers'),
    'calorix-monitor': monitorDir,
    mqtt: packageDirOf('mqtt', monitorDir),
    'prom-client': packageDirOf('prom-client', monitorDir),
    '@types/node': packageDirOf('@types/node', monitorDir),
  },
});

// Every member the package's entry has at run time is declared.
const runtimeNames = Object.keys(require('..'));
const exportsCheck = `import * as monitor from "calorix-monitor";
export const declared: Array<keyof typeof monitor> = ${JSON.stringify(runtimeNames)};
`;

const configurations = {
  'module nodenext, a CommonJS and an ES module file': {
    options: { ...baseOptions, module: 'nodenext', moduleResolution: 'nodenext' },
    files: ['example.ts', 'example.mts', 'exports.ts'],
  },
  'module commonjs': { options: { ...baseOptions, module: 'commonjs', esModuleInterop: true }, files: ['example.ts'] },
};

for (const compiler of compilers) {
  test(`TypeScript ${compiler.version}: the typed monitor program compiles without errors`, async (t) => {
    for (const [name, { options, files }] of Object.entries(configurations)) {
      await t.test(name, () => {
        withProject(options, files, { 'exports.ts': exportsCheck }, (dir) => {
          const result = compile(compiler, dir);
          assert.equal(result.status, 0, result.output);
        });
      });
    }
  });
}

const wrongSnippets = {
  'interval-as-text': ['TS2322', `openLoop(calorix, { intervalMs: "1000" });`],
  'unknown-output-event': [['TS2353', 'TS2561'], `openLoop(calorix).use({ reading() {} });`],
  'config-used-unchecked': ['TS2345', `createAlarms(parseConfig({}).config);`],
  'alarm-kind': ['TS2367', `declare const r: AlarmRecord; export const k = r.kind === "hot";`],
  'metrics-without-registry': [['TS2554', 'TS2345'], `createMetrics(openLoop(calorix).api);`],
  'publisher-topic-payload': ['TS2345', `declare const p: Publisher; p.publishRetained("t", 1);`],
};

const prelude = `import calorix = require("calorix");
import { openLoop, createMetrics, createAlarms, parseConfig } from "calorix-monitor";
import type { AlarmRecord, Publisher } from "calorix-monitor";
`;
for (const compiler of compilers) {
  test(`TypeScript ${compiler.version}: code that misuses the monitor's building blocks does not compile`, () => {
    const files = Object.keys(wrongSnippets).map((name) => `${name}.ts`);
    const options = { ...baseOptions, module: 'nodenext', moduleResolution: 'nodenext', noUnusedLocals: false };
    withProject(options, files, misuseSources(wrongSnippets, prelude), (dir) => {
      assertMisusesFail(compile(compiler, dir), wrongSnippets, prelude);
    });
  });
}
