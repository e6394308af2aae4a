'use strict';
// The monitor's MQTT session as a broker sees it: the monitor runs as its
// own process on the simulated boards, and a stand-in broker on a free
// loopback port decodes the packets it sends (with mqtt-packet, MQTT.js's
// own codec). What counts is on the wire: the last will of the CONNECT,
// and the topic, payload and retain flag of every PUBLISH.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { waitFor } = require('./fake-api');

const mqttPacket = require(require.resolve('mqtt-packet', { paths: [path.dirname(require.resolve('mqtt'))] }));

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');

// Accepts connections and answers as a broker would (CONNACK, PUBACK,
// SUBACK, PINGRESP), keeping each connection's packets in order; a hung
// one never answers. `events` lists every connection's open and close.
async function startBroker(t, { hung = false } = {}) {
  const sessions = [];
  const events = [];
  const server = net.createServer((socket) => {
    const session = { socket, connect: null, packets: [], closed: false };
    events.push(`open ${sessions.length}`);
    sessions.push(session);
    const parser = mqttPacket.parser();
    let protocolVersion = 4;
    const send = (packet) => socket.write(mqttPacket.generate(packet, { protocolVersion }));
    parser.on('packet', (packet) => {
      session.packets.push(packet);
      if (packet.cmd === 'connect') session.connect = packet;
      if (hung) return;
      if (packet.cmd === 'connect') {
        protocolVersion = packet.protocolVersion;
        send({ cmd: 'connack', returnCode: 0, reasonCode: 0, sessionPresent: false });
      } else if (packet.cmd === 'publish' && packet.qos === 1) {
        send({ cmd: 'puback', messageId: packet.messageId });
      } else if (packet.cmd === 'subscribe') {
        send({ cmd: 'suback', messageId: packet.messageId, granted: packet.subscriptions.map((s) => s.qos) });
      } else if (packet.cmd === 'pingreq') {
        send({ cmd: 'pingresp' });
      }
    });
    parser.on('error', (error) => session.packets.push({ cmd: 'parse-error', error }));
    socket.on('data', (chunk) => parser.parse(chunk));
    socket.on('error', () => {});
    socket.on('close', () => {
      session.closed = true;
      events.push(`close ${sessions.indexOf(session)}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const { socket } of sessions) socket.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  return { port: server.address().port, sessions, events };
}

function startMonitor(t, args) {
  const env = { ...process.env };
  delete env.CALORIX_MONITOR_NO_DEMO;
  delete env.CALORIX_MQTT_PASSWORD;
  const child = spawn(process.execPath, [bin, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { stdout: '', stderr: '', exit: null };
  child.stdout.on('data', (chunk) => (output.stdout += chunk));
  child.stderr.on('data', (chunk) => (output.stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve((output.exit = { code, signal }))));
  t.after(() => {
    if (output.exit === null) child.kill('SIGKILL');
    return exited;
  });
  return { child, output, exited };
}

const publishes = (session) =>
  session.packets
    .filter((packet) => packet.cmd === 'publish')
    .map((packet) => ({ topic: packet.topic, payload: packet.payload.toString(), retain: packet.retain }));

test('the last will is on the status topic the monitor marks online, and the clean stop marks offline', async (t) => {
  const broker = await startBroker(t);
  const prefix = 'site/will';
  const monitor = startMonitor(t, ['--json', '--no-demo', '--mqtt', `mqtt://127.0.0.1:${broker.port}`, '--mqtt-topic-prefix', prefix]);
  const what = () => `${JSON.stringify(broker.sessions.map(publishes))}\n${monitor.output.stderr}`;
  const session = await waitFor(() => broker.sessions.find((s) => s.connect), { what: 'the CONNECT' });
  const { will } = session.connect;
  assert.ok(will, 'the CONNECT carries a last will');
  assert.equal(will.payload.toString(), 'offline');
  assert.equal(will.retain, true, 'the will is retained');
  assert.equal(will.qos, 1);
  assert.ok(will.topic.startsWith(`${prefix}/`), `the will is under the topic prefix: ${will.topic}`);

  await waitFor(() => publishes(session).some((p) => p.topic === will.topic), { what: `a status publish; got ${what()}` });
  assert.deepEqual(
    publishes(session).find((p) => p.topic === will.topic),
    { topic: will.topic, payload: 'online', retain: true },
    'the monitor says online on the very topic its will says offline on',
  );

  monitor.child.kill('SIGTERM');
  await monitor.exited;
  assert.equal(monitor.output.exit.code, 0, monitor.output.stderr);
  const status = publishes(session).filter((p) => p.topic === will.topic);
  assert.deepEqual(status.at(-1), { topic: will.topic, payload: 'offline', retain: true }, 'a clean stop says offline there');
  assert.ok(session.packets.some((packet) => packet.cmd === 'disconnect'), 'and then disconnects, so the will is not sent');
});

test('after a reconnect every topic is published again, retained', async (t) => {
  const broker = await startBroker(t);
  const monitor = startMonitor(t, ['--json', '--demo-churn', '0', '--mqtt', `mqtt://127.0.0.1:${broker.port}`]);
  const what = () => `${JSON.stringify(broker.sessions.map(publishes)).slice(0, 4000)}\n${monitor.output.stderr}`;
  const first = await waitFor(() => broker.sessions[0], { what: 'the first connection' });
  // Every demo board announced, then one more read, so that the first
  // connection has had all it is going to be sent again.
  const lines = () => monitor.output.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  const serials = await waitFor(
    () => {
      const attached = lines().filter((line) => line.type === 'attached').map((line) => line.device.serialNumber);
      const announced = (serial) => publishes(first).some((p) => p.topic.includes(`/${serial}/`) && p.topic.endsWith('/availability'));
      return attached.length > 0 && attached.every(announced) && attached;
    },
    { what: `the demo boards announced; got ${what()}` },
  );
  const reads = () => lines().filter((line) => line.type === 'ambient').length;
  const readsBefore = reads();
  await waitFor(() => reads() >= readsBefore + serials.length, { what: 'one more read' });
  const topics = new Set(publishes(first).filter((p) => p.retain).map((p) => p.topic));
  assert.ok([...topics].some((topic) => topic.endsWith('/availability')), what());
  assert.ok([...topics].some((topic) => topic.endsWith('/config')), what());

  // The broker drops the connection (say it restarted without persistence).
  first.socket.destroy();
  await waitFor(() => broker.sessions[1], { what: `a reconnect; got ${what()}`, timeoutMs: 20000 });
  // Every connection after the dropped one counts: on a slow machine the
  // first reconnect may itself be dropped before it has sent everything.
  const again = () => broker.sessions.slice(1).flatMap(publishes);
  const missing = () => [...topics].filter((topic) => !again().some((p) => p.topic === topic));
  await waitFor(() => missing().length === 0, {
    timeoutMs: 20000,
    what: () => `every topic again; missing ${JSON.stringify(missing())} in ${broker.sessions.length} connections\n${monitor.output.stderr}`,
  });
  for (const topic of topics) {
    const sent = again().find((p) => p.topic === topic);
    assert.equal(sent.retain, true, `${topic} is sent again with the retain flag`);
  }
});

test('MQTT 5 by default: the will waits, the session outlives a lost connection and a reconnect resumes it; a clean stop ends it', async (t) => {
  const broker = await startBroker(t);
  const monitor = startMonitor(t, ['--json', '--no-demo', '--mqtt', `mqtt://127.0.0.1:${broker.port}`, '--mqtt-will-delay', '25']);
  const first = await waitFor(() => broker.sessions.find((s) => s.connect), { what: 'the CONNECT' });
  const { connect } = first;
  assert.equal(connect.protocolVersion, 5);
  assert.equal(connect.clean, true, 'a run starts a session of its own');
  assert.deepEqual(connect.will.properties, { willDelayInterval: 25 });
  assert.ok(connect.properties.sessionExpiryInterval >= 25, `the session outlives the will's delay: ${JSON.stringify(connect.properties)}`);

  first.socket.destroy();
  const second = await waitFor(() => broker.sessions.slice(1).find((s) => s.connect), { what: 'the reconnect', timeoutMs: 20000 });
  assert.equal(second.connect.clean, false, 'a reconnect resumes the session, which keeps the broker from sending the will');
  assert.deepEqual(second.connect.will.properties, { willDelayInterval: 25 });

  await waitFor(() => publishes(second).some((p) => p.payload === 'online'), { what: 'online again' });
  monitor.child.kill('SIGTERM');
  await monitor.exited;
  const disconnect = second.packets.find((packet) => packet.cmd === 'disconnect');
  assert.ok(disconnect, monitor.output.stderr);
  assert.deepEqual([disconnect.reasonCode, disconnect.properties], [0, { sessionExpiryInterval: 0 }], 'a clean stop ends the session');
});

test('?protocolVersion=4: MQTT 3.1.1, its will at once and a clean session on every connect', async (t) => {
  const broker = await startBroker(t);
  startMonitor(t, ['--json', '--no-demo', '--mqtt', `mqtt://127.0.0.1:${broker.port}?protocolVersion=4`]);
  const first = await waitFor(() => broker.sessions.find((s) => s.connect), { what: 'the CONNECT' });
  first.socket.destroy();
  const second = await waitFor(() => broker.sessions.slice(1).find((s) => s.connect), { what: 'the reconnect', timeoutMs: 20000 });
  for (const { connect } of [first, second]) {
    assert.equal(connect.protocolVersion, 4);
    assert.equal(connect.clean, true);
    assert.equal(connect.properties, undefined);
    assert.equal(connect.will.properties, undefined);
  }
});

test('a broker that never answers: one connection attempt at a time, the next once the last is closed', async (t) => {
  const broker = await startBroker(t, { hung: true });
  const monitor = startMonitor(t, ['--json', '--no-demo', '--mqtt', `mqtt://127.0.0.1:${broker.port}`]);
  // The first attempt gives up after its connect timeout; the second follows.
  await waitFor(() => broker.sessions.length >= 2 && broker.sessions[1].connect, {
    what: () => `a second attempt; got ${broker.events.join(', ')}\n${monitor.output.stderr}`,
    timeoutMs: 60000,
  });
  assert.deepEqual(broker.events.slice(0, 3), ['open 0', 'close 0', 'open 1']);
  assert.equal(broker.sessions[1].connect.clientId, broker.sessions[0].connect.clientId);
});

test('a broker that refuses MQTT 5: the line says to ask for 3.1.1', async (t) => {
  // A 3.1.1 broker answers a CONNECT of another version with return code 1.
  const server = net.createServer((socket) => {
    socket.on('data', () => {
      socket.end(Buffer.from([0x20, 0x02, 0x00, 0x01]));
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  const monitor = startMonitor(t, ['--json', '--no-demo', '--mqtt', `mqtt://127.0.0.1:${server.address().port}`]);
  const line = await waitFor(() => /^calorix-monitor: MQTT broker .* not reachable .*$/m.exec(monitor.output.stderr), {
    what: () => `the refusal said\n${monitor.output.stderr}`,
  });
  assert.match(line[0], /\?protocolVersion=4/);
  t.diagnostic(line[0]);
  monitor.child.kill('SIGKILL');
});
