// The factories: the script functions that make the module's result
// objects, compiled once on the main thread (factories.cc). The build makes
// of this file the add-on's string (scripts/factory-source.js): it runs the
// function below inside one that declares the slot constants of
// result_slots.js (ReadingSlot_input, ..., kReadingsPerBatch, under the
// names the C++ code gives them) and hands the module its factories in the
// order of that file's list. Lines keep their numbers: a stack trace or a
// debugger's step points here. Nothing reads this file at run time.
//
// The rules a hostile program cannot break through them:
// - Every result is an object or array literal, so that its keys and
//   elements are own data properties whatever setters script has put on the
//   prototypes; only Devices_make stores elements by index, into an array
//   whose every element is its own already (Array_ofUndefined in
//   device_arrays.cc), so that no store meets the prototype chain.
// - No script of the program runs while a factory runs, except what reading
//   the elements of an array call's argument runs (getters, valueOf), as it
//   would when the module read them itself.
// - Strict mode: a factory's arguments (the scratch array among them) are
//   out of reach of `caller` chains.
// - Factories read only their arguments, readInput and the slot constants,
//   never a global.
// test/factories.test.js holds the script to each of them.
//
// Readings_ofInputs reads an array call's elements in script, where an
// indexed read costs a few nanoseconds instead of the C++ API's forty. Each
// element is converted as script arithmetic converts it, and readInput
// (native, Readings_readInput in objects.cc) reads that input from the
// library at once, before the next element is read, keeping every reading
// and writing the first ones back to the scratch; up to a batch of readings
// come back made, more are made by the caller from what readInput kept.
//
// The batch factories list one case for every count up to their batch size
// (kReadingsPerBatch, kDevicesPerBatch, kInputsInLiteral), w slots apart:
// one literal each, made without a loop.
(function (readInput) {
  'use strict';
  const thermocoupleTypes = ['UNKNOWN', 'K', 'J', 'E', 'T'];
  function Reading_toObject(s, b) {
    return s[b + ReadingSlot_code] === 0
      ? { input: s[b + ReadingSlot_input] | 0, temperature: s[b + ReadingSlot_temperature] }
      : { input: s[b + ReadingSlot_input] | 0, err: s[b + ReadingSlot_code] | 0 };
  }
  function Readings_toArray(s, b, n) {
    const w = ReadingSlot_count;
    switch (n) {
      case 1: return [Reading_toObject(s, b)];
      case 2: return [Reading_toObject(s, b), Reading_toObject(s, b + w)];
      case 3: return [Reading_toObject(s, b), Reading_toObject(s, b + w), Reading_toObject(s, b + 2 * w)];
      case 4:
        return [
          Reading_toObject(s, b), Reading_toObject(s, b + w), Reading_toObject(s, b + 2 * w),
          Reading_toObject(s, b + 3 * w),
        ];
      case 5:
        return [
          Reading_toObject(s, b), Reading_toObject(s, b + w), Reading_toObject(s, b + 2 * w),
          Reading_toObject(s, b + 3 * w), Reading_toObject(s, b + 4 * w),
        ];
      case 6:
        return [
          Reading_toObject(s, b), Reading_toObject(s, b + w), Reading_toObject(s, b + 2 * w),
          Reading_toObject(s, b + 3 * w), Reading_toObject(s, b + 4 * w), Reading_toObject(s, b + 5 * w),
        ];
      case 7:
        return [
          Reading_toObject(s, b), Reading_toObject(s, b + w), Reading_toObject(s, b + 2 * w),
          Reading_toObject(s, b + 3 * w), Reading_toObject(s, b + 4 * w), Reading_toObject(s, b + 5 * w),
          Reading_toObject(s, b + 6 * w),
        ];
      case 8:
        return [
          Reading_toObject(s, b), Reading_toObject(s, b + w), Reading_toObject(s, b + 2 * w),
          Reading_toObject(s, b + 3 * w), Reading_toObject(s, b + 4 * w), Reading_toObject(s, b + 5 * w),
          Reading_toObject(s, b + 6 * w), Reading_toObject(s, b + 7 * w),
        ];
      default: return [];
    }
  }
  function Readings_ofInputs(s, b, inputs) {
    let n = 0;
    for (; n < inputs.length; n++) {
      s[b + ArrayReadSlot_element] = +inputs[n];
      readInput();
    }
    return n <= kReadingsPerBatch ? Readings_toArray(s, b + ArrayReadSlot_firstReading, n) : undefined;
  }
  function Ambient_toObject(s, b) {
    return s[b + AmbientSlot_code] === 0
      ? { temperature: s[b + AmbientSlot_temperature] }
      : { err: s[b + AmbientSlot_code] | 0 };
  }
  // The device's keys in their order, here, in Devices_make and in
  // Details_toObject (deviceKeys of result_slots.js).
  function Device_toObject(s, b, deviceName, libraryVersion) {
    return {
      serialNumber: s[b + DeviceSlot_serialNumber] | 0,
      deviceName,
      deviceId: s[b + DeviceSlot_deviceId] >>> 0,
      deviceClass: s[b + DeviceSlot_deviceClass] >>> 0,
      deviceVersion: s[b + DeviceSlot_deviceVersion] | 0,
      libraryVersion,
    };
  }
  // Device k's texts are namek and libraryk.
  function Devices_toArray(
    s, b, n,
    name0, library0, name1, library1, name2, library2, name3, library3,
    name4, library4, name5, library5, name6, library6, name7, library7,
  ) {
    const w = DeviceSlot_count;
    switch (n) {
      case 1: return [Device_toObject(s, b, name0, library0)];
      case 2: return [Device_toObject(s, b, name0, library0), Device_toObject(s, b + w, name1, library1)];
      case 3:
        return [
          Device_toObject(s, b, name0, library0), Device_toObject(s, b + w, name1, library1),
          Device_toObject(s, b + 2 * w, name2, library2),
        ];
      case 4:
        return [
          Device_toObject(s, b, name0, library0), Device_toObject(s, b + w, name1, library1),
          Device_toObject(s, b + 2 * w, name2, library2), Device_toObject(s, b + 3 * w, name3, library3),
        ];
      case 5:
        return [
          Device_toObject(s, b, name0, library0), Device_toObject(s, b + w, name1, library1),
          Device_toObject(s, b + 2 * w, name2, library2), Device_toObject(s, b + 3 * w, name3, library3),
          Device_toObject(s, b + 4 * w, name4, library4),
        ];
      case 6:
        return [
          Device_toObject(s, b, name0, library0), Device_toObject(s, b + w, name1, library1),
          Device_toObject(s, b + 2 * w, name2, library2), Device_toObject(s, b + 3 * w, name3, library3),
          Device_toObject(s, b + 4 * w, name4, library4), Device_toObject(s, b + 5 * w, name5, library5),
        ];
      case 7:
        return [
          Device_toObject(s, b, name0, library0), Device_toObject(s, b + w, name1, library1),
          Device_toObject(s, b + 2 * w, name2, library2), Device_toObject(s, b + 3 * w, name3, library3),
          Device_toObject(s, b + 4 * w, name4, library4), Device_toObject(s, b + 5 * w, name5, library5),
          Device_toObject(s, b + 6 * w, name6, library6),
        ];
      case 8:
        return [
          Device_toObject(s, b, name0, library0), Device_toObject(s, b + w, name1, library1),
          Device_toObject(s, b + 2 * w, name2, library2), Device_toObject(s, b + 3 * w, name3, library3),
          Device_toObject(s, b + 4 * w, name4, library4), Device_toObject(s, b + 5 * w, name5, library5),
          Device_toObject(s, b + 6 * w, name6, library6), Device_toObject(s, b + 7 * w, name7, library7),
        ];
      default: return [];
    }
  }
  // Stores n devices into `devices` by index, their numbers in `s` (an
  // Int32Array), their texts by index into `texts`. Every element of
  // `devices` is an own data element already (undefined), so each store
  // replaces it, whatever setters, proxies or typed arrays script has put
  // on an array's prototype chain.
  function Devices_make(s, n, texts, devices) {
    for (let i = 0, b = 0; i < n; i++, b += ManyDeviceSlot_count) {
      const deviceName = texts[s[b + ManyDeviceSlot_deviceName]];
      const libraryVersion = texts[s[b + ManyDeviceSlot_libraryVersion]];
      devices[i] = {
        serialNumber: s[b + ManyDeviceSlot_serialNumber] | 0,
        deviceName,
        deviceId: s[b + ManyDeviceSlot_deviceId] >>> 0,
        deviceClass: s[b + ManyDeviceSlot_deviceClass] >>> 0,
        deviceVersion: s[b + ManyDeviceSlot_deviceVersion] | 0,
        libraryVersion,
      };
    }
  }
  function Input_toObject(s, b, k) {
    return {
      input: k,
      temperatureMax: s[b + InputSlot_temperatureMax],
      temperatureMin: s[b + InputSlot_temperatureMin],
      thermocoupleType: thermocoupleTypes[s[b + InputSlot_thermocoupleType]],
    };
  }
  function Inputs_toObject(s, b, n) {
    const w = InputSlot_count;
    switch (n) {
      case 1: return { 0: Input_toObject(s, b, 0) };
      case 2: return { 0: Input_toObject(s, b, 0), 1: Input_toObject(s, b + w, 1) };
      case 3: return { 0: Input_toObject(s, b, 0), 1: Input_toObject(s, b + w, 1), 2: Input_toObject(s, b + 2 * w, 2) };
      case 4:
        return {
          0: Input_toObject(s, b, 0), 1: Input_toObject(s, b + w, 1), 2: Input_toObject(s, b + 2 * w, 2),
          3: Input_toObject(s, b + 3 * w, 3),
        };
      case 5:
        return {
          0: Input_toObject(s, b, 0), 1: Input_toObject(s, b + w, 1), 2: Input_toObject(s, b + 2 * w, 2),
          3: Input_toObject(s, b + 3 * w, 3), 4: Input_toObject(s, b + 4 * w, 4),
        };
      case 6:
        return {
          0: Input_toObject(s, b, 0), 1: Input_toObject(s, b + w, 1), 2: Input_toObject(s, b + 2 * w, 2),
          3: Input_toObject(s, b + 3 * w, 3), 4: Input_toObject(s, b + 4 * w, 4), 5: Input_toObject(s, b + 5 * w, 5),
        };
      case 7:
        return {
          0: Input_toObject(s, b, 0), 1: Input_toObject(s, b + w, 1), 2: Input_toObject(s, b + 2 * w, 2),
          3: Input_toObject(s, b + 3 * w, 3), 4: Input_toObject(s, b + 4 * w, 4), 5: Input_toObject(s, b + 5 * w, 5),
          6: Input_toObject(s, b + 6 * w, 6),
        };
      case 8:
        return {
          0: Input_toObject(s, b, 0), 1: Input_toObject(s, b + w, 1), 2: Input_toObject(s, b + 2 * w, 2),
          3: Input_toObject(s, b + 3 * w, 3), 4: Input_toObject(s, b + 4 * w, 4), 5: Input_toObject(s, b + 5 * w, 5),
          6: Input_toObject(s, b + 6 * w, 6), 7: Input_toObject(s, b + 7 * w, 7),
        };
      default: return {};
    }
  }
  // `list`: the inputs of a board with more than the literal lists, or undefined.
  function Details_toObject(s, b, deviceName, libraryVersion, list) {
    return {
      serialNumber: s[b + DetailsSlot_serialNumber] | 0,
      deviceName,
      deviceId: s[b + DetailsSlot_deviceId] >>> 0,
      deviceClass: s[b + DetailsSlot_deviceClass] >>> 0,
      deviceVersion: s[b + DetailsSlot_deviceVersion] | 0,
      libraryVersion,
      numberOfInputs: s[b + DetailsSlot_numberOfInputs] | 0,
      ambientMax: s[b + DetailsSlot_ambientMax],
      ambientMin: s[b + DetailsSlot_ambientMin],
      inputs:
        list === undefined ? Inputs_toObject(s, b + DetailsSlot_firstInput, s[b + DetailsSlot_inputsListed]) : list,
    };
  }
  function SensorError_toObject(s, b, description) {
    return {
      serialNumber: s[b + SensorErrorSlot_serialNumber] | 0,
      code: s[b + SensorErrorSlot_code] | 0,
      description,
    };
  }
  return {
    Reading_toObject,
    Readings_toArray,
    Readings_ofInputs,
    Ambient_toObject,
    Devices_toArray,
    Devices_make,
    Input_toObject,
    Details_toObject,
    SensorError_toObject,
  };
})
