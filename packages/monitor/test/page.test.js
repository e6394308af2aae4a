'use strict';
// The page's own script (public/app.js) run in Node against the monitor's
// server: a small DOM stands for the browser (test/mini-dom.js, whose markup
// parsing is real), and an EventSource reads the server's /events. Names,
// labels, descriptions and notices that look like markup must show as the
// very same text and make no element, whichever way a text could have been
// parsed. The browser suite checks the same in Chromium.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const vm = require('node:vm');
const { createLoop } = require('../lib/loop');
const { createDashboard } = require('../lib/dashboard');
const { createFakeApi, fakeBoard, waitFor } = require('./fake-api');
const { createDocument, Node, DOMParser } = require('./mini-dom');

const PUBLIC = path.join(__dirname, '..', 'public');
const APP = path.join(PUBLIC, 'app.js');

const HOSTILE_NAME = '<img src=x onerror=alert(1)>';
const HOSTILE_LABEL = '<script>alert("label")</script>&amp; <b>kiln</b>';
const HOSTILE_INPUT = '"><svg onload=alert(2)>';
const HOSTILE_DESCRIPTION = 'probe <i>open</i> &lt;';
const HOSTILE_NOTICE = '<b>demo</b> &copy; <img src=y>';
const FOREIGN_TAGS = ['img', 'script', 'svg', 'b', 'i'];

// The browser's EventSource, over node:http, for the page's /events.
function eventSourceClass(address, sources) {
  return class EventSource {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSED = 2;

    constructor(url) {
      this.readyState = EventSource.CONNECTING;
      this.listeners = new Map();
      this.received = [];
      sources.push(this);
      let pending = '';
      this.request = http.get({ host: '127.0.0.1', port: address.port, path: url }, (res) => {
        this.readyState = EventSource.OPEN;
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          pending += chunk;
          let end;
          while ((end = pending.indexOf('\n\n')) !== -1) {
            this.dispatch(pending.slice(0, end));
            pending = pending.slice(end + 2);
          }
        });
      });
      this.request.on('error', () => {});
    }

    dispatch(block) {
      let name = 'message';
      const data = [];
      for (const line of block.split('\n')) {
        if (line.startsWith('event: ')) name = line.slice(7);
        else if (line.startsWith('data: ')) data.push(line.slice(6));
      }
      if (data.length === 0) return;
      this.received.push(name);
      for (const listener of this.listeners.get(name) || []) listener({ data: data.join('\n') });
    }

    addEventListener(name, listener) {
      if (!this.listeners.has(name)) this.listeners.set(name, []);
      this.listeners.get(name).push(listener);
    }

    close() {
      this.readyState = EventSource.CLOSED;
      this.request.destroy();
    }
  };
}

// Charts are uPlot's: a stand-in that keeps what it was given.
class FakePlot {
  constructor(options, data, box) {
    this.options = options;
    this.data = data;
    box.append(box.ownerDocument.createElement('div'));
  }

  setData(data) {
    this.data = data;
  }

  setSize() {}

  destroy() {}
}

// public/index.html with public/app.js run on it; the page's timers (its
// watchdog and retries) are held, never fired, so the test decides the pace.
function openPage(address) {
  const document = createDocument(fs.readFileSync(path.join(PUBLIC, 'index.html'), 'utf8'));
  const sources = [];
  const timers = [];
  const sandbox = {
    document,
    Node,
    DOMParser,
    EventSource: eventSourceClass(address, sources),
    uPlot: FakePlot,
    console,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    clearTimeout: () => {},
    setInterval: () => 0,
    clearInterval: () => {},
    addEventListener() {},
    removeEventListener() {},
  };
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(APP, 'utf8'), sandbox, { filename: APP });
  return {
    document,
    received: () => sources.flatMap((source) => source.received),
    close: () => sources.forEach((source) => source.close()),
  };
}

function textOf(document, selector) {
  const element = document.querySelector(selector);
  assert.ok(element, `the page has ${selector}`);
  return element.textContent;
}

function foreignElements(document) {
  return document.body.querySelectorAll(FOREIGN_TAGS.join(', ')).map((element) => element.outerHTML);
}

test('the page shows hostile names, labels, descriptions and notices as text and makes no element of them', async (t) => {
  const labels = { 41: HOSTILE_LABEL, '41/1': HOSTILE_INPUT, '41/ambient': HOSTILE_LABEL };
  const api = createFakeApi([fakeBoard(41, { name: HOSTILE_NAME, temperatures: [20.5, 21] })]);
  const loop = createLoop(api, { intervalMs: 1000 });
  const errorName = (code) => ({ 108: 'DEVICE_ERROR' })[code];
  const labelOf = (serial, input) => labels[input === undefined ? serial : `${serial}/${input}`] ?? null;
  const dashboard = createDashboard({ state: loop.state, errorName, labelOf, notice: HOSTILE_NOTICE });
  loop.use(dashboard);
  const address = await dashboard.listen({ host: '127.0.0.1', port: 0 });
  t.after(() => loop.stop());
  loop.attached(api.Manager.listDevices());
  loop.readNow();
  loop.errored([{ serialNumber: 41, code: 108, description: HOSTILE_DESCRIPTION }]);

  const page = openPage(address);
  t.after(() => page.close());
  const { document } = page;
  await waitFor(() => page.received().includes('snapshot'), { what: 'the snapshot' });

  // From the snapshot.
  assert.equal(textOf(document, '#boards tbody tr td.name'), HOSTILE_NAME);
  assert.equal(textOf(document, '#boards tbody tr td.label'), HOSTILE_LABEL);
  const inputNames = document.querySelectorAll('#boards ul.inputs li .input-name').map((element) => element.textContent);
  assert.deepEqual(inputNames, ['input 0', HOSTILE_INPUT]);
  assert.equal(textOf(document, 'figure.chart figcaption .chart-title'), `41 · ${HOSTILE_NAME} · ${HOSTILE_LABEL}`);
  assert.equal(textOf(document, '#notice'), HOSTILE_NOTICE);
  const events = document.querySelectorAll('#events li .event-text').map((element) => element.textContent);
  assert.deepEqual(events, [`board 41: DEVICE_ERROR: ${HOSTILE_DESCRIPTION}`, `board 41 (${HOSTILE_NAME} · ${HOSTILE_LABEL}) attached`]);
  assert.deepEqual(foreignElements(document), [], 'the snapshot made no element');

  // Live: a read, a board error and a note as they come.
  api.boards.get(41).temperatures[0] = { err: 108 };
  loop.readNow();
  loop.errored([{ serialNumber: 41, code: 108, description: `${HOSTILE_DESCRIPTION} again` }]);
  loop.note(`note ${HOSTILE_NAME}`);
  await waitFor(() => page.received().filter((name) => name === 'log').length >= 2, { what: 'the live events' });
  await waitFor(() => page.received().includes('readings'), { what: 'the live read' });
  assert.equal(textOf(document, '#boards tbody tr td.name'), HOSTILE_NAME);
  assert.equal(textOf(document, '#boards ul.inputs li.error .value'), 'DEVICE_ERROR');
  const live = document.querySelectorAll('#events li .event-text').map((element) => element.textContent);
  assert.deepEqual(live.slice(0, 2), [`note ${HOSTILE_NAME}`, `board 41: DEVICE_ERROR: ${HOSTILE_DESCRIPTION} again`]);
  assert.deepEqual(foreignElements(document), [], 'the live messages made no element');
});

test('the small DOM parses markup where a browser would, so the test above can fail', async (t) => {
  const document = createDocument('<html><body><p id="a"></p></body></html>');
  const target = document.getElementById('a');
  const ways = [
    () => (target.innerHTML = HOSTILE_NAME),
    () => target.insertAdjacentHTML('beforeend', HOSTILE_NAME),
    () => target.append(document.createRange().createContextualFragment(HOSTILE_NAME)),
    () => document.write(HOSTILE_NAME),
  ];
  for (const way of ways) {
    await t.test(String(way).replace(/^\(\) => /, ''), () => {
      document.body.replaceChildren(target);
      target.replaceChildren();
      way();
      assert.deepEqual(foreignElements(document), ['<img src="x" onerror="alert(1)">'], String(way));
    });
  }
  document.body.replaceChildren(target);
  target.textContent = HOSTILE_NAME;
  assert.deepEqual(foreignElements(document), []);
  assert.equal(target.textContent, HOSTILE_NAME);
});
