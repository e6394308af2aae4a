'use strict';
// The type declarations, as a user's project sees them (the package under
// node_modules): the typed examples compile cleanly under each module
// setting and with the README's tsconfig, with the TypeScript the project
// pins and with the current major release; code that misuses the API does
// not compile.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { packageDirOf, compilersOf, projectMaker, compile, assertMisusesFail, misuseSources } = require(
  path.join(__dirname, '..', '..', '..', 'test', 'typescript.js'),
);

const packageDir = path.join(__dirname, '..');
const typesDir = path.join(__dirname, 'types');

const compilers = compilersOf(packageDir);

const baseOptions = JSON.parse(fs.readFileSync(path.join(typesDir, 'tsconfig.json'), 'utf8')).compilerOptions;

// A project of the given files from test/types, with the package (and
// Node's own types, for configurations that ask for them) under
// node_modules, as a user's project has them.
const withProject = projectMaker({
  typesDir,
  prefix: 'calorix-types-',
  links: { calorix: packageDir, '@types/node': packageDirOf('@types/node', packageDir) },
});

// The tsconfig a README shows in its TypeScript section.
function readmeTsconfig(readme) {
  const text = fs.readFileSync(readme, 'utf8');
  const section = text.slice(text.indexOf('## TypeScript'));
  const block = /```json\n([\s\S]*?)```/.exec(section);
  assert.ok(block, `${readme}: no tsconfig in its TypeScript section`);
  return JSON.parse(block[1]).compilerOptions;
}

const withoutResolution = ({ moduleResolution, ...options }) => options;

const configurations = {
  'module nodenext, a CommonJS and an ES module file': {
    options: { ...baseOptions, module: 'nodenext', moduleResolution: 'nodenext' },
    files: ['host.d.ts', 'example.ts', 'example.mts'],
  },
  // The compiler's own default resolution for commonjs.
  'module commonjs': {
    options: { ...withoutResolution(baseOptions), module: 'commonjs' },
    files: ['host.d.ts', 'example.ts'],
  },
  "the root README's tsconfig": {
    options: { ...readmeTsconfig(path.join(packageDir, '..', '..', 'README.md')), noEmit: true },
    files: ['example.ts', 'example.mts'],
  },
  "the package README's tsconfig": {
    options: { ...readmeTsconfig(path.join(packageDir, 'README.md')), noEmit: true },
    files: ['example.ts', 'example.mts'],
  },
};

for (const compiler of compilers) {
  test(`TypeScript ${compiler.version}: the typed examples compile without errors`, async (t) => {
    for (const [name, { options, files }] of Object.entries(configurations)) {
      await t.test(name, () => {
        withProject(options, files, {}, (dir) => {
          const result = compile(compiler, dir);
          assert.equal(result.status, 0, result.output);
        });
      });
    }
  });
}

// The README's TypeScript program, compiled with its tsconfig and run: it
// waits for the board's attach before reading it.
test("the root README's TypeScript program compiles and, run, prints the board's reading", () => {
  const readme = fs.readFileSync(path.join(packageDir, '..', '..', 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## TypeScript'));
  const program = /```ts\n([\s\S]*?)```/.exec(section)[1];
  const options = { ...readmeTsconfig(path.join(packageDir, '..', '..', 'README.md')), outDir: 'out' };
  withProject(options, ['readme.ts'], { 'readme.ts': program }, (dir) => {
    const result = compile({ ...compilers[0] }, dir, { emit: true });
    assert.equal(result.status, 0, result.output);
    const run = spawnSync(process.execPath, [path.join(dir, 'out', 'readme.js')], { cwd: dir, encoding: 'utf8', timeout: 30000 });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, '1234 20.00\n');
  });
});

// Each snippet must fail to compile with the given diagnostic (or one of
// them: TypeScript 7 names a missing property where 5 names the argument).
const wrongSnippets = {
  'unnarrowed-reading': [
    'TS2339',
    `const r = api.TemperatureSensor.getTemperature(1, 0);
     export const t: number = r.temperature;`,
  ],
  'array-read-as-one': [
    'TS2322',
    `export const r: calorix.Reading = api.TemperatureSensor.getTemperature(1, [0, 1]);`,
  ],
  'one-or-many-read-as-one': [
    'TS2322',
    `declare const inputs: number | number[];
     export const r: calorix.Reading = api.TemperatureSensor.getTemperature(1, inputs);`,
  ],
  'serial-as-text': ['TS2769', `api.TemperatureSensor.getTemperature("304127", 0);`],
  'ambient-serial-as-text': ['TS2345', `api.TemperatureSensor.getAmbient("304127");`],
  'missing-callback': [['TS2345', 'TS2741'], `calorix({ onAttached() {}, onDetached() {} });`],
  'unknown-error-name': ['TS2322', `export const name: calorix.CalorixErrorName = "SERIAL_NUMBER_UNKNOWN";`],
  'unknown-error-code': [
    'TS2367',
    `declare const error: calorix.CalorixError;
     export const same = error.code === "SERIAL_NUMBER_UNKNOWN";`,
  ],
  'failure-names-written': ['TS2542', `calorix.failureNames[101] = "MINE";`],
  'sensor-library-written': ['TS2540', `calorix.sensorLibrary = "vendor";`],
  'sensor-library-unknown': ['TS2367', `export const real = calorix.sensorLibrary === "real";`],
  'failure-name-maybe-missing': ['TS2322', `export const name: string = calorix.failureNames[101];`],
  'wrong-thermocouple': ['TS2367', `export const k = api.TemperatureSensor.getDetails(1).inputs["0"].thermocoupleType === "X";`],
  // Callbacks are called with this null.
  'callback-receiver': [
    'TS2531',
    `calorix({ onAttached() { return this.length; }, onDetached() {}, onError() {} });`,
  ],
  'no-such-query': ['TS2339', `api.TemperatureSensor.getHumidity(1);`],
  'plug-without-serial': [['TS2345', 'TS2741'], `sim.plug({ deviceId: 50 });`],
  'simulator-wrong-code': ['TS2345', `sim.raiseError(1, "DEVICE_ERROR");`],
};

const prelude = `import calorix = require("calorix");
import sim = require("calorix/simulator");
const api = calorix({ onAttached() {}, onDetached() {}, onError() {} });
void sim;
`;

for (const compiler of compilers) {
  test(`TypeScript ${compiler.version}: code that misuses the API does not compile`, () => {
    const files = Object.keys(wrongSnippets).map((name) => `${name}.ts`);
    // The prelude's names are there for the snippets, not all used by each.
    const options = { ...baseOptions, module: 'nodenext', moduleResolution: 'nodenext', noUnusedLocals: false };
    withProject(options, files, misuseSources(wrongSnippets, prelude), (dir) => {
      assertMisusesFail(compile(compiler, dir), wrongSnippets, prelude);
    });
  });
}
