// Logs every attach, detach and board error as one line, as an ES module.
//
//   node examples/log-events.mjs [seconds]     (default 3; 0 runs until Ctrl-C)
//
// On the simulated sensor library it plugs a board, raises an error on it
// and unplugs it, so that each kind of event shows.
import calorix from 'calorix';
import { available, plug, raiseError, unplug } from 'calorix/simulator';

const seconds = Number(process.argv[2] ?? 3);

function log(text) {
  console.log(`${new Date().toISOString()} ${text}`);
}

calorix({
  onAttached(devices) {
    for (const { serialNumber, deviceName } of devices) log(`attached ${serialNumber} ${deviceName}`);
  },
  onDetached(devices) {
    for (const { serialNumber } of devices) log(`detached ${serialNumber}`);
  },
  onError(errors) {
    for (const { serialNumber, code, description } of errors) log(`error    ${serialNumber} ${code}: ${description}`);
  },
});
log('listening');

if (available) {
  plug({ serialNumber: 2001, deviceName: 'Boiler' });
  setTimeout(() => raiseError(2001, undefined, 'thermocouple open'), 300);
  setTimeout(() => unplug(2001), 600);
}
if (seconds > 0) setTimeout(() => process.exit(0), seconds * 1000);
process.on('SIGINT', () => process.exit(0));
