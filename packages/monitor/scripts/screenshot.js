#!/usr/bin/env node
'use strict';
// Takes the README's picture of the web page: the monitor with its demo
// boards, read for a while so that the charts have a shape and the demo has
// made a few events, in headless Chromium (fetched as for the browser tests).
//
//   node scripts/screenshot.js [OUT.png] [--seconds N] [--width PX]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startChromium } = require('../test/integration/chromium');
const { startMonitor } = require('../test/integration/monitor');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : Number(process.argv[at + 1]);
}

async function main() {
  const out = path.resolve(
    process.argv[2] && !process.argv[2].startsWith('--') ? process.argv[2] : path.join(__dirname, '..', 'docs', 'dashboard.png'),
  );
  const seconds = option('--seconds', 90);
  const width = option('--width', 1280);
  // Labels on the demo boards, and an alarm that the 1-input board's
  // reading raises.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-screenshot-'));
  const config = path.join(dir, 'config.json');
  fs.writeFileSync(
    config,
    JSON.stringify({
      boards: {
        304127: { label: 'kiln', inputs: { 0: { label: 'kiln door' }, 3: { label: 'cold store', high: -10 } } },
        304688: { label: 'furnace', inputs: { 0: { label: 'furnace flue', high: 180 } } },
        305301: { label: 'conveyor' },
      },
    }),
  );
  const chromium = await startChromium();
  const monitor = await startMonitor(['--interval', '500', '--demo-churn', '20', '--config', config]);
  try {
    const context = await chromium.browser.newContext({ viewport: { width, height: 900 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    await page.goto(monitor.url);
    await page.waitForSelector('figure.chart canvas');
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await page.screenshot({ path: out, fullPage: true });
    process.stdout.write(`${out}\n`);
  } finally {
    await monitor.stop();
    await chromium.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
});
