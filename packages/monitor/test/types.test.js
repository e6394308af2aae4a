'use strict';
// The monitor's declarations, as a user's project sees them (the packages
// under node_modules): the typed README program compiles under nodenext and
// commonjs, with the TypeScript the project pins and the current major, and
// code that misuses the building blocks does not.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const monitorDir = path.join(__dirname, '..');
const typesDir = path.join(__dirname, 'types');
const packageDirOf = (name) => path.dirname(require.resolve(`${name}/package.json`, { paths: [monitorDir] }));

const compilers = ['typescript', 'typescript-next'].map((name) => ({
  version: require(`${name}/package.json`).version,
  tsc: path.join(packageDirOf(name), 'bin', 'tsc'),
}));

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

function withProject(compilerOptions, files, sources, run) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-monitor-types-'));
  try {
    fs.mkdirSync(path.join(dir, 'node_modules', '@types'), { recursive: true });
    const links = {
      calorix: path.join(monitorDir, '..', 'drivers'),
      'calorix-monitor': monitorDir,
      mqtt: packageDirOf('mqtt'),
      'prom-client': packageDirOf('prom-client'),
      '@types/node': packageDirOf('@types/node'),
    };
    for (const [name, target] of Object.entries(links)) fs.symlinkSync(target, path.join(dir, 'node_modules', name), 'dir');
    for (const file of files) fs.writeFileSync(path.join(dir, file), sources[file] ?? fs.readFileSync(path.join(typesDir, file)));
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files }));
    return run(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The compilers get no sanitizer runtime preloaded into node: TypeScript 7
// runs a native program of its own.
const { LD_PRELOAD: _preload, ...compilerEnv } = process.env;

function compile(compiler, project) {
  const result = spawnSync(process.execPath, [compiler.tsc, '--noEmit', '--pretty', 'false', '-p', '.'], {
    cwd: project,
    encoding: 'utf8',
    env: compilerEnv,
    timeout: 120000,
  });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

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
const preludeLines = prelude.split('\n').length - 1;

for (const compiler of compilers) {
  test(`TypeScript ${compiler.version}: code that misuses the monitor's building blocks does not compile`, () => {
    const files = Object.keys(wrongSnippets).map((name) => `${name}.ts`);
    const sources = Object.fromEntries(Object.entries(wrongSnippets).map(([name, [, body]]) => [`${name}.ts`, `${prelude}${body}\n`]));
    const options = { ...baseOptions, module: 'nodenext', moduleResolution: 'nodenext', noUnusedLocals: false };
    withProject(options, files, sources, (dir) => {
      const result = compile(compiler, dir);
      assert.notEqual(result.status, 0, result.output);
      for (const [name, [codes]] of Object.entries(wrongSnippets)) {
        const errors = result.output.split('\n').filter((line) => line.startsWith(`${name}.ts(`));
        assert.ok(
          errors.some((line) => [codes].flat().some((code) => line.includes(`error ${code}:`))),
          `${name}.ts should fail with ${codes}, got:\n${errors.join('\n') || '(no error)'}\n\n${result.output}`,
        );
        assert.ok(
          errors.every((line) => Number(/^[^(]+\((\d+),/.exec(line)[1]) > preludeLines),
          `${name}.ts: the prelude itself must compile:\n${errors.join('\n')}`,
        );
      }
    });
  });
}
