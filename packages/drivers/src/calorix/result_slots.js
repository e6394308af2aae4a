'use strict';
// Where each result's numbers sit in the factories' scratch array, the sizes
// of the batches that share it, and the factories' order: written once here
// and read at build time by scripts/factory-source.js, which makes of them
// the C++ enums (ReadingSlot_input, ..., ReadingSlot_count, Factory_…) and
// the constants that factories.js reads under the same names. The tests read
// it too. Nothing loads it at run time.

// The device's own slots; the details and one of many devices begin with
// them, so that one device literal serves all three.
const device = ['serialNumber', 'deviceId', 'deviceClass', 'deviceVersion'];

// Each result's slots, from the result's base, in order: <Result>Slot_<name>
// is the slot's index, <Result>Slot_count the result's width.
const slots = {
  Reading: ['input', 'temperature', 'code'],
  Ambient: ['temperature', 'code'],
  Device: device,
  Input: ['temperatureMax', 'temperatureMin', 'thermocoupleType'],
  // Its listed inputs follow from firstInput on, one Input layout each.
  Details: [...device, 'numberOfInputs', 'ambientMax', 'ambientMin', 'inputsListed', 'firstInput'],
  SensorError: ['serialNumber', 'code'],
  // An array call's element just converted, then the first batch's readings.
  ArrayRead: ['element', 'firstReading'],
  // A device of many made in one call, in their Int32Array: its numbers,
  // then its texts' indices into the call's table of texts.
  ManyDevice: [...device, 'deviceName', 'libraryVersion'],
};

// The batches made by one call into script; the factories' switch cases
// list every count up to these.
const sizes = {
  // Inputs up to this count are listed by the literal of the details
  // object; a board with more has its inputs added one by one.
  kInputsInLiteral: 8,
  // Results made by one call into script when an array of them is asked for.
  kReadingsPerBatch: 8,
  kDevicesPerBatch: 8,
};

// The factories, in the order the module calls them by (Factory_<name>).
const factories = [
  'Reading_toObject',
  'Readings_toArray',
  'Readings_ofInputs',
  'Ambient_toObject',
  'Devices_toArray',
  'Devices_make',
  'Input_toObject',
  'Details_toObject',
  'SensorError_toObject',
];

// The keys of a device object, in the order it shows them: every literal of
// a device in factories.js lists them so, and the tests hold the results to it.
const deviceKeys = ['serialNumber', 'deviceName', 'deviceId', 'deviceClass', 'deviceVersion', 'libraryVersion'];

module.exports = { slots, sizes, factories, deviceKeys };
