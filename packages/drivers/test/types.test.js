'use strict';
// The type declarations: the typed example compiles cleanly, and code that
// misuses the API does not compile.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..');
const tsc = require.resolve('typescript/bin/tsc');

// Diagnostics name files relative to the project's directory.
function compile(project) {
  const result = spawnSync(process.execPath, [tsc, '--noEmit', '--pretty', 'false', '-p', '.'], {
    cwd: project,
    encoding: 'utf8',
    timeout: 120000,
  });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

test('the typed example compiles without errors', () => {
  const result = compile(path.join(__dirname, 'types'));
  assert.equal(result.status, 0, result.output);
});

// Each snippet must fail to compile with the given diagnostic.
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
  'serial-as-text': ['TS2769', `api.TemperatureSensor.getTemperature("304127", 0);`],
  'ambient-serial-as-text': ['TS2345', `api.TemperatureSensor.getAmbient("304127");`],
  'missing-callback': ['TS2345', `calorix({ onAttached() {}, onDetached() {} });`],
  'unknown-error-name': ['TS2322', `export const name: calorix.CalorixErrorName = "SERIAL_NUMBER_UNKNOWN";`],
  'wrong-thermocouple': ['TS2367', `export const k = api.TemperatureSensor.getDetails(1).inputs["0"].thermocoupleType === "X";`],
  // Callbacks are called with this null.
  'callback-receiver': [
    'TS2531',
    `calorix({ onAttached() { return this.length; }, onDetached() {}, onError() {} });`,
  ],
  'no-such-query': ['TS2339', `api.TemperatureSensor.getHumidity(1);`],
  'plug-without-serial': ['TS2345', `sim.plug({ deviceId: 50 });`],
  'simulator-wrong-code': ['TS2345', `sim.raiseError(1, "DEVICE_ERROR");`],
};

const prelude = `import calorix = require("calorix");
import sim = require("calorix/simulator");
const api = calorix({ onAttached() {}, onDetached() {}, onError() {} });
void sim;
`;

test('code that misuses the API does not compile', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-types-'));
  try {
    // The snippets import the package by its name, as a user's code does.
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(packageDir, path.join(dir, 'node_modules', 'calorix'), 'dir');
    const config = JSON.parse(fs.readFileSync(path.join(__dirname, 'types', 'tsconfig.json'), 'utf8'));
    const files = Object.keys(wrongSnippets).map((name) => `${name}.ts`);
    // The prelude's names are there for the snippets, not all used by each.
    const compilerOptions = { ...config.compilerOptions, noUnusedLocals: false };
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files }));
    for (const [name, [, body]] of Object.entries(wrongSnippets)) {
      fs.writeFileSync(path.join(dir, `${name}.ts`), `${prelude}${body}\n`);
    }
    const result = compile(dir);
    assert.notEqual(result.status, 0, result.output);
    for (const [name, [code]] of Object.entries(wrongSnippets)) {
      const errors = result.output.split('\n').filter((line) => line.startsWith(`${name}.ts(`));
      assert.ok(
        errors.some((line) => line.includes(`error ${code}:`)),
        `${name}.ts should fail with ${code}, got:\n${errors.join('\n') || '(no error)'}\n\n${result.output}`,
      );
      assert.ok(
        errors.every((line) => /^[^(]+\((5|6),/.test(line)),
        `${name}.ts: the prelude itself must compile:\n${errors.join('\n')}`,
      );
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
