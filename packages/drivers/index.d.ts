// Type declarations of calorix: USB temperature-sensor boards for Node.js.
//
// The package's value is a single function, with sensorLibrary, the table
// failureNames and the list temperatureDeviceIds beside it:
//
//   import calorix = require("calorix");      // CommonJS
//   import calorix from "calorix";            // ES module
//   const api = calorix({ onAttached, onDetached, onError });
//
// Once it has been called successfully, the module's wake-ups keep the
// process alive: end the process with process.exit().

/**
 * Starts the module (on the first successful call only) and returns a new
 * API object. Later calls start nothing and only replace the three
 * callbacks.
 *
 * @throws {TypeError} "MISSING_EVENT_CALLBACK" when options is not an object
 *   whose onAttached, onDetached and onError (own or inherited) are all
 *   functions. Nothing is started then.
 * @throws {Error} "NOT_MAIN_THREAD" when called from a worker thread.
 */
declare function calorix(options: calorix.Options): calorix.Api;

declare namespace calorix {
  /**
   * The message of every error the module throws. The module throws plain
   * TypeError and Error objects whose message is one of these names:
   *
   * - "MISSING_EVENT_CALLBACK" (TypeError): calorix() without the three callbacks.
   * - "NOT_MAIN_THREAD" (Error): calorix() called from a worker thread.
   * - "SERIAL_NUMBER_NOT_INTEGER" (TypeError): a serial number that is not a
   *   whole number from 0 to 2147483647.
   * - "SERIAL_NUMBER_NOT_VALID" (Error): no open temperature sensor has that
   *   serial number.
   * - "INPUT_INDEX_INVALID" (TypeError): a single input index that is not a
   *   whole number from 0 to 4294967295.
   */
  type CalorixErrorName =
    | "MISSING_EVENT_CALLBACK"
    | "NOT_MAIN_THREAD"
    | "SERIAL_NUMBER_NOT_INTEGER"
    | "SERIAL_NUMBER_NOT_VALID"
    | "INPUT_INDEX_INVALID";

  /** An error thrown by the module: its message and its code are its name. */
  interface CalorixError extends Error {
    message: CalorixErrorName;
    code: CalorixErrorName;
  }

  /**
   * The name of each failure code a reading's `err` can hold, for logs and
   * displays: `failureNames[reading.err]`. Frozen, without a prototype (no
   * key of Object.prototype reads as a name). It lists the codes of the
   * simulated library when the add-on is built on it, and is empty when it
   * is built on the vendor's library.
   */
  const failureNames: { readonly [code: number]: string | undefined };

  /**
   * The sensor library the add-on was built on: "simulated" for the
   * simulated library (the default build), "vendor" for the vendor's
   * phidget21. Compiled into the add-on, so it is the answer of the build in
   * use. Read-only.
   */
  const sensorLibrary: "simulated" | "vendor";

  /**
   * The device ids of the temperature-sensor boards, the ones the module
   * opens (`Device.deviceId`), ascending: [50, 60, 112]. Every other device
   * is listed by `Manager.listDevices()` but cannot be queried. A frozen
   * array; read-only.
   */
  const temperatureDeviceIds: readonly number[];

  /**
   * The event callbacks. Each is called on the main thread with `this`
   * null, once per wake-up, with every event queued since the last one
   * (possibly none), in the order they happened. Promise jobs and
   * process.nextTick work a callback queues run right after it returns; an
   * exception it throws reaches process 'uncaughtException'.
   */
  interface Options {
    /** Temperature sensors that were opened and attached. */
    onAttached: (this: null, devices: Device[]) => unknown;
    /** Temperature sensors that were unplugged; they have left the module's table. */
    onDetached: (this: null, devices: Device[]) => unknown;
    /** Errors the boards reported. */
    onError: (this: null, errors: SensorError[]) => unknown;
  }

  /** The object calorix() returns. Its keys, in order: version, Manager, TemperatureSensor. */
  interface Api {
    version: "1";
    Manager: Manager;
    TemperatureSensor: TemperatureSensor;
  }

  interface Manager {
    /** Every attached device of any kind, in the sensor library's order. */
    listDevices(): Device[];
  }

  /**
   * Queries of an open temperature sensor (device id 50, 60 or 112). Each
   * throws, before calling into the sensor library:
   * TypeError "SERIAL_NUMBER_NOT_INTEGER" for a serial number that is not a
   * whole number from 0 to 2147483647, and Error "SERIAL_NUMBER_NOT_VALID"
   * when no open sensor has it.
   */
  interface TemperatureSensor {
    /**
     * Reads one input.
     * @throws {TypeError} "INPUT_INDEX_INVALID" when input is not a whole
     *   number from 0 to 4294967295.
     */
    getTemperature(serialNumber: number, input: number): Reading;
    /**
     * Reads several inputs, one reading per element, in order. Elements are
     * never rejected: each is converted to an integer ("1" reads 1, 2.9
     * reads 2, anything not numeric reads 0) and its low 32 bits are used.
     */
    getTemperature(serialNumber: number, inputs: readonly number[]): Reading[];
    /** Either of the two above, for a value that may be one input or a list of them. */
    getTemperature(serialNumber: number, inputOrInputs: number | readonly number[]): Reading | Reading[];
    /** The board's ambient (cold-junction) temperature. */
    getAmbient(serialNumber: number): Ambient;
    /** The board's identity, ranges and inputs; values whose read failed show 0. */
    getDetails(serialNumber: number): Details;
  }

  /**
   * A device. Keys in order: serialNumber, deviceName, deviceId,
   * deviceClass, deviceVersion, libraryVersion. serialNumber and
   * deviceVersion are signed 32-bit; deviceId and deviceClass are codes,
   * never negative. A text the library does not give reads "".
   */
  interface Device {
    serialNumber: number;
    deviceName: string;
    deviceId: number;
    deviceClass: number;
    deviceVersion: number;
    libraryVersion: string;
  }

  /** A successful reading, in degrees Celsius. */
  interface TemperatureReading {
    input: number;
    temperature: number;
  }

  /** A reading the sensor library failed, with its code. */
  interface FailedReading {
    input: number;
    err: number;
  }

  /** One input's reading: narrow it with `"err" in reading`. */
  type Reading = TemperatureReading | FailedReading;

  /** The ambient temperature in degrees Celsius, or the library's failure code. */
  type Ambient = { temperature: number } | { err: number };

  type ThermocoupleType = "K" | "J" | "E" | "T" | "UNKNOWN";

  /** One input of a board. Keys in order: input, temperatureMax, temperatureMin, thermocoupleType. */
  interface InputDetails {
    input: number;
    temperatureMax: number;
    temperatureMin: number;
    thermocoupleType: ThermocoupleType;
  }

  /**
   * A temperature sensor's details: the device's keys, then numberOfInputs,
   * ambientMax, ambientMin and inputs, a plain object keyed "0" to
   * "numberOfInputs - 1". A failed input count lists no inputs.
   */
  interface Details extends Device {
    numberOfInputs: number;
    ambientMax: number;
    ambientMin: number;
    inputs: { [input: string]: InputDetails };
  }

  /** An error a board reported. Keys in order: serialNumber, code, description. */
  interface SensorError {
    serialNumber: number;
    code: number;
    description: string;
  }
}

export = calorix;
