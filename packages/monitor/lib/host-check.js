'use strict';
// Which Host a request to the monitor's servers (the web page, the metrics)
// may name. A page on another site can make a browser send requests to
// 127.0.0.1 under a name of its own that it points there (DNS rebinding);
// the browser then lets that page read the answers. The Host header still
// carries the foreign name, so a server that answers only to its own names
// and addresses gives such a page nothing: it gets 421.
//
// Accepted: localhost (and its subdomains, which resolve to loopback),
// loopback addresses, the address or name the server was told to listen
// on, the addresses of this computer's interfaces when it listens on all
// of them (0.0.0.0, ::) with this computer's name, and the names given for
// a reverse proxy in front ("*": any, for a proxy that checks Host itself).
// The port is not compared: a proxy may forward from another one.
const os = require('node:os');

const ANY_ADDRESS = new Set(['0.0.0.0', '::', '0:0:0:0:0:0:0:0']);

function normalise(name) {
  return String(name)
    .trim()
    .toLowerCase()
    .replace(/^\[(.*)\]$/, '$1')
    .replace(/\.$/, '');
}

// The name part of a Host header: "[::1]:8080" -> "::1", "a.lan:80" -> "a.lan".
function hostName(header) {
  const text = String(header).trim();
  const bracketed = /^\[([^\]]*)\](?::\d*)?$/.exec(text);
  if (bracketed) return normalise(bracketed[1]);
  const colons = text.split(':').length - 1;
  // More than one colon without brackets: a bare IPv6 address, no port.
  return normalise(colons === 1 ? text.slice(0, text.indexOf(':')) : text);
}

function isLoopbackName(name) {
  return (
    name === 'localhost' ||
    name.endsWith('.localhost') ||
    name === '::1' ||
    name === '0:0:0:0:0:0:0:1' ||
    /^(::ffff:)?127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(name)
  );
}

function interfaceNames() {
  const names = [os.hostname()];
  for (const addresses of Object.values(os.networkInterfaces())) {
    for (const { address } of addresses || []) names.push(address.replace(/%.*$/, ''));
  }
  return names;
}

// A check of requests: isAllowed(request) is false for a Host that names
// none of the server's names. `listenHost` is the host the server was told
// to listen on, `allowed` the extra names.
function createHostCheck({ listenHost = '127.0.0.1', allowed = [] } = {}) {
  const names = new Set(allowed.map(normalise));
  const anyName = names.has('*');
  const listen = normalise(listenHost);
  names.add(listen);
  if (ANY_ADDRESS.has(listen)) for (const name of interfaceNames()) names.add(normalise(name));
  return {
    isAllowed(request) {
      const header = request.headers.host;
      // Browsers always send one: a request without it is no page's.
      if (header === undefined || anyName) return true;
      const name = hostName(header);
      return isLoopbackName(name) || names.has(name);
    },
    names: () => [...names],
  };
}

// Answers a request whose Host is not the server's own.
function refuseHost(response, headers = {}) {
  response.writeHead(421, { ...headers, 'Content-Type': 'text/plain; charset=utf-8', Connection: 'close' });
  response.end('Misdirected Request: this server does not answer to that host name\n');
}

// "a.example, b.example" -> ['a.example', 'b.example'], or null for a bad list.
function parseHostList(text) {
  const names = String(text)
    .split(',')
    .map((name) => name.trim())
    .filter(Boolean);
  const isName = (name) => name === '*' || /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)$/.test(name);
  return names.length > 0 && names.every(isName) ? names : null;
}

module.exports = { createHostCheck, refuseHost, hostName, parseHostList };
