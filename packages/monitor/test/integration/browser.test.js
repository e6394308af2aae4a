'use strict';
// The monitor's web page in a real headless Chromium: it loads cleanly,
// shows the simulated boards and their charts, follows boards plugged and
// unplugged, shows hostile text as text, and says when the monitor stops
// and when it is back.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startChromium } = require('./chromium');
const { startMonitor } = require('./monitor');
const { DEMO_BOARDS } = require('../../lib/demo');

const TEMPERATURE_SERIALS = DEMO_BOARDS.filter((board) => board.inputs.length > 0).map((board) => board.serialNumber);
const HOSTILE = '<img src=x onerror=alert(1)>';
const HOSTILE_LABEL = '<script>alert("label")</script>&amp; <b>kiln</b>';
const HOSTILE_INPUT = '"><svg onload=alert(2)>';
// Labels from the config on the first demo board, and a high alarm on the
// second one's input below what it reads, so that it is raised at once.
const [LABELLED, ALARMED] = DEMO_BOARDS;
const CONFIG = {
  boards: {
    [LABELLED.serialNumber]: { label: HOSTILE_LABEL, inputs: { 1: { label: HOSTILE_INPUT } } },
    [ALARMED.serialNumber]: { inputs: { 0: { high: ALARMED.inputs[0].temperature - 50 } } },
  },
};
// The bound the page is asked to meet for a board plugged or unplugged.
const SHOWS_WITHIN_MS = 2000;
// Generous waits for the rest: they pass as soon as the page gets there.
const WAIT_MS = 15000;

const rowSelector = (serial) => `#boards tbody tr[data-serial="${serial}"]`;

// A page that records what would be a fault on it: console errors, script
// errors, dialogs, and requests for anything the monitor does not serve.
async function openPage(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const faults = [];
  page.on('console', (message) => {
    if (message.type() === 'error') faults.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => faults.push(`script: ${error.message}`));
  page.on('dialog', (dialog) => {
    faults.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on('response', (response) => {
    if (response.status() >= 400) faults.push(`${response.status()} ${response.url()}`);
  });
  page.on('requestfailed', (request) => faults.push(`failed: ${request.url()}`));
  await page.goto(url);
  return { page, faults, close: () => context.close() };
}

async function tableSerials(page) {
  return page.$$eval('#boards tbody tr', (rows) => rows.map((row) => Number(row.dataset.serial)));
}

describe('the web page in Chromium', () => {
  let chromium;
  let monitor;
  let args;
  let configDir;

  before(async () => {
    configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-page-'));
    const configFile = path.join(configDir, 'config.json');
    fs.writeFileSync(configFile, JSON.stringify(CONFIG));
    args = ['--interval', '200', '--demo-churn', '0', '--config', configFile];
    chromium = await startChromium();
    monitor = await startMonitor(args);
  });

  after(async () => {
    if (monitor) await monitor.stop();
    if (chromium) await chromium.stop();
    if (configDir) fs.rmSync(configDir, { recursive: true, force: true });
  });

  it('loads with no console errors, lists the simulated boards and their charts gain points', async () => {
    const { page, faults, close } = await openPage(chromium.browser, monitor.url);
    try {
      await page.waitForSelector('#connection.live', { timeout: WAIT_MS });
      await page.waitForFunction(
        (count) => document.querySelectorAll('#boards tbody tr').length >= count,
        TEMPERATURE_SERIALS.length,
        { timeout: WAIT_MS },
      );
      assert.deepEqual(await tableSerials(page), TEMPERATURE_SERIALS);

      const first = DEMO_BOARDS[0];
      const row = page.locator(rowSelector(first.serialNumber));
      assert.equal(await row.locator('td.name').textContent(), first.deviceName);
      assert.equal(await row.locator('ul.inputs li').count(), first.inputs.length);
      assert.match(await row.locator('td.ambient').textContent(), /^-?\d+\.\d\d °C$/);

      // One chart per board, each with a line per input and the ambient.
      for (const board of DEMO_BOARDS.filter((candidate) => candidate.inputs.length > 0)) {
        const chart = page.locator(`figure.chart[data-serial="${board.serialNumber}"]`);
        await chart.locator('canvas').waitFor({ timeout: WAIT_MS });
        const series = await chart.locator('.u-legend .u-series').allTextContents();
        assert.equal(series.length, board.inputs.length + 2, `x plus each input plus ambient: ${series}`);
        assert.match(series.at(-1), /ambient/);
      }
      const points = () => page.$eval(`figure.chart[data-serial="${first.serialNumber}"]`, (box) => Number(box.dataset.points));
      const before = await points();
      await page.waitForFunction(
        ({ serial, count }) => Number(document.querySelector(`figure.chart[data-serial="${serial}"]`).dataset.points) >= count,
        { serial: first.serialNumber, count: before + 5 },
        { timeout: WAIT_MS },
      );
      assert.deepEqual(faults, []);
    } finally {
      await close();
    }
  });

  it('shows a board plugged or unplugged within two seconds, and its hostile name as text', async () => {
    const { page, faults, close } = await openPage(chromium.browser, monitor.url);
    try {
      await page.waitForSelector(rowSelector(TEMPERATURE_SERIALS[0]), { timeout: WAIT_MS });
      const serial = 990001;
      await monitor.control('plug', { serialNumber: serial, deviceName: HOSTILE, inputs: [{ temperature: 42.5 }] });
      await page.waitForSelector(rowSelector(serial), { timeout: SHOWS_WITHIN_MS });

      const row = page.locator(rowSelector(serial));
      assert.equal(await row.locator('td.name').textContent(), HOSTILE);
      assert.match(await row.locator('ul.inputs li').textContent(), /42\.50 °C/);
      await page.waitForFunction(
        (text) => [...document.querySelectorAll('#events .event-text')].some((item) => item.textContent.includes(text)),
        HOSTILE,
        { timeout: WAIT_MS },
      );
      await page.waitForSelector(`figure.chart[data-serial="${serial}"] figcaption`, { timeout: WAIT_MS });
      assert.match(await page.locator(`figure.chart[data-serial="${serial}"] figcaption`).textContent(), /<img src=x/);
      assert.equal(await page.locator('body img').count(), 0, 'the name made no element');

      await monitor.control('unplug', serial);
      await page.waitForSelector(rowSelector(serial), { state: 'detached', timeout: SHOWS_WITHIN_MS });
      await page.waitForSelector(`figure.chart[data-serial="${serial}"] .unplugged:not([hidden])`, { timeout: WAIT_MS });
      assert.deepEqual(await tableSerials(page), TEMPERATURE_SERIALS);
      assert.deepEqual(faults, [], 'no script ran, no image was fetched');
    } finally {
      await close();
    }
  });

  it('shows the labels of the config as text, and an alarm on its input and in the events', async () => {
    const { page, faults, close } = await openPage(chromium.browser, monitor.url);
    try {
      await page.waitForSelector(rowSelector(LABELLED.serialNumber), { timeout: WAIT_MS });
      const row = page.locator(rowSelector(LABELLED.serialNumber));
      assert.equal(await row.locator('td.label').textContent(), HOSTILE_LABEL);
      assert.equal(await row.locator('ul.inputs li .input-name').nth(1).textContent(), HOSTILE_INPUT);
      const caption = page.locator(`figure.chart[data-serial="${LABELLED.serialNumber}"] .chart-title`);
      assert.equal(await caption.textContent(), `${LABELLED.serialNumber} · ${LABELLED.deviceName} · ${HOSTILE_LABEL}`);
      const legend = await page.locator(`figure.chart[data-serial="${LABELLED.serialNumber}"] .u-legend`).textContent();
      assert.ok(legend.includes(HOSTILE_INPUT), legend);

      const alarmed = page.locator(`${rowSelector(ALARMED.serialNumber)} ul.inputs li`).first();
      await alarmed.locator('.alarm-tag').waitFor({ timeout: WAIT_MS });
      assert.equal(await alarmed.locator('.alarm-tag').textContent(), 'alarm: high');
      const event = page.locator('#events .event.alarm.raised .event-text').first();
      await event.waitFor({ timeout: WAIT_MS });
      assert.match(await event.textContent(), new RegExp(`alarm raised: high, board ${ALARMED.serialNumber} input 0`));
      // Listed among the active alarms, which do not scroll away with the events.
      const active = page.locator('#alarms-section:not([hidden]) #alarms .active-alarm.high .event-text').first();
      await active.waitFor({ timeout: WAIT_MS });
      assert.match(await active.textContent(), new RegExp(`alarm raised: high, board ${ALARMED.serialNumber} input 0`));
      // The demo runs on the simulated library: the banner says so.
      assert.equal(await page.locator('#simulated').isVisible(), true);
      assert.match(await page.locator('#simulated').textContent(), /^Simulated readings/);

      assert.equal(await page.locator('body script, body svg, body b, body img').count(), 0, 'the labels made no element');
      assert.deepEqual(faults, []);
    } finally {
      await close();
    }
  });

  it('keeps no more of a chart than the monitor window', async () => {
    // Three seconds of reads every 100 ms: 31 reads at most.
    const short = await startMonitor(['--interval', '100', '--demo-churn', '0', '--no-demo', '--history', '0.05']);
    const { page, faults, close } = await openPage(chromium.browser, short.url);
    try {
      const serial = 990002;
      await short.control('plug', { serialNumber: serial, inputs: [{ temperature: 20 }] });
      const chart = `figure.chart[data-serial="${serial}"]`;
      await page.waitForSelector(chart, { timeout: WAIT_MS });
      const points = () => page.$eval(chart, (box) => Number(box.dataset.points));
      await page.waitForFunction((selector) => Number(document.querySelector(selector).dataset.points) >= 25, chart, {
        timeout: WAIT_MS,
      });
      // Another window's worth of reads later the chart has not grown past it.
      const seen = [];
      for (let i = 0; i < 8; i++) {
        await new Promise((resolve) => setTimeout(resolve, 500));
        seen.push(await points());
      }
      assert.ok(Math.max(...seen) <= 31, `points over time: ${seen}`);
      assert.match(await page.locator('#window').textContent(), /^The last 3 seconds, one read every 0\.1 s\.$/);
      assert.deepEqual(faults, []);
    } finally {
      await close();
      await short.stop();
    }
  });

  it('says plainly when the monitor stops, and when it is back', async () => {
    const { page, close } = await openPage(chromium.browser, monitor.url);
    try {
      await page.waitForSelector('#connection.live', { timeout: WAIT_MS });
      const port = new URL(monitor.url).port;
      await monitor.stop();
      monitor = null;
      await page.waitForSelector('#connection.down', { timeout: WAIT_MS });
      assert.match(await page.locator('#connection').textContent(), /not answering/);
      assert.match(await page.title(), /not answering/);

      monitor = await startMonitor(args, { listen: `127.0.0.1:${port}` });
      await page.waitForSelector('#connection.live', { timeout: WAIT_MS });
      assert.match(await page.locator('#connection').textContent(), /Live again/);
      await page.waitForSelector(rowSelector(TEMPERATURE_SERIALS[0]), { timeout: WAIT_MS });
    } finally {
      await close();
    }
  });
});
