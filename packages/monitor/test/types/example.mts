// The monitor from an ES module: named imports, as from CommonJS.
import calorix from "calorix";
import { openLoop, createLoop, statusWill, parseBrokerUrl } from "calorix-monitor";

const loop = openLoop(calorix, { intervalMs: 500 });
const target = parseBrokerUrl("mqtt://monitor@broker.lan");
const port: number | undefined = target?.port;
console.log(port, statusWill("site").topic, typeof createLoop);
loop.use({ detached(device, event) { console.log(device.serialNumber, event.stillOpen === true); } }).start();
void loop.stop({ timeoutMs: 100 });
