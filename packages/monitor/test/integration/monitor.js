'use strict';
// Starts calorix-monitor --http for a test, with the simulated library inside
// it under the test's control (sim-control.js), and ends it by its process id.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { stopProcess } = require('./chromium');
const { controlChannel } = require('./servers');

const BIN = path.join(__dirname, '..', '..', 'bin', 'calorix-monitor.js');
const SIM_CONTROL = path.join(__dirname, 'sim-control.js');
const START_TIMEOUT_MS = 60000;

// Resolves { url, pid, control(op, ...args), stop() } once the page is served.
function startMonitor(args = [], { listen = '0' } = {}) {
  const env = { ...process.env };
  delete env.CALORIX_MONITOR_NO_DEMO;
  const child = spawn(process.execPath, ['-r', SIM_CONTROL, BIN, '--http', listen, ...args], {
    env,
    stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const control = controlChannel(child);

  let stderr = '';
  let served = false;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stopProcess(child.pid, exited);
      reject(new Error(`the monitor did not serve its page:\n${stderr}`));
    }, START_TIMEOUT_MS);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const match = /web page on (http:\/\/\S+)/.exec(stderr);
      if (!match || served) return;
      served = true;
      clearTimeout(timer);
      resolve({ url: match[1], pid: child.pid, control, stop: () => stopProcess(child.pid, exited) });
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the monitor exited (${code ?? signal}):\n${stderr}`));
    });
  });
}

module.exports = { startMonitor };
