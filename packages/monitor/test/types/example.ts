// The README's "In your own program", typed: both feeds beside the program's
// own metrics and MQTT connection, an output of its own, the config's labels
// and alarms.
import calorix = require("calorix");
import mqtt = require("mqtt");
import { Registry } from "prom-client";
import {
  openLoop,
  createMetrics,
  serveMetrics,
  createPublisher,
  statusWill,
  parseConfig,
  labelOf,
  alarmsOutput,
  describeAlarm,
  UNITS,
  parseUnit,
  createDashboard,
  createLogOutput,
} from "calorix-monitor";
import type { BoardRead, AlarmRecord, Loop } from "calorix-monitor";

const loop: Loop = openLoop(calorix, { intervalMs: 2000 });

const parsed = parseConfig({ boards: { "304127": { label: "greenhouse", inputs: { "0": { high: 35 } } } } });
if (parsed.error !== undefined) throw new Error(parsed.error);
const config = parsed.config;
const labels = (serial: number, input?: number | "ambient") => labelOf(config, serial, input);

const registry = new Registry();
const metrics = createMetrics(loop.api, registry, { labelOf: labels });
loop.use(metrics);
const extra = metrics.boardGauge({ name: "my_board_seen", help: "1 once seen", labelNames: ["serial"] });
void serveMetrics(registry, { host: "127.0.0.1", port: 0 }).then((server) => server.close());

const client = mqtt.connect("mqtt://127.0.0.1:1", { will: statusWill(), reconnectPeriod: 0 });
const publisher = createPublisher(loop.api, client, { labelOf: labels });
loop.use(publisher);

const fahrenheit = parseUnit("F") ?? UNITS.C;
loop.use(alarmsOutput(loop, config));
loop.use(createLogOutput("/dev/null", { config, errorName: (code) => calorix.failureNames[code] }));
const dashboard = createDashboard({ state: loop.state, labelOf: labels });
loop.use(dashboard);

loop.use({
  readings(boards: BoardRead[], time: Date) {
    for (const { serialNumber, readings, ambient } of boards) {
      extra.set({ serial: serialNumber }, 1);
      const first = readings[0];
      const text = first === undefined || "err" in first ? "no reading" : first.temperature.toFixed(1);
      const board = "err" in ambient ? `error ${ambient.err}` : ambient.temperature.toFixed(1);
      console.log(time.toISOString(), serialNumber, text, board);
    }
  },
  alarm(record: AlarmRecord) {
    console.log(describeAlarm(record, fahrenheit), record.input ?? "board");
    publisher.publishRetained(publisher.topic(record.serialNumber, "alarm"), record.state);
  },
});
loop.start();

process.on("SIGTERM", () => void loop.stop().then(() => process.exit(0)));
