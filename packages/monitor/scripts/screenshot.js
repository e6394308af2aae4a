#!/usr/bin/env node
'use strict';
// Takes the README's picture of the web page: the monitor with its demo
// boards, read for a while so that the charts have a shape and the demo has
// made a few events, in headless Chromium (fetched as for the browser tests).
//
//   node scripts/screenshot.js [OUT.png] [--seconds N] [--width PX]
const path = require('node:path');
const { startChromium } = require('../test/integration/chromium');
const { startMonitor } = require('../test/integration/monitor');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : Number(process.argv[at + 1]);
}

async function main() {
  const out = path.resolve(
    process.argv[2] && !process.argv[2].startsWith('--') ? process.argv[2] : path.join(__dirname, '..', '..', '..', 'docs', 'dashboard.png'),
  );
  const seconds = option('--seconds', 90);
  const width = option('--width', 1280);
  const chromium = await startChromium();
  const monitor = await startMonitor(['--interval', '500', '--demo-churn', '20']);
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
  }
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
});
