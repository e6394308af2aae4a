'use strict';
// The packed package installed into an empty project with its install
// script skipped (npm --ignore-scripts, or a project that has not allowed
// it): loading says the add-on was never built and how to build it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..');

// npm and the project's node get neither a sanitizer runtime nor the test
// suite's build folder: the project loads what its own install made.
const { LD_PRELOAD: _preload, CALORIX_BUILD_DIR: _buildDir, ...env } = process.env;

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, env, encoding: 'utf8' });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

test('installed with --ignore-scripts: require says the add-on was never built, then npm rebuild calorix', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-install-'));
  try {
    const project = path.join(dir, 'project');
    fs.mkdirSync(project);
    const [{ filename }] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', dir, packageDir], dir));
    run('npm', ['init', '-y'], project);
    run('npm', ['install', '--ignore-scripts', path.join(dir, filename)], project);
    const installed = path.join(project, 'node_modules', 'calorix');
    assert.equal(fs.existsSync(path.join(installed, 'build')), false, 'nothing was built');

    const probe = `try { require('calorix'); console.log(JSON.stringify({ loaded: true })); }
      catch (error) { console.log(JSON.stringify({ message: error.message, code: error.code })); }`;
    const outcome = JSON.parse(run(process.execPath, ['-e', probe], project));
    const addon = path.join(fs.realpathSync(installed), 'build', 'Release', 'calorix.node');
    assert.equal(outcome.code, 'MODULE_NOT_FOUND');
    assert.ok(outcome.message.startsWith(`calorix: the add-on was never built: ${addon} is missing.`), outcome.message);
    assert.ok(outcome.message.includes('"npm install-scripts approve calorix"'), outcome.message);
    assert.ok(outcome.message.endsWith('Build it now with: npm rebuild calorix'), outcome.message);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
