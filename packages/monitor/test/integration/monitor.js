'use strict';
// Starts calorix-monitor --http for a test, with the simulator under the
// test's control, and ends it by its process id.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { stopProcess } = require('./chromium');

const FIXTURE = path.join(__dirname, 'monitor-fixture.js');
const START_TIMEOUT_MS = 20000;

// Resolves { url, pid, plug(board), unplug(serial), stop(), stderr() }.
function startMonitor(args = [], { listen = '0' } = {}) {
  const env = { ...process.env };
  delete env.CALORIX_MONITOR_NO_DEMO;
  const child = spawn(process.execPath, [FIXTURE, '--http', listen, ...args], {
    env,
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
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
      const send = (command) => child.stdin.write(`${JSON.stringify(command)}\n`);
      resolve({
        url: match[1],
        pid: child.pid,
        plug: (board) => send({ plug: board }),
        unplug: (serial) => send({ unplug: serial }),
        stop: () => stopProcess(child.pid, exited),
        exited,
        stderr: () => stderr,
      });
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the monitor exited (${code ?? signal}):\n${stderr}`));
    });
  });
}

module.exports = { startMonitor };
