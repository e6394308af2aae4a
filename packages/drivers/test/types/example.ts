// A small typed logger of the temperature boards, written against the
// package's declarations: it lists the devices, reads every input of every
// open temperature board and logs the boards' events.
import calorix = require("calorix");
import sim = require("calorix/simulator");

const TEMPERATURE_DEVICE_IDS: readonly number[] = calorix.temperatureDeviceIds;

function log(text: string): void {
  console.log(`${new Date().toISOString()} ${text}`);
}

function describeDevice(device: calorix.Device): string {
  return `${device.serialNumber} "${device.deviceName}" (id ${device.deviceId}, class ${device.deviceClass}, v${device.deviceVersion})`;
}

// A reading is either a temperature or a failure code: "err" in r tells which.
function describeReading(reading: calorix.Reading): string {
  if ("err" in reading) {
    return `input ${reading.input}: error ${reading.err}`;
  }
  return `input ${reading.input}: ${reading.temperature.toFixed(2)} °C`;
}

function describeAmbient(ambient: calorix.Ambient): string {
  return "err" in ambient ? `ambient: error ${ambient.err}` : `ambient: ${ambient.temperature.toFixed(2)} °C`;
}

function isCalorixError(error: unknown, name: calorix.CalorixErrorName): error is calorix.CalorixError {
  return error instanceof Error && error.message === name;
}

const options: calorix.Options = {
  onAttached(devices) {
    for (const device of devices) log(`attached ${describeDevice(device)}`);
  },
  onDetached(devices: calorix.Device[]) {
    for (const device of devices) log(`detached ${describeDevice(device)}`);
  },
  onError(errors) {
    for (const { serialNumber, code, description } of errors) log(`error ${serialNumber} ${code}: ${description}`);
  },
};

const api: calorix.Api = calorix(options);
const version: "1" = api.version;
log(`calorix API version ${version}`);

function inputsOf(details: calorix.Details): number[] {
  return Object.values(details.inputs).map((input: calorix.InputDetails) => input.input);
}

function readBoard(serialNumber: number): void {
  const details: calorix.Details = api.TemperatureSensor.getDetails(serialNumber);
  const types: calorix.ThermocoupleType[] = Object.values(details.inputs).map((input) => input.thermocoupleType);
  log(`${describeDevice(details)}: ${details.numberOfInputs} inputs (${types.join(", ")})`);
  const readings: calorix.Reading[] = api.TemperatureSensor.getTemperature(serialNumber, inputsOf(details));
  for (const reading of readings) log(`  ${describeReading(reading)}`);
  const first: calorix.Reading = api.TemperatureSensor.getTemperature(serialNumber, 0);
  const celsius: number | undefined = "temperature" in first ? first.temperature : undefined;
  log(`  first input: ${celsius ?? "no reading"}; ${describeAmbient(api.TemperatureSensor.getAmbient(serialNumber))}`);
}

function readAll(): void {
  for (const device of api.Manager.listDevices()) {
    if (!TEMPERATURE_DEVICE_IDS.includes(device.deviceId)) continue;
    try {
      readBoard(device.serialNumber);
    } catch (error) {
      // Listed but unplugged since, or not opened yet.
      if (!isCalorixError(error, "SERIAL_NUMBER_NOT_VALID")) throw error;
    }
  }
}

if (sim.available) {
  const board: sim.Board = {
    serialNumber: 1001,
    deviceId: 60,
    deviceName: "Example Board",
    inputs: [{ temperature: 21.5, thermocoupleType: 2 }],
    ambient: { temperature: 22 },
  };
  sim.plug(board);
  sim.fail("CPhidgetTemperatureSensor_getTemperature", { serialNumber: 1001, times: 1, code: sim.errorCodes.UNKNOWN_VALUE });
  const settled: boolean = sim.settle(1000);
  const calls: sim.JournalEntry[] = sim.journal.read();
  const timing: sim.HandlerStats = sim.instruments.handlerStats();
  log(`settled ${settled}, ${calls.length} library calls so far, ${timing.count} handlers timed`);
}

setInterval(readAll, 1000);
setTimeout(() => process.exit(0), 3500);
