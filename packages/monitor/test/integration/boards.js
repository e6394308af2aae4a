'use strict';
// The two simulated boards the feed tests plug: a four-input rack, one
// input of each thermocouple type 1 to 4 and a value of each kind (positive,
// negative, fractional, zero), and a one-input kiln. Each test file gives
// serial numbers of its own.
function rackAndKiln(rackSerial, kilnSerial) {
  const rack = {
    serialNumber: rackSerial,
    deviceId: 50,
    deviceName: 'Rack 4-input',
    deviceVersion: 207,
    inputs: [
      { temperature: 21.5, thermocoupleType: 1 },
      { temperature: -18.25, thermocoupleType: 2 },
      { temperature: 612.125, thermocoupleType: 3 },
      { temperature: 0, thermocoupleType: 4 },
    ],
    ambient: { temperature: 23.75 },
  };
  const kiln = {
    serialNumber: kilnSerial,
    deviceId: 60,
    deviceName: 'Kiln 1-input',
    deviceVersion: 100,
    inputs: [{ temperature: 1180.5, thermocoupleType: 1 }],
    ambient: { temperature: 31 },
  };
  return { rack, kiln };
}

module.exports = { rackAndKiln };
