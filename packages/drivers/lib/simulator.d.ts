// Type declarations of calorix's simulator control module (lib/simulator.js,
// "calorix/simulator"): plugs simulated boards into the simulated sensor
// library, changes their readings, raises board errors, injects failures and
// reads the journal of the library calls the add-on makes.
//
// World changes (plug, unplug, update, setTemperature, setAmbient,
// raiseError) are queued to the simulator's own thread and return at once;
// settle() waits until they and the handlers they caused are done. A change
// of a serial never plugged throws (code NOT_ATTACHED). The instruments of
// tests and benchmarks (storms, bursts, handler timing) are under
// `instruments`.
//
// The fields of Board, Ambient and Input are the control add-on's
// boardFields and inputFields (test/simulator-fields.test.js holds them
// together).

declare namespace simulator {
  /** An input of a simulated board. */
  interface Input {
    /** °C (default by position: 20, 21.5, 23, 24.5); NaN: the input has no reading (UNKNOWN_VALUE). */
    temperature?: number;
    /** Default 1250. */
    temperatureMax?: number;
    /** Default -200. */
    temperatureMin?: number;
    /** 1 to 4 for K, J, E, T (default 1); any other code reads as "UNKNOWN". */
    thermocoupleType?: number;
  }

  interface Ambient {
    /** Default 22. */
    temperature?: number;
    /** Default 85. */
    max?: number;
    /** Default -40. */
    min?: number;
  }

  /** The fields of a board but its serial number. */
  interface BoardFields {
    /** Default 50; 50, 60 and 112 are temperature boards, which the add-on opens. */
    deviceId?: number;
    /** Default 32, the simulator's temperature-board class. */
    deviceClass?: number;
    /** Default "Simulated Temperature Sensor"; null: the library reports no name. */
    deviceName?: string | null;
    /** Default 100. */
    deviceVersion?: number;
    /** Default: four type-K inputs. */
    inputs?: Input[];
    ambient?: Ambient;
  }

  interface Board extends BoardFields {
    /** A positive 32-bit integer. */
    serialNumber: number;
  }

  /** The simulated library's failure codes. */
  interface ErrorCodes {
    readonly NOT_ATTACHED: number;
    readonly OUT_OF_BOUNDS: number;
    readonly INVALID_ARG: number;
    readonly WRONG_HANDLE: number;
    readonly BAD_STATE: number;
    readonly UNKNOWN_VALUE: number;
    readonly NO_MEMORY: number;
    readonly UNEXPECTED: number;
    readonly DEVICE_ERROR: number;
  }

  type ErrorCodeName = keyof ErrorCodes;

  /** The sensor-library operations the add-on calls, by their C names. */
  type Operation =
    | "CPhidgetManager_create"
    | "CPhidgetManager_open"
    | "CPhidgetManager_close"
    | "CPhidgetManager_delete"
    | "CPhidgetManager_set_OnAttach_Handler"
    | "CPhidgetManager_getAttachedDevices"
    | "CPhidgetManager_freeAttachedDevicesArray"
    | "CPhidgetTemperatureSensor_create"
    | "CPhidget_open"
    | "CPhidget_close"
    | "CPhidget_delete"
    | "CPhidget_set_OnAttach_Handler"
    | "CPhidget_set_OnDetach_Handler"
    | "CPhidget_set_OnError_Handler"
    | "CPhidget_getSerialNumber"
    | "CPhidget_getDeviceVersion"
    | "CPhidget_getDeviceID"
    | "CPhidget_getDeviceClass"
    | "CPhidget_getDeviceName"
    | "CPhidget_getLibraryVersion"
    | "CPhidgetTemperatureSensor_getTemperature"
    | "CPhidgetTemperatureSensor_getAmbientTemperature"
    | "CPhidgetTemperatureSensor_getTemperatureInputCount"
    | "CPhidgetTemperatureSensor_getAmbientTemperatureMax"
    | "CPhidgetTemperatureSensor_getAmbientTemperatureMin"
    | "CPhidgetTemperatureSensor_getThermocoupleType"
    | "CPhidgetTemperatureSensor_getTemperatureMax"
    | "CPhidgetTemperatureSensor_getTemperatureMin";

  interface FailOptions {
    /** Only calls on this serial (default: any). */
    serialNumber?: number;
    /** Only calls on this input (default: any); operations without an input never match one. */
    input?: number;
    /** Default errorCodes.UNEXPECTED; never 0. */
    code?: number;
    /** How many matching calls fail (default 1); Infinity: until clearFailures(). */
    times?: number;
  }

  /** One call into the sensor library. */
  interface JournalEntry {
    /** One sequence for all calls, taken when the call returns. */
    seq: number;
    op: Operation;
    /** The handle's id; 0 when the call takes none. */
    handle: number;
    /** The serial the handle is opened with, or its board's; else 0. */
    serial: number;
    /** Integers as given; pointers as "out", "handler" or "ptr", or null when null. */
    args: Array<number | string | null>;
    rc: number;
    /** Called from one of the library's own threads (inside a handler). */
    libraryThread: boolean;
  }

  interface Journal {
    start(): void;
    stop(): void;
    clear(): void;
    read(): JournalEntry[];
    /** The entries of the file named by CALORIX_SIM_JOURNAL when the library loaded. */
    readFile(path: string): JournalEntry[];
  }

  interface StormOptions {
    threads: number;
    boardsPerThread: number;
    cycles: number;
    serialBase: number;
    /** Default 50. */
    deviceId?: number;
    /** Raise an error every this many cycles; 0 (default) never. */
    errorEvery?: number;
    /**
     * Every this many cycles (not the last), each unplug re-plugs the board before the old
     * sensors' detach handlers run, and the next cycle's plug finds it present; 0 (default) never.
     */
    replugEvery?: number;
  }

  interface BurstOptions {
    threads: number;
    /** Attach handlers each thread delivers; 0 or more. */
    eventsPerThread: number;
  }

  interface HandlerStats {
    count: number;
    p50Ns: number;
    p99Ns: number;
    maxNs: number;
  }

  interface HandlerStatsOptions {
    enable?: boolean;
    reset?: boolean;
  }

  /** What tests and benchmarks drive the simulator with. */
  interface Instruments {
    storm(options: StormOptions): void;
    stormWait(): void;
    stormDone(): boolean;
    /**
     * Library threads run the attach handlers of the sensors open and attached now again, `eventsPerThread`
     * each, thread t round-robin over every `threads`-th sensor from the t-th; nothing is plugged. Throws
     * (code NOT_ATTACHED) when no sensor is attached, BAD_STATE while a burst runs.
     */
    burst(options: BurstOptions): void;
    /** Blocks until the burst's threads end; the attach handlers they delivered. */
    burstWait(): number;
    burstDone(): boolean;
    /** Wall time inside the add-on's handlers while enabled. */
    handlerStats(options?: HandlerStatsOptions): HandlerStats;
  }
}

declare const simulator: {
  /** False when the control add-on is not built (vendor build); every other member throws then (errorCodes and defaultBoard on any read). */
  readonly available: boolean;
  /** Plugs a board, or updates it when present. The changes below throw (code NOT_ATTACHED) for a serial never plugged. */
  plug(board: simulator.Board): void;
  unplug(serialNumber: number): void;
  /** Changes the fields given; `inputs` replaces every input, `ambient` sets only the keys given. */
  update(serialNumber: number, patch: simulator.BoardFields): void;
  setTemperature(serialNumber: number, input: number, value: number): void;
  setAmbient(serialNumber: number, value: number): void;
  /** Runs the error handler of every open sensor of that serial (code default errorCodes.DEVICE_ERROR). */
  raiseError(serialNumber: number, code?: number, text?: string): void;
  /** The next matching calls of op fail with the code and write no output. */
  fail(op: simulator.Operation, options?: simulator.FailOptions): void;
  clearFailures(): void;
  /** Waits until queued changes and their handlers are done (default 5000 ms); false on timeout. */
  settle(timeoutMs?: number): boolean;
  readonly journal: simulator.Journal;
  /** The next open of that serial attaches it and unplugs it again before the open returns. */
  bounceOnOpen(serialNumber: number): void;
  /** The next unplug of that serial plugs it in again before the old sensors' detach handlers run. */
  replugOnUnplug(serialNumber: number): void;
  /** The managers report that board again while it stays attached (a duplicate report). */
  reportAgain(serialNumber: number): void;
  /** While on, a close returns without waiting for its handle's handlers on other threads. */
  closeWithoutWaiting(on: boolean): void;
  readonly instruments: simulator.Instruments;
  readonly errorCodes: simulator.ErrorCodes;
  /** The board whose fields a plug leaves out (frozen); storms plug it with their own deviceId. */
  readonly defaultBoard: Readonly<Required<simulator.BoardFields>>;
  /** Serials of the boards present now, ascending. */
  boards(): number[];
};

export = simulator;
