'use strict';
// Headless Chromium for the browser tests: Debian's build, fetched into the
// checkout's cache by scripts/fetch-chromium.sh, started here as a child
// process whose id we keep, driven by playwright-core over the DevTools
// protocol, and ended by that id.
//
// CALORIX_CHROMIUM names another browser binary to use instead.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const FETCH_SCRIPT = path.join(__dirname, '..', '..', 'scripts', 'fetch-chromium.sh');
const START_TIMEOUT_MS = 30000;
const STOP_TIMEOUT_MS = 5000;

const FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Tests run as root in CI, where Chromium's sandbox cannot start.
  '--no-sandbox',
  '--remote-debugging-port=0',
];

// Returns { executable, env } for the browser, fetching it first if need be.
function findChromium() {
  if (process.env.CALORIX_CHROMIUM) return { executable: process.env.CALORIX_CHROMIUM, env: process.env };
  const fetched = spawnSync('bash', [FETCH_SCRIPT], { encoding: 'utf8' });
  if (fetched.status !== 0) throw new Error(`cannot fetch Chromium:\n${fetched.stderr}`);
  const executable = fetched.stdout.trim().split('\n').pop();
  // <tree>/usr/lib/chromium/<binary>: the libraries beside it in <tree>/usr/lib/<arch>.
  const usrLib = path.dirname(path.dirname(executable));
  const archLib = path.join(usrLib, `${os.arch() === 'arm64' ? 'aarch64' : 'x86_64'}-linux-gnu`);
  const paths = [archLib, path.join(archLib, 'pulseaudio'), process.env.LD_LIBRARY_PATH].filter(Boolean);
  // A sanitizer runtime preloaded into node must not reach the browser.
  const { LD_PRELOAD, ...env } = process.env;
  return { executable, env: { ...env, LD_LIBRARY_PATH: paths.join(':') } };
}

function waitForDevTools(child, output) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Chromium did not start:\n${output.text}`)), START_TIMEOUT_MS);
    child.stderr.on('data', (chunk) => {
      output.text += chunk;
      const match = /DevTools listening on (ws:\/\/\S+)/.exec(output.text);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`Chromium exited (${code ?? signal}) before it listened:\n${output.text}`));
    });
  });
}

// Starts a browser with a fresh profile; resolves { browser, pid, stop }.
async function startChromium() {
  const { executable, env } = findChromium();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-chromium-'));
  const child = spawn(executable, [...FLAGS, `--user-data-dir=${profile}`, 'about:blank'], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const output = { text: '' };
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let browser;
  try {
    const endpoint = await waitForDevTools(child, output);
    browser = await chromium.connectOverCDP(endpoint);
  } catch (error) {
    await stopProcess(child.pid, exited);
    fs.rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  async function stop() {
    await browser.close().catch(() => {});
    await stopProcess(child.pid, exited);
    fs.rmSync(profile, { recursive: true, force: true });
  }
  return { browser, pid: child.pid, stop };
}

// Ends the process by its id: SIGTERM, then SIGKILL if it lingers.
async function stopProcess(pid, exited) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve('late'), STOP_TIMEOUT_MS);
  });
  if ((await Promise.race([exited, late])) === 'late') {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Gone in the meantime.
    }
    await exited;
  }
  clearTimeout(timer);
}

module.exports = { startChromium, stopProcess };
