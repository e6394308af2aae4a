'use strict';
// Real servers for the integration tests: mosquitto and Prometheus from
// their Debian packages (fetched and unpacked by scripts/debian-fetch.sh
// into the checkout's git-ignored cache), and the monitor itself, each in a
// temporary folder of its own, on 127.0.0.1 at free ports. Every process
// started here is stopped by its pid at the end of the test, and at the
// latest when this process exits, however it exits.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { spawn, execFileSync } = require('node:child_process');

const top = path.join(__dirname, '..', '..', '..', '..');
const bin = path.join(__dirname, '..', '..', 'bin', 'calorix-monitor.js');
const simControl = path.join(__dirname, 'sim-control.js');
const PACKAGES = ['mosquitto', 'libmosquitto1', 'libcjson1', 'libdlt2', 'libwrap0', 'prometheus'];

const started = new Set();
process.on('exit', () => {
  for (const child of started) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
});

let debianRoot = null;
function debian() {
  if (!debianRoot) {
    debianRoot = execFileSync('bash', [path.join(top, 'scripts', 'debian-fetch.sh'), ...PACKAGES], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'inherit'],
    }).trim();
  }
  return debianRoot;
}

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `calorix-${name}-`));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls predicate() until it holds. The bound is generous on purpose: on a
// loaded machine a monitor's connect can take a few of its reconnect
// attempts (1 s doubling to 10 s); a condition that holds returns at once.
const WAIT_BOUND_MS = 90000;
async function waitFor(predicate, { timeoutMs = WAIT_BOUND_MS, what = String(predicate) } = {}) {
  const end = Date.now() + timeoutMs;
  let lastError = null;
  for (;;) {
    try {
      const result = await predicate();
      if (result) return result;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Starts a process whose output is kept, for messages when a test fails.
function startProcess(command, args, { env = process.env, cwd, stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
  const child = spawn(command, args, { env, cwd, stdio });
  child.output = '';
  child.stdout.on('data', (chunk) => (child.output += chunk));
  child.stderr.on('data', (chunk) => (child.output += chunk));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  started.add(child);
  child.exited.then(() => started.delete(child));
  return child;
}

// Stops a process by its pid: SIGTERM, then SIGKILL if it lingers.
async function stopProcess(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return child.exited;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  const result = await child.exited;
  clearTimeout(timer);
  return result;
}

// With `users` ({ name: password }), only those users may connect;
// `extra` are more lines of its config (other listeners, their TLS).
async function startMosquitto(port, { users = null, extra = [] } = {}) {
  const root = debian();
  const env = { ...process.env, LD_LIBRARY_PATH: path.join(root, 'usr', 'lib', 'x86_64-linux-gnu') };
  const dir = tempDir('mosquitto');
  const config = path.join(dir, 'mosquitto.conf');
  const lines = [`listener ${port} 127.0.0.1`, 'persistence false', 'log_dest stdout'];
  if (users) {
    // Started as root, mosquitto drops to an unprivileged user that must
    // still read the (hashed) password file.
    fs.chmodSync(dir, 0o755);
    const passwords = path.join(dir, 'passwords');
    for (const [name, password] of Object.entries(users)) {
      const create = fs.existsSync(passwords) ? [] : ['-c'];
      execFileSync(path.join(root, 'usr', 'bin', 'mosquitto_passwd'), [...create, '-b', passwords, name, password], { env });
    }
    lines.push('allow_anonymous false', `password_file ${passwords}`);
  } else {
    lines.push('allow_anonymous true');
  }
  lines.push(...extra);
  fs.writeFileSync(config, `${lines.join('\n')}\n`);
  const child = startProcess(path.join(root, 'usr', 'sbin', 'mosquitto'), ['-c', config], { env, cwd: dir });
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`mosquitto exited: ${child.output}`);
    return canConnect(port);
  }, { what: 'mosquitto to listen' });
  return {
    port,
    url: `mqtt://127.0.0.1:${port}`,
    child,
    async stop() {
      await stopProcess(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Scrapes `target` (or every target of a list) in the job "calorix", with
// the rules of `rules` ({ name: YAML text }) loaded.
async function startPrometheus(target, { rules = {} } = {}) {
  const root = debian();
  const dir = tempDir('prometheus');
  const port = await freePort();
  const config = path.join(dir, 'prometheus.yml');
  const targets = [target].flat().map((each) => `'${each}'`).join(', ');
  const ruleFiles = Object.entries(rules).map(([name, text]) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    return `  - '${file}'`;
  });
  fs.writeFileSync(
    config,
    [
      'global:',
      '  scrape_interval: 1s',
      '  evaluation_interval: 1s',
      ...(ruleFiles.length > 0 ? ['rule_files:', ...ruleFiles] : []),
      'scrape_configs:',
      '  - job_name: calorix',
      '    static_configs:',
      `      - targets: [${targets}]`,
      '',
    ].join('\n'),
  );
  const child = startProcess(path.join(root, 'usr', 'bin', 'prometheus'), [
    `--config.file=${config}`,
    `--storage.tsdb.path=${path.join(dir, 'data')}`,
    `--web.listen-address=127.0.0.1:${port}`,
  ], { cwd: dir });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`prometheus exited: ${child.output}`);
    return (await fetch(`${base}/-/ready`)).ok;
  }, { what: 'Prometheus to be ready' });
  return {
    base,
    child,
    // The result vector of an instant query.
    async query(promql) {
      const response = await fetch(`${base}/api/v1/query?query=${encodeURIComponent(promql)}`);
      const body = await response.json();
      if (body.status !== 'success') throw new Error(`${promql}: ${body.error}`);
      return body.data.result;
    },
    async stop() {
      await stopProcess(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The monitor's command, with a control channel to the simulated library
// inside it: control(op, ...args) calls the simulator's op and resolves
// once the simulator has settled.
function startMonitor(args, { env = {} } = {}) {
  const childEnv = { ...process.env, ...env };
  delete childEnv.CALORIX_MONITOR_NO_DEMO;
  const child = spawn(process.execPath, ['-r', simControl, bin, '--no-demo', ...args], {
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
  });
  child.output = '';
  child.stderrText = '';
  child.stdout.on('data', (chunk) => (child.output += chunk));
  child.stderr.on('data', (chunk) => {
    child.output += chunk;
    child.stderrText += chunk;
  });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  started.add(child);
  child.exited.then(() => started.delete(child));
  return { child, control: controlChannel(child), stop: (signal) => stopProcess(child, signal) };
}

// The test's end of sim-control.js in a child: control(op, ...args) sends
// the call and resolves with the simulator's value, or rejects with its error.
function controlChannel(child) {
  let next = 0;
  const pending = new Map();
  child.on('message', ({ id, error, value }) => {
    const { resolve, reject } = pending.get(id);
    pending.delete(id);
    if (error) reject(new Error(error));
    else resolve(value);
  });
  return (op, ...args) => {
    const id = next++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      child.send({ id, op, args });
    });
  };
}

module.exports = { debian, freePort, waitFor, startMosquitto, startPrometheus, startMonitor, stopProcess, controlChannel };
