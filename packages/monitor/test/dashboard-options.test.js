'use strict';
// The web page's options: the --http and --history flags, which listening
// addresses stay on this computer, and what calorix-monitor --http says and
// does at start.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { isLoopback } = require('../lib/dashboard');
const { parseArgs } = require('../lib/args');
const { waitFor } = require('./fake-api');

const bin = path.join(__dirname, '..', 'bin', 'calorix-monitor.js');

test('--http and --history flags', async (t) => {
  const good = [
    [['--http', '8080'], { http: { host: '127.0.0.1', port: 8080 } }],
    [['--http=0'], { http: { host: '127.0.0.1', port: 0 } }],
    [['--http', '0.0.0.0:80'], { http: { host: '0.0.0.0', port: 80 } }],
    [['--http', 'monitor.local:8080'], { http: { host: 'monitor.local', port: 8080 } }],
    [['--http', '[::1]:9000'], { http: { host: '::1', port: 9000 } }],
    [[], { http: null, historyMinutes: 10 }],
    [['--history', '0.5'], { historyMinutes: 0.5 }],
    [['--history', '1440'], { historyMinutes: 1440 }],
  ];
  for (const [args, expected] of good) {
    await t.test(`accepted: ${args.join(' ') || 'no flag'}`, () => {
      const { options, error } = parseArgs(args);
      assert.equal(error, undefined, args.join(' '));
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(options[key], value, `${args.join(' ')}: ${key}`);
    });
  }
  const bad = [
    [['--http'], /'--http' needs a value/],
    [['--http', '65536'], /'--http' must be/],
    [['--http', 'host:'], /'--http' must be/],
    [['--http', ':80'], /'--http' must be/],
    [['--http', '::1:80'], /'--http' must be/],
    [['--http', 'a/b:80'], /'--http' must be/],
    [['--http', '-1'], /'--http' must be/],
    [['--history', '0'], /'--history' must be/],
    [['--history', '1441'], /'--history' must be/],
    [['--history', 'ten'], /'--history' must be/],
    [['--http', '0', '--once'], /'--http' .* '--once'/],
  ];
  for (const [args, message] of bad) {
    await t.test(`refused: ${args.join(' ')}`, () => assert.match(parseArgs(args).error ?? '', message, args.join(' ')));
  }
});

test('which listening addresses stay on this computer', async (t) => {
  const cases = [
    ['127.0.0.1', true],
    ['127.8.9.10', true],
    ['localhost', true],
    ['LOCALHOST', true],
    ['::1', true],
    ['[::1]', true],
    ['::ffff:127.0.0.1', true],
    ['0.0.0.0', false],
    ['::', false],
    ['192.168.1.20', false],
    ['128.0.0.1', false],
    ['127.0.0.1.example.com', false],
    ['monitor.local', false],
  ];
  for (const [host, loopback] of cases) {
    await t.test(`${host}: ${loopback ? 'this computer' : 'open to others'}`, () => assert.equal(isLoopback(host), loopback, host));
  }
});

test('calorix-monitor --http: a warning for an address open to others, exit 1 when it cannot listen', async () => {
  const env = { ...process.env, CALORIX_MONITOR_NO_DEMO: '1' };
  // An address of the documentation range: never this machine's, so nothing is opened.
  const elsewhere = spawnSync(process.execPath, [bin, '--http', '192.0.2.1:0'], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(elsewhere.status, 1, elsewhere.stderr);
  assert.match(elsewhere.stderr, /warning: .*192\.0\.2\.1:0 opens it to other machines/);
  assert.match(elsewhere.stderr, /cannot serve the web page on 192\.0\.2\.1:0/);

  const taken = http.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  try {
    const { port } = taken.address();
    const busy = spawnSync(process.execPath, [bin, '--http', String(port)], { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(busy.status, 1, busy.stderr);
    assert.doesNotMatch(busy.stderr, /warning/, 'loopback is the default, and no warning');
    assert.match(busy.stderr, new RegExp(`cannot serve the web page on 127\\.0\\.0\\.1:${port}: the port is in use`));
    assert.doesNotMatch(busy.stderr, /keeps at most/, 'ten minutes at a second fit');

    const args = ['--http', String(port), '--interval', '10', '--history', '1440'];
    const long = spawnSync(process.execPath, [bin, ...args], { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(long.status, 1, long.stderr);
    assert.doesNotMatch(long.stderr, /keeps at most/, 'a day at 10 ms is kept, older reads downsampled');
  } finally {
    taken.close();
  }
});

// script(1) and its shell must not get a sanitizer runtime preloaded into node.
const { LD_PRELOAD: preload, ...shellEnv } = process.env;
const hasScript = spawnSync('script', ['--version'], { encoding: 'utf8', env: shellEnv }).status === 0;

test('the live table carries the page address, since it covers the terminal', { skip: !hasScript && 'no script(1)' }, async () => {
  const node = `${preload ? `env LD_PRELOAD=${JSON.stringify(preload)} ` : ''}${JSON.stringify(process.execPath)}`;
  const command = `exec ${node} ${JSON.stringify(bin)} --http 0 --interval 100 --demo-churn 0`;
  const child = require('node:child_process').spawn('script', ['-qfec', command, '/dev/null'], {
    env: shellEnv,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => child.once('close', resolve));
  try {
    // In a frame: after the switch to the alternate screen.
    await waitFor(() => /\x1b\[\?1049h[\s\S]*web page on http:\/\/127\.0\.0\.1:\d+\/ · Simulated/.test(output), {
      timeoutMs: 20000,
      what: 'the address in the table',
    });
    child.stdin.write('q');
    assert.equal(await exited, 0, output);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
  }
});
