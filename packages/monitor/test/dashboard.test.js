'use strict';
// The web page's server on a stand-in API object: what it serves and what
// it refuses, the snapshot and the live stream, alarms, and clients that
// cannot keep up. The history is in history.test.js, the flags and
// addresses in dashboard-options.test.js; the page itself is tested in a
// browser by the integration suite.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { createLoop } = require('../lib/loop');
const { createDashboard } = require('../lib/dashboard');
const { parseConfig, labelOf } = require('../lib/config');
const { alarmsOutput } = require('../lib/alarms');
const { createFakeApi, fakeBoard, waitFor } = require('./fake-api');

const ERROR_NAMES = { 106: 'UNKNOWN_VALUE', 108: 'DEVICE_ERROR' };
const errorName = (code) => ERROR_NAMES[code];

// A loop over stand-in boards with a dashboard on a free loopback port.
async function served(boards, options = {}) {
  const api = createFakeApi(boards);
  const loop = createLoop(api, { intervalMs: 1000 });
  const dashboard = createDashboard({ state: loop.state, errorName, ...options });
  loop.use(dashboard);
  const address = await dashboard.listen({ host: '127.0.0.1', port: 0 });
  return { api, loop, dashboard, address, close: () => loop.stop() };
}

function request(address, pathname, { method = 'GET' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: address.port, path: pathname, method }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// An /events reader that parses every message it gets.
function subscribe(address) {
  return new Promise((resolve, reject) => {
    const messages = [];
    let pending = '';
    const req = http.get({ host: '127.0.0.1', port: address.port, path: '/events' }, (res) => {
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        pending += chunk;
        let end;
        while ((end = pending.indexOf('\n\n')) !== -1) {
          const block = pending.slice(0, end);
          pending = pending.slice(end + 2);
          const name = /^event: (.*)$/m.exec(block);
          const data = /^data: (.*)$/m.exec(block);
          if (name && data) messages.push({ name: name[1], data: JSON.parse(data[1]) });
        }
      });
      resolve({
        res,
        messages,
        named: (name) => messages.filter((message) => message.name === name).map((message) => message.data),
        close: () => req.destroy(),
      });
    });
    req.on('error', reject);
  });
}
test('what the server serves and refuses', async (t) => {
  const { address, close } = await served([fakeBoard(11)]);
  try {
    const cases = [
      ['/', 'GET', 200, /^text\/html/],
      ['/app.js', 'GET', 200, /^text\/javascript/],
      ['/app.css', 'GET', 200, /^text\/css/],
      ['/favicon.svg', 'GET', 200, /^image\/svg\+xml/],
      ['/vendor/uPlot.iife.min.js', 'GET', 200, /^text\/javascript/],
      ['/vendor/uPlot.min.css', 'GET', 200, /^text\/css/],
      ['/api/state', 'GET', 200, /^application\/json/],
      ['/?tab=charts', 'GET', 200, /^text\/html/],
      ['/', 'HEAD', 200, /^text\/html/],
      ['/index.html', 'GET', 404, /^text\/plain/],
      ['/app.js/', 'GET', 404, /^text\/plain/],
      ['/vendor/', 'GET', 404, /^text\/plain/],
      ['/vendor/uPlot.d.ts', 'GET', 404, /^text\/plain/],
      ['/../package.json', 'GET', 404, /^text\/plain/],
      ['/%2e%2e/package.json', 'GET', 404, /^text\/plain/],
      ['/lib/dashboard.js', 'GET', 404, /^text\/plain/],
      ['/api/state', 'POST', 405, /^text\/plain/],
      ['/', 'PUT', 405, /^text\/plain/],
      ['/events', 'DELETE', 405, /^text\/plain/],
      ['/nowhere', 'POST', 404, /^text\/plain/],
    ];
    for (const [pathname, method, status, type] of cases) {
      const what = `${method} ${pathname}`;
      await t.test(`${what}: ${status}`, async () => {
        const response = await request(address, pathname, { method });
        assert.equal(response.status, status, what);
        assert.match(response.headers['content-type'], type, what);
        assert.equal(response.headers['x-content-type-options'], 'nosniff', what);
        const policy = response.headers['content-security-policy'];
        assert.match(policy, /(^|; )script-src 'self'(;|$)/, what);
        assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/, what);
        if (method === 'HEAD') assert.equal(response.body, '', what);
      });
    }
    const body = (await request(address, '/vendor/uPlot.iife.min.js')).body;
    assert.equal(body, fs.readFileSync(require.resolve('uplot/dist/uPlot.iife.min.js'), 'utf8'), 'uPlot as the package ships it');
  } finally {
    await close();
  }
});

test('the page has no inline script and loads nothing from elsewhere', () => {
  const html = fs.readFileSync(path.join(__dirname, '..', 'public', 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.ok(scripts.length >= 2, 'the page has its scripts');
  for (const [, attributes, content] of scripts) {
    assert.match(attributes, /\bsrc="\/[^/]/, attributes);
    assert.equal(content.trim(), '', 'no script inside the tag');
  }
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'no event-handler attribute');
  assert.doesNotMatch(html, /\sstyle\s*=/i, 'no style attribute');
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//i, 'nothing from another origin');
  const script = fs.readFileSync(path.join(__dirname, '..', 'public', 'app.js'), 'utf8');
  assert.doesNotMatch(script, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/, 'text is never parsed as markup');
});

test('/api/state: the boards with names, labels, readings or error names, the events and the history', async () => {
  const labels = { 11: 'kiln', '11/1': 'exhaust <b>hot</b>' };
  const { api, loop, address, close } = await served(
    [fakeBoard(11, { temperatures: [25.5, { err: 108 }], ambient: { err: 106 } }), fakeBoard(12, { temperatures: [-3.25] })],
    { labelOf: (serial, input) => labels[input === undefined ? serial : `${serial}/${input}`] ?? null },
  );
  try {
    loop.attached(api.Manager.listDevices());
    loop.readNow();
    loop.errored([{ serialNumber: 12, code: 108, description: 'probe <open>' }]);
    loop.readNow();
    const { status, body } = await request(address, '/api/state');
    assert.equal(status, 200);
    const state = JSON.parse(body);
    assert.equal(new Date(state.time).toISOString(), state.time);
    assert.equal(state.intervalMs, 1000);
    assert.deepEqual(state.boards, [
      {
        serialNumber: 11,
        deviceId: 50,
        deviceName: 'Fake Sensor 11',
        label: 'kiln',
        ambient: { err: 106, error: 'UNKNOWN_VALUE', alarms: [] },
        inputs: [
          { input: 0, label: null, thermocoupleType: 'K', temperature: 25.5, alarms: [] },
          { input: 1, label: 'exhaust <b>hot</b>', thermocoupleType: 'K', err: 108, error: 'DEVICE_ERROR', alarms: [] },
        ],
      },
      {
        serialNumber: 12,
        deviceId: 50,
        deviceName: 'Fake Sensor 12',
        label: null,
        ambient: { temperature: 22, alarms: [] },
        inputs: [{ input: 0, label: null, thermocoupleType: 'K', temperature: -3.25, alarms: [] }],
      },
    ]);
    assert.deepEqual(
      state.events.map(({ time, ...rest }) => rest),
      [
        { type: 'attached', serialNumber: 11, deviceName: 'Fake Sensor 11', label: 'kiln' },
        { type: 'attached', serialNumber: 12, deviceName: 'Fake Sensor 12', label: null },
        { type: 'error', serialNumber: 12, code: 108, error: 'DEVICE_ERROR', description: 'probe <open>' },
      ],
    );
    assert.deepEqual(Object.keys(state.history), ['11', '12']);
    const history = state.history[11];
    assert.equal(history.deviceName, 'Fake Sensor 11', 'named, for the chart of a board gone since');
    assert.equal(history.label, 'kiln');
    assert.equal(history.times.length, 2);
    assert.deepEqual(history.inputs, [
      [25.5, 25.5],
      [null, null],
    ]);
    assert.deepEqual(history.ambient, [null, null]);
  } finally {
    await close();
  }
});

test('/events: a snapshot first, then every read, event and change of boards', async () => {
  const { api, loop, address, dashboard, close } = await served([fakeBoard(11), fakeBoard(12)]);
  try {
    loop.attached(api.Manager.listDevices());
    loop.readNow();
    const client = await subscribe(address);
    await waitFor(() => client.messages.length >= 1, { what: 'the snapshot' });
    assert.equal(client.messages[0].name, 'snapshot');
    assert.deepEqual(
      client.messages[0].data.boards.map((board) => board.serialNumber),
      [11, 12],
    );
    assert.equal(client.messages[0].data.history[11].times.length, 1);

    api.boards.get(11).temperatures[0] = 31.25;
    loop.readNow();
    const read = await waitFor(() => client.named('readings')[0], { what: 'a read' });
    assert.equal(read.boards[0].inputs[0].temperature, 31.25);
    assert.ok(Math.abs(read.t * 1000 - Date.parse(read.time)) < 1, 'the chart time is the read time');

    loop.detached([api.unplug(12)]);
    const log = await waitFor(() => client.named('log')[0], { what: 'the detach' });
    assert.deepEqual([log.type, log.serialNumber], ['detached', 12]);
    const boards = await waitFor(() => client.named('boards')[0], { what: 'the boards without 12' });
    assert.deepEqual(
      boards.boards.map((board) => board.serialNumber),
      [11],
    );
    assert.equal(dashboard.clientCount(), 1);
    client.close();
    await waitFor(() => dashboard.clientCount() === 0, { what: 'the closed stream to be let go' });
  } finally {
    await close();
  }
});

test('alarms: an event each time one is raised or cleared, and a mark on the input meanwhile', async (t) => {
  const { config } = parseConfig({
    boards: { 11: { label: 'kiln', inputs: { 0: { high: 30, hysteresis: 1 }, ambient: { low: 10 } } } },
  });
  const { api, loop, address, close } = await served([fakeBoard(11, { temperatures: [25, 20], ambient: 22 })], {
    labelOf: (serial, input) => labelOf(config, serial, input),
  });
  loop.use(alarmsOutput(loop, config));
  const board = api.boards.get(11);
  const state = async () => JSON.parse((await request(address, '/api/state')).body);
  try {
    loop.attached(api.Manager.listDevices());
    const steps = [
      // [input 0, ambient, alarms on input 0, on input 1, on the ambient]
      [25, 22, [], [], []],
      [31, 9, ['high'], [], ['low']],
      [29.5, 9, ['high'], [], ['low']],
      [28.5, 22, [], [], []],
    ];
    // Each step reads on from the one before it.
    for (const [temperature, ambient, onInput0, onInput1, onAmbient] of steps) {
      const what = `at ${temperature} °C, ambient ${ambient} °C`;
      await t.test(what, async () => {
        board.temperatures[0] = temperature;
        board.ambient = ambient;
        loop.readNow();
        const [shown] = (await state()).boards;
        assert.deepEqual(shown.inputs.map((input) => input.alarms), [onInput0, onInput1], what);
        assert.deepEqual(shown.ambient.alarms, onAmbient, what);
      });
    }
    const alarms = (await state()).events.filter((event) => event.type === 'alarm');
    assert.deepEqual(
      alarms.map(({ state: change, kind, serialNumber, input, label }) => [change, kind, serialNumber, input, label]),
      [
        ['raised', 'high', 11, 0, 'kiln input 0'],
        ['raised', 'low', 11, 'ambient', 'kiln ambient'],
        ['cleared', 'high', 11, 0, 'kiln input 0'],
        ['cleared', 'low', 11, 'ambient', 'kiln ambient'],
      ],
    );
    for (const event of alarms) {
      assert.equal(new Date(event.time).toISOString(), event.time);
      assert.match(event.message, /^alarm (raised|cleared): (high|low), board 11 /);
    }
  } finally {
    await close();
  }
});

test('a client that does not read is dropped; one that reads gets every message', async () => {
  // Wide boards make large messages, so that the socket buffers fill fast.
  const boards = Array.from({ length: 20 }, (_, i) =>
    fakeBoard(100 + i, { temperatures: Array.from({ length: 64 }, (_, input) => input + 0.125) }),
  );
  const { api, loop, address, dashboard, close } = await served(boards, { clientBufferBytes: 64 * 1024 });
  try {
    loop.attached(api.Manager.listDevices());
    const reader = await subscribe(address);
    const stalled = net.connect(address.port, '127.0.0.1');
    await new Promise((resolve) => stalled.once('connect', resolve));
    stalled.write('GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n');
    stalled.pause();
    await waitFor(() => dashboard.clientCount() === 2, { what: 'both streams' });

    // A turn of the event loop between reads, as between the loop's periods,
    // lets the reading client take its messages.
    const reads = 400;
    for (let i = 0; i < reads; i++) {
      loop.readNow();
      await new Promise((resolve) => setImmediate(resolve));
    }
    await waitFor(() => dashboard.droppedCount() === 1, { what: 'the stalled client to be dropped' });
    assert.equal(dashboard.clientCount(), 1, 'the reading client stays');
    await waitFor(() => reader.named('readings').length === reads, { what: 'every read at the reading client' });
    stalled.destroy();
    reader.close();
  } finally {
    await close();
  }
});

test('the number of streams is capped; a closed stream frees its place', async () => {
  const { address, dashboard, close } = await served([], { maxClients: 2 });
  try {
    const first = await subscribe(address);
    const second = await subscribe(address);
    const refused = await request(address, '/events');
    assert.equal(refused.status, 503);
    first.close();
    await waitFor(() => dashboard.clientCount() === 1, { what: 'the first stream to close' });
    const third = await subscribe(address);
    assert.equal(third.res.statusCode, 200);
    second.close();
    third.close();
  } finally {
    await close();
  }
});

test('stopping ends the streams and the server', async () => {
  const { address, close } = await served([fakeBoard(11)]);
  const client = await subscribe(address);
  const ended = new Promise((resolve) => client.res.once('close', resolve));
  await close();
  await ended;
  await assert.rejects(request(address, '/'), /ECONNREFUSED/);
});
test('/api/state and the stream list the alarms raised, however many events come after them', async () => {
  const { config } = parseConfig({ boards: { 11: { inputs: { 0: { high: 30 } } }, 99: { label: 'gone', 'missing-after': 0.05 } } });
  const { api, loop, address, close } = await served([fakeBoard(11, { temperatures: [25] })], {
    labelOf: (serial, input) => labelOf(config, serial, input),
    sensorLibrary: 'simulated',
    eventLimit: 5,
  });
  loop.use(alarmsOutput(loop, config));
  const state = async () => JSON.parse((await request(address, '/api/state')).body);
  const stream = await subscribe(address);
  try {
    loop.attached(api.Manager.listDevices());
    loop.readNow();
    await new Promise((resolve) => setTimeout(resolve, 100));
    api.boards.get(11).temperatures[0] = 31;
    loop.readNow();
    // Events enough to push both alarms out of the recent events.
    for (let i = 0; i < 10; i++) loop.note(`note ${i}`);
    const snapshot = await state();
    assert.equal(snapshot.sensorLibrary, 'simulated');
    assert.ok(!snapshot.events.some((event) => event.type === 'alarm'), 'the alarms scrolled out of the events');
    assert.deepEqual(
      snapshot.alarms.map(({ kind, serialNumber, input, label }) => [kind, serialNumber, input, label]).sort(),
      [
        ['high', 11, 0, null],
        ['missing', 99, null, 'gone'],
      ],
    );
    for (const alarm of snapshot.alarms) assert.match(alarm.message, /^alarm raised: /);
    await waitFor(() => stream.named('boards').some((data) => data.alarms.length === 2), { what: 'the alarms in a boards message' });
    api.boards.get(11).temperatures[0] = 20;
    loop.readNow();
    assert.deepEqual((await state()).alarms.map((alarm) => alarm.kind), ['missing']);
  } finally {
    stream.close();
    await close();
  }
});
