'use strict';
// calorix-monitor as the browser tests run it: the command itself, in a
// process that also takes simulator commands on stdin, one JSON object a
// line: {"plug": board} or {"unplug": serial}.
const readline = require('node:readline');
const sim = require('calorix/simulator');

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  if (command.plug) sim.plug(command.plug);
  if (command.unplug) sim.unplug(command.unplug);
});
require('../../lib/cli').main(process.argv.slice(2), {
  stdout: process.stdout,
  stderr: process.stderr,
  stdin: null,
  env: process.env,
});
