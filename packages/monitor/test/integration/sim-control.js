'use strict';
// Preloaded into the monitor under test: lets the test drive the simulated
// library inside the monitor's process over the IPC channel. Each message
// { id, op, args } calls sim[op](...args), waits for the simulator to
// settle, and answers { id, value } or { id, error }.
const sim = require('calorix/simulator');

process.on('message', ({ id, op, args }) => {
  try {
    // JSON has no Infinity: "Infinity" stands for it in fail()'s times.
    const decoded = args.map((arg) => (arg && arg.times === 'Infinity' ? { ...arg, times: Infinity } : arg));
    const value = sim[op](...decoded);
    sim.settle();
    process.send({ id, value: value === undefined ? null : value });
  } catch (error) {
    process.send({ id, error: error.message });
  }
});
// The channel must not keep the monitor alive on its own.
process.channel.unref();
