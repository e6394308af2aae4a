// The monitor's building blocks, as its README's "In your own program"
// describes them. Readings, devices and the API object are calorix's own
// types; the metrics and the MQTT publisher work on prom-client's Registry
// and MQTT.js's client.
import type { EventEmitter } from "node:events";
import type { Server } from "node:http";
import type { Api, Ambient, Details, Device, Reading, SensorError } from "calorix";
import type { Gauge, GaugeConfiguration, Registry } from "prom-client";
import type { IClientOptions, MqttClient } from "mqtt";

/** The package calorix: `require('calorix')`. */
export type Calorix = typeof import("calorix");

/** One read of an open board. */
export interface BoardRead {
  serialNumber: number;
  details: Details;
  readings: Reading[];
  ambient: Ambient;
}

/** An event as the loop's state keeps it. */
export type LoopEvent =
  | { time: Date; type: "attached"; device: Device }
  | { time: Date; type: "detached"; device: Device; stillOpen?: boolean }
  | { time: Date; type: "error"; error: SensorError }
  | { time: Date; type: "note"; message: string };

/** An alarm raised or cleared (see the README's Alarms). */
export interface AlarmRecord {
  time: string;
  type: "alarm";
  state: "raised" | "cleared";
  kind: "high" | "low" | "failing" | "missing";
  serialNumber: number;
  /** An input's number, `'ambient'`, or null for a board's own (missing) alarm. */
  input: number | "ambient" | null;
  label: string | null;
  /** °C, or null. */
  value: number | null;
  /** °C for high and low, seconds for failing and missing. */
  threshold: number | null;
  /** The library's code of a failing read. */
  error: number | null;
  since: string | null;
  message: string;
}

/** An output of the loop: any of these methods it has are called with the loop's events. */
export interface LoopOutput {
  attached?(device: Device, event: LoopEvent): void;
  detached?(device: Device, event: LoopEvent & { type: "detached" }): void;
  boardError?(error: SensorError, event: LoopEvent): void;
  note?(message: string, event: LoopEvent): void;
  event?(event: LoopEvent): void;
  readings?(boards: BoardRead[], time: Date): void;
  alarm?(record: AlarmRecord): void;
  /** Called by loop.stop(); the loop waits for a promise it returns. */
  stop?(): void | Promise<unknown>;
}

/** What the monitor knows of the devices, boards and recent events. */
export interface State {
  openSerials(): number[];
  isOpen(serialNumber: number): boolean;
  details(serialNumber: number): Details | null;
  devices(): Device[];
  otherDevices(): Device[];
  events(): LoopEvent[];
  [member: string]: unknown;
}

export interface LoopOptions {
  /** The read period in milliseconds (default 1000). */
  intervalMs?: number;
  state?: State;
  /** Read once right after boards attach (default true). */
  readOnAttach?: boolean;
}

export interface Loop extends EventEmitter {
  readonly api: Api;
  readonly state: State;
  readonly intervalMs: number;
  /** Feed the loop from calorix's callbacks (createLoop). */
  attached(devices: Device[]): void;
  detached(devices: Device[]): void;
  errored(errors: SensorError[]): void;
  note(message: string): void;
  /** Reads every open board now and emits 'readings'. */
  readNow(): BoardRead[];
  use(output: LoopOutput): this;
  start(): this;
  /** Stops reading; resolves once every output's stop() has settled, or after timeoutMs (default 2000). */
  stop(options?: { timeoutMs?: number }): Promise<void>;
  isRunning(): boolean;
}

/** Starts the add-on with callbacks that feed a new loop (not started); its API object is loop.api. */
export function openLoop(calorix: Calorix, options?: LoopOptions): Loop;
/** The loop alone, for an API object you made. */
export function createLoop(api: Api, options?: LoopOptions): Loop;
export function readBoards(api: Api, state: State): BoardRead[];
export function createState(options?: { historyLength?: number; eventLimit?: number }): State;

/** `labelOf(serial)` names a board, `labelOf(serial, input)` an input; null: no label. */
export type LabelOf = (serialNumber: number, input?: number | "ambient") => string | null;

/** A gauge of your own with a `serial` label, whose series go when their board detaches. */
export interface BoardGauge {
  readonly gauge: Gauge<string>;
  set(labels: Record<string, string | number>, value: number): void;
  remove(labels: Record<string, string | number>): void;
}

/** An error of the monitor's own: its name is its own `code`; the message is for people. */
export interface MonitorError extends Error {
  code:
    | "METRICS_REGISTRY_MISSING"
    | "GAUGE_SERIAL_LABEL_MISSING"
    | "TOPIC_PREFIX_INVALID"
    | "DISCOVERY_PREFIX_INVALID"
    | "STATUS_TOPIC_INVALID";
}

export interface Metrics extends LoopOutput {
  readonly registry: Registry;
  /** @throws {TypeError} `GAUGE_SERIAL_LABEL_MISSING` (a MonitorError) without a `serial` label. */
  boardGauge(config: GaugeConfiguration<string>): BoardGauge;
}

export interface MetricsOptions {
  defaultMetrics?: boolean;
  labelOf?: LabelOf;
  /** The read interval, told in every HELP. */
  intervalMs?: number;
  /** What runs, for `calorix_build_info`. */
  build?: { version: string; addonVersion: string; sensorLibrary: string } | null;
  /** Serials shown as not attached (`calorix_sensor_attached 0`) until they are. */
  boards?: number[];
  /** The high and low limits of a board's inputs, for `calorix_alarm_threshold_celsius`. */
  thresholdsOf?: (serialNumber: number, numberOfInputs: number) => Array<{ input: number | "ambient"; kind: "high" | "low"; value: number }>;
}

/** @throws {TypeError} `METRICS_REGISTRY_MISSING` (a MonitorError) when registry is no prom-client Registry. */
export function createMetrics(api: Api, registry: Registry, options?: MetricsOptions): Metrics;
/** A `/metrics` HTTP server (gzip and OpenMetrics when asked, a page at `/`); resolves once it listens. It answers only to its own Host names (421 otherwise). */
export function serveMetrics(
  registry: Registry,
  options: { host?: string; port: number },
  limits?: { allowedHosts?: string[]; cacheMs?: number; maxConnections?: number },
): Promise<Server>;
/** `[host:]port`, host 127.0.0.1 by default; null when it is not one. */
export function parseListenAddress(text: string, options?: { lowestPort?: number }): { host: string; port: number } | null;

export interface Publisher extends LoopOutput {
  /** This monitor's status and last-will topic. */
  readonly statusTopic: string;
  /** `topic('304127', 'alarm')` is `<prefix>/304127/alarm`. */
  topic(...levels: Array<string | number>): string;
  /** Sends a retained message, and again after every reconnect. */
  publishRetained(topic: string, payload: string): void;
  /** As publishRetained, sending only changes. */
  setRetained(topic: string, payload: string): void;
  /** The config was read again: its boards are claimed or let go, and every device config made again. */
  configChanged(): void;
  stop(): Promise<void>;
}

export interface PublisherOptions {
  prefix?: string;
  /** Names the monitor's topics, `<prefix>/monitor/<clientId>/…`; `calorix-<host name>` by default. */
  clientId?: string;
  statusTopic?: string;
  discoveryPrefix?: string;
  discovery?: boolean;
  labelOf?: LabelOf;
  /** The label the config gives this very board or input (Home Assistant's names). */
  ownLabelOf?: LabelOf;
  /** The alarms that can fire on a board, as Home Assistant binary sensors; numberOfInputs is null for a board not seen yet. */
  alarmsOf?: (serialNumber: number, numberOfInputs: number | null) => Array<{ input: number | "ambient" | null; kind: string }>;
  /** The serials of the boards of the config: each is a device from the start, claimed while no other monitor has it. */
  configured?: () => number[];
  /** °C a value must move by before it is sent again (default 0.1; 0: every change). */
  deadband?: number;
  /** Seconds after which a value is sent again anyway (default 60; 0: never). */
  heartbeatSeconds?: number;
  intervalMs?: number;
  origin?: { name: string; sw?: string; url?: string };
  sensorLibrary?: string;
  configurationUrl?: string | null;
  birthDelayMs?: number;
  releaseDelayMs?: number;
  now?: () => number;
}

/**
 * @throws {TypeError} `TOPIC_PREFIX_INVALID`, `DISCOVERY_PREFIX_INVALID` or `STATUS_TOPIC_INVALID` (a
 *   MonitorError) when prefix, discoveryPrefix or statusTopic has a wildcard or an empty level.
 */
export function createPublisher(api: Api, client: MqttClient, options?: PublisherOptions): Publisher;

export interface BrokerTarget {
  protocol: string;
  host: string;
  port: number;
  username?: string | undefined;
  password?: string | undefined;
  [option: string]: unknown;
}

/** `mqtt://[USER[:PASSWORD]@]HOST[:PORT]`, `mqtts://…`, `ws://…/PATH` or `wss://…`, with `?protocolVersion=3|4|5`; null when it is not one. */
export function parseBrokerUrl(url: string): BrokerTarget | null;
/** An MQTT.js client with the monitor's last will and reconnect backoff. */
export function connectBroker(
  target: BrokerTarget,
  options?: {
    prefix?: string;
    clientId?: string;
    statusTopic?: string;
    keepaliveSeconds?: number;
    /** MQTT 5: how long the broker holds the will after losing the connection (default 20). */
    willDelaySeconds?: number;
    /** `ca`, `cert` and `key` for mqtts:// and wss://. */
    tls?: { ca?: string | Buffer; cert?: string | Buffer; key?: string | Buffer };
    say?: (line: string) => void;
    minDelayMs?: number;
    maxDelayMs?: number;
  },
): MqttClient;
/** The last will for your own MQTT.js client, so that the status goes offline with it. */
export function statusWill(statusTopic?: string, options?: { willDelaySeconds?: number }): NonNullable<IClientOptions["will"]>;
/** `<prefix>/monitor/<clientId>/status`. */
export function defaultStatusTopic(prefix?: string, clientId?: string): string;

export interface DashboardOptions {
  state: State;
  intervalMs?: number;
  historyMinutes?: number;
  errorName?: (code: number) => string | undefined;
  labelOf?: LabelOf;
  notice?: string | null;
  /** The page shows a banner when it is 'simulated'; /api/state carries it. */
  sensorLibrary?: "simulated" | "vendor" | null;
  clientBufferBytes?: number;
  maxClients?: number;
  keepAliveMs?: number;
  eventLimit?: number;
  /** Host names answered besides the server's own and localhost (a reverse proxy's); "*" for any. */
  allowedHosts?: string[];
  maxConnections?: number;
  sendTimeoutMs?: number;
}

export interface Dashboard extends LoopOutput {
  listen(options?: { host?: string; port?: number }): Promise<{ host: string; port: number; url: string }>;
  stop(): Promise<void>;
  clientCount(): number;
  snapshotsBuilt(): number;
  [member: string]: unknown;
}

export function createDashboard(options: DashboardOptions): Dashboard;

export interface InputConfig {
  label: string | null;
  high: number | null;
  low: number | null;
  hysteresis: number;
  failingAfterSeconds: number | null;
  onAlarm: string[] | null;
}

export interface BoardConfig {
  label: string | null;
  missingAfterSeconds: number;
  failingAfterSeconds: number;
  onAlarm: string[] | null;
  inputs: Map<number | "ambient", InputConfig>;
}

export interface Config {
  file: string;
  /** The option keys of the flags the file sets. */
  settings: Record<string, unknown>;
  boards: Map<number, BoardConfig>;
}

/** Never throws: `{ config }`, or `{ error }` as one line (file, key, what was expected). */
export type ConfigResult = { config: Config; error?: undefined } | { config?: undefined; error: string };

export function loadConfig(file: string): ConfigResult;
export function parseConfig(value: unknown, file?: string): ConfigResult;
export function labelOf(config: Config | null, serialNumber: number, input?: number | "ambient" | null): string | null;

export interface LogFileOptions {
  header?: string;
  maxBytes?: number;
  keep?: number;
  retryMs?: number;
  maxPending?: number;
  warnEveryMs?: number;
  stderr?: { write(text: string): unknown };
}

/** The rotating, retrying writer of whole lines. */
export interface LogFile {
  write(line: string): void;
  flush(): void;
  /** Lets go of the open file: the next write opens FILE by its name again. */
  reopen(): void;
  stop(): void | Promise<unknown>;
  pendingCount(): number;
  droppedCount(): number;
  [member: string]: unknown;
}

export function createLogFile(file: string, options?: LogFileOptions): LogFile;

export interface LogOutput extends LoopOutput {
  readonly file: LogFile;
  /** Lets go of the open file, for a rotation done by someone else. */
  reopen(): void;
}

export function createLogOutput(
  file: string,
  options?: {
    config?: Config | null;
    /** Names the records instead of config, when the config can change (a reload). */
    labels?: LabelOf;
    errorName?: (code: number) => string | undefined;
    maxBytes?: number;
    keep?: number;
    retryMs?: number;
    stderr?: { write(text: string): unknown };
  },
): LogOutput;

export interface Alarms {
  /** One read of the loop: the alarms it raised and cleared. */
  update(boards: BoardRead[], time: Date): AlarmRecord[];
  detached(serialNumber: number, time?: Date): void;
  /** A reloaded config: returns the alarms it clears, those whose rule is gone. */
  setConfig(config: Config, time?: Date): AlarmRecord[];
  raised(): AlarmRecord[];
}

export function createAlarms(config: Config): Alarms;
/** Emits each raise and clear as the loop's 'alarm' event. */
export function alarmsOutput(
  loop: Loop,
  config: Config,
): LoopOutput & { readonly alarms: Alarms; setConfig(config: Config, time?: Date): void };

export interface Unit {
  readonly name: "C" | "F";
  readonly symbol: string;
  fromCelsius(value: number): number;
}

export const UNITS: { readonly C: Unit; readonly F: Unit };
/** C, F, celsius or fahrenheit in any case; null otherwise. */
export function parseUnit(text: string): Unit | null;
export function describeAlarm(record: AlarmRecord, unit: Unit): string;

export interface AlarmCommands {
  /** Runs argv with the alarm's fields as arguments and environment; one at a time per alarm, at most maxRunning at once. */
  run(argv: string[], record: AlarmRecord): void;
  stop(options?: { timeoutMs?: number }): Promise<void>;
  runningCount(): number;
  waitingCount(): number;
}

export function createAlarmCommands(options?: {
  timeoutMs?: number;
  /** At most this many programs at once across all alarms (default 8); the others wait their turn. */
  maxRunning?: number;
  /** The programs' own output. */
  stderr?: { write(text: string): unknown };
  /** The monitor's lines about them: cannot start, failed, ended (default: on stderr). */
  report?: (line: string) => void;
  /** Their environment, less the monitor's secrets (default process.env). */
  env?: Record<string, string | undefined>;
}): AlarmCommands;
