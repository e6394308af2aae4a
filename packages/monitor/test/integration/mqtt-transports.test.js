'use strict';
// Brokers as users run them, on a real mosquitto: TLS with the site's own
// CA and a client certificate, WebSockets, MQTT 5 (the default) and 3.1.1;
// and the client id that names the host in the broker's log.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const mqtt = require('mqtt');
const { freePort, waitFor, startMosquitto, startMonitor } = require('./servers');
const { defaultClientId } = require('../../lib/broker');

const KILN = {
  serialNumber: 440001,
  deviceId: 60,
  deviceName: 'Kiln 1-input',
  deviceVersion: 100,
  inputs: [{ temperature: 1180.5, thermocoupleType: 1 }],
  ambient: { temperature: 31 },
};

// The system's openssl, else Debian's, fetched into the cache as the servers are.
function openssl() {
  try {
    execFileSync('openssl', ['version'], { stdio: 'ignore' });
    return 'openssl';
  } catch {
    const fetch = path.join(__dirname, '..', '..', '..', '..', 'scripts', 'debian-fetch.sh');
    const root = execFileSync('bash', [fetch, 'openssl'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }).trim();
    return path.join(root, 'usr', 'bin', 'openssl');
  }
}

// A CA of the test's own, a server certificate for 127.0.0.1 and a client
// certificate, all signed by it, in dir.
function makeCertificates(dir) {
  const run = (...args) => execFileSync(openssl(), args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const key = (name) => run('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', `${name}.key`);
  key('ca');
  run('req', '-x509', '-new', '-key', 'ca.key', '-subj', '/CN=calorix test CA', '-days', '2', '-out', 'ca.pem');
  for (const [name, subject, extension] of [
    ['server', '/CN=127.0.0.1', 'subjectAltName=IP:127.0.0.1'],
    ['client', '/CN=calorix-monitor', 'extendedKeyUsage=clientAuth'],
  ]) {
    key(name);
    run('req', '-new', '-key', `${name}.key`, '-subj', subject, '-out', `${name}.csr`);
    fs.writeFileSync(path.join(dir, `${name}.ext`), `${extension}\n`);
    run('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2', '-extfile', `${name}.ext`, '-out', `${name}.pem`);
  }
  // mosquitto drops to its own user, which must read them.
  fs.chmodSync(dir, 0o755);
  for (const name of fs.readdirSync(dir)) fs.chmodSync(path.join(dir, name), 0o644);
  return Object.fromEntries(['ca.pem', 'server.pem', 'server.key', 'client.pem', 'client.key'].map((name) => [name, path.join(dir, name)]));
}

async function statusOnline(url, topic) {
  const client = mqtt.connect(url, { reconnectPeriod: 100 });
  try {
    const seen = [];
    client.on('message', (name, payload) => seen.push(`${name} ${payload}`));
    await waitFor(() => client.connected, { what: 'the subscriber' });
    await client.subscribeAsync(topic);
    await waitFor(() => seen.includes(`${topic} online`), { what: `${topic} online` });
  } finally {
    client.end(true);
  }
}

test('TLS with a CA file and a client certificate, WebSockets, MQTT 5 and 3.1.1; a client id that names the host', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calorix-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const files = makeCertificates(dir);
  const [plain, secure, ws] = [await freePort(), await freePort(), await freePort()];
  const broker = await startMosquitto(plain, {
    extra: [
      // Unbuffered, so that the test reads the connection lines at once.
      'log_dest stderr',
      `listener ${secure} 127.0.0.1`,
      `cafile ${files['ca.pem']}`,
      `certfile ${files['server.pem']}`,
      `keyfile ${files['server.key']}`,
      'require_certificate true',
      `listener ${ws} 127.0.0.1`,
      'protocol websockets',
    ],
  });
  t.after(() => broker.stop());

  const cases = [
    ['mqtts with the CA and a client certificate', [`mqtts://127.0.0.1:${secure}`, '--mqtt-ca', files['ca.pem'], '--mqtt-cert', files['client.pem'], '--mqtt-key', files['client.key']], 'tls-a', 'p5'],
    ['WebSockets', [`ws://127.0.0.1:${ws}/mqtt`], 'ws-a', 'p5'],
    ['MQTT 5 asked for', [`mqtt://127.0.0.1:${plain}?protocolVersion=5`], 'v5-a', 'p5'],
    ['MQTT 3.1.1', [`mqtt://127.0.0.1:${plain}?protocolVersion=4`], 'v4-a', 'p2'],
  ];
  for (const [name, [url, ...flags], clientId, protocol] of cases) {
    const monitor = startMonitor(['--json', '--interval', '200', '--mqtt', url, ...flags, '--mqtt-client-id', clientId]);
    t.after(() => monitor.stop());
    await monitor.control('plug', KILN);
    await statusOnline(broker.url, `calorix/monitor/${clientId}/status`);
    await waitFor(() => new RegExp(`as ${clientId} \\(${protocol}, `).test(broker.child.output), {
      what: `${name}: the broker's log line of ${clientId} with ${protocol}:\n${broker.child.output}`,
    });
    await monitor.stop();
  }

  // Without a client certificate the TLS listener refuses: said once, readings go on.
  const refused = startMonitor(['--json', '--interval', '200', '--mqtt', `mqtts://127.0.0.1:${secure}`, '--mqtt-ca', files['ca.pem'], '--mqtt-client-id', 'tls-b']);
  t.after(() => refused.stop());
  await refused.control('plug', KILN);
  await waitFor(() => /MQTT broker mqtts:\/\/127\.0\.0\.1:\d+ not reachable/.test(refused.child.stderrText), { what: `the refusal said:\n${refused.child.output}` });
  const readings = () => refused.child.output.split('\n').filter((line) => line.includes('"type":"reading"')).length;
  const before = readings();
  await waitFor(() => readings() > before + 10, { what: 'readings go on' });
  assert.equal(refused.child.stderrText.match(/MQTT broker/g).length, 1, refused.child.stderrText);
  await refused.stop();

  // The default client id names the host.
  const named = startMonitor(['--json', '--interval', '200', '--mqtt', broker.url]);
  t.after(() => named.stop());
  const id = defaultClientId();
  assert.ok(id.includes(os.hostname().replace(/[^A-Za-z0-9._-]/g, '-').slice(0, 20)));
  await statusOnline(broker.url, `calorix/monitor/${id}/status`);
  assert.match(broker.child.output, new RegExp(`as ${id.replace(/\./g, '\\.')} \\(p5, c1, k15\\)`));
  await named.stop();
});
