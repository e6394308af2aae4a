// The package from an ES module: the default import is the exported
// function; failureNames, sensorLibrary and the simulator's members are
// named imports.
import calorix, { failureNames, sensorLibrary } from "calorix";
import type { Reading, Device } from "calorix";
import sim, { plug, unplug, settle, errorCodes, defaultBoard } from "calorix/simulator";

function describe(reading: Reading): string {
  if (!("err" in reading)) return `input ${reading.input}: ${reading.temperature.toFixed(2)} °C`;
  const name: string | undefined = failureNames[reading.err];
  return `input ${reading.input}: error ${reading.err}${name === undefined ? "" : ` (${name})`}`;
}

// One input or several, as a caller's configuration gives them.
function readConfigured(serialNumber: number, inputs: number | number[]): Reading[] {
  const result: Reading | Reading[] = api.TemperatureSensor.getTemperature(serialNumber, inputs);
  return Array.isArray(result) ? result : [result];
}

const library: "simulated" | "vendor" = sensorLibrary;
if (library === "simulated") console.log("calorix: simulated readings");

const api = calorix({
  onAttached(devices: Device[]) {
    for (const device of devices) {
      for (const reading of readConfigured(device.serialNumber, [0, 1])) console.log(describe(reading));
    }
    unplug(2002);
  },
  onDetached() {
    process.exit(0);
  },
  onError() {},
});

try {
  api.TemperatureSensor.getAmbient(-1);
} catch (error) {
  const code: calorix.CalorixErrorName | undefined = (error as Partial<calorix.CalorixError>).code;
  console.log(code);
}

if (sim.available) {
  const deviceId: number = defaultBoard.deviceId;
  plug({ serialNumber: 2002, deviceId });
  sim.fail("CPhidgetTemperatureSensor_getTemperature", { serialNumber: 2002, code: errorCodes.UNKNOWN_VALUE });
  settle();
}
