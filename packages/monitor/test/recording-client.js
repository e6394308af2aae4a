'use strict';
// A stand-in for an MQTT.js client, for tests of the MQTT publisher: it
// records what it is handed (each publish as [topic, payload, retain], the
// topics subscribed, how it was ended) and is connected or not as the test
// says; connect() connects it and says so as the real client does.
const { EventEmitter } = require('node:events');

function recordingClient({ connected = true } = {}) {
  const client = new EventEmitter();
  client.connected = connected;
  client.sent = [];
  client.subscriptions = [];
  client.publish = (topic, payload, options) => client.sent.push([topic, String(payload), options.retain]);
  client.subscribe = (topic) => client.subscriptions.push(...[topic].flat());
  client.end = (force, options, done) => {
    client.ended = { force };
    done();
  };
  client.connect = () => {
    client.connected = true;
    client.emit('connect');
  };
  return client;
}

module.exports = { recordingClient };
