'use strict';
// Installing from a clone, exactly as the README's install section says: the
// two workspaces packed into tarballs, installed into an empty project and
// globally, and the monitor run once from each. The monitor's dependencies
// come from the registry (through npm's cache); the add-on is built by its
// install script, allowed as the README shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const clone = path.join(__dirname, '..', '..', '..', '..');

// The README's shell blocks of its install section, in order.
function installBlocks() {
  const readme = fs.readFileSync(path.join(clone, 'README.md'), 'utf8');
  const start = readme.indexOf('## Install in your own project');
  const section = readme.slice(start, readme.indexOf('\n## ', start + 1));
  return [...section.matchAll(/```sh\n([\s\S]*?)```/g)].map((match) => match[1].trim().split('\n'));
}

// A block as a script: its comments that say where a command runs become
// that folder (the clone, or a new project made with npm init -y).
function asScript(lines) {
  const script = ['set -euo pipefail'];
  for (const line of lines) {
    if (/^# in your clone\b/.test(line)) script.push('cd "$CLONE"');
    else if (/^# in your project\b/.test(line)) script.push('mkdir -p "$HOME/project" && cd "$HOME/project" && npm init -y >/dev/null');
    else if (line.startsWith('#')) continue;
    else script.push(line);
  }
  return script.join('\n');
}

// npm's cache and user config from before HOME moved, so that what the
// registry gave once is not fetched again.
function npmConfig(key) {
  const { LD_PRELOAD: _preload, ...env } = process.env;
  return spawnSync('npm', ['config', 'get', key], { cwd: os.tmpdir(), env, encoding: 'utf8' }).stdout.trim();
}

function runBlock(lines, home, extraEnv = {}) {
  const { LD_PRELOAD: _preload, CALORIX_BUILD_DIR: _buildDir, CALORIX_MONITOR_NO_DEMO: _noDemo, ...env } = process.env;
  const result = spawnSync('bash', ['-c', asScript(lines)], {
    env: {
      ...env,
      HOME: home,
      CLONE: clone,
      npm_config_cache: npmConfig('cache'),
      npm_config_userconfig: npmConfig('userconfig'),
      ...extraEnv,
    },
    encoding: 'utf8',
    timeout: 240000,
  });
  return { ...result, output: `${result.stdout}\n${result.stderr}` };
}

// The monitor's --once --json lines among npm's own output.
function snapshot(stdout) {
  const records = stdout
    .split('\n')
    .filter((line) => line.startsWith('{"time"'))
    .map((line) => JSON.parse(line));
  return {
    devices: records.filter((record) => record.type === 'device').map((record) => record.device.serialNumber),
    readings: records.filter((record) => record.type === 'reading'),
  };
}

test('install from a clone: the README\'s commands, into an empty project and globally, run the monitor once', { timeout: 600000 }, () => {
  const blocks = installBlocks();
  assert.equal(blocks.length, 2, 'a block for a project and one for a global install');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-install-home-'));
  try {
    const project = runBlock(blocks[0], home);
    assert.equal(project.status, 0, project.output);
    const inProject = snapshot(project.stdout);
    assert.ok(inProject.devices.length >= 3, `the demo boards:\n${project.output}`);
    assert.ok(inProject.readings.some((reading) => typeof reading.temperature === 'number'), project.output);
    const manifest = JSON.parse(fs.readFileSync(path.join(home, 'project', 'package.json'), 'utf8'));
    assert.deepEqual(Object.keys(manifest.dependencies).sort(), ['calorix', 'calorix-monitor']);
    assert.deepEqual(Object.entries(manifest.allowScripts ?? {}), [[`file:${path.join(home, 'calorix-1.0.0.tgz')}`, true]]);

    // A global install where npm refuses scripts nobody allowed: the
    // README's --allow-scripts is what lets the add-on build.
    // The global folder of a user whose npm installs into their home.
    const prefix = path.join(home, 'global');
    fs.mkdirSync(path.join(prefix, 'lib'), { recursive: true });
    const global = runBlock(blocks[1], home, {
      npm_config_prefix: prefix,
      npm_config_strict_allow_scripts: 'true',
      PATH: `${path.join(prefix, 'bin')}:${process.env.PATH}`,
    });
    assert.equal(global.status, 0, global.output);
    const globally = snapshot(global.stdout);
    assert.deepEqual(globally.devices, inProject.devices, global.output);
    const modules = path.join(prefix, 'lib', 'node_modules');
    assert.ok(fs.existsSync(path.join(modules, 'calorix', 'build', 'Release', 'calorix.node')));
    assert.equal(fs.existsSync(path.join(modules, 'calorix-monitor', 'node_modules', 'calorix')), false, 'one add-on, beside the monitor');
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
