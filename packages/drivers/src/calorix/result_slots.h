// The writers of each result's numbers into the factories' scratch array,
// and the sizes that bound it. The slot layouts and batch sizes are written
// once, in result_slots.js: the build makes of them the enums and constants
// of calorix/factory_layout.h (ReadingSlot_input, ..., kReadingsPerBatch),
// and factories.js reads the same names.
#ifndef CALORIX_RESULT_SLOTS_H
#define CALORIX_RESULT_SLOTS_H

#include <cstddef>
#include <cstdint>

#include "calorix/factory_layout.h"
#include "objects.h"

namespace Calorix {

// Details' firstInput is where its inputs start, and an array read's
// firstReading where its readings do; neither is a slot of its own.
static constexpr uint32_t kDetailsFixedSlots = DetailsSlot_firstInput;
static constexpr uint32_t kArrayReadFixedSlots = ArrayReadSlot_firstReading;

// ---- Writers: one result's numbers at its base ---------------------------

// Index into the factories' table of type names; anything but 1..4 is UNKNOWN.
inline double Thermocouple_index(CPhidgetTemperatureSensor_ThermocoupleType type) {
  return (type >= 1 && type <= 4) ? type : 0;
}

inline void Reading_write(double *data, const Reading &reading) {
  data[ReadingSlot_input] = reading.input;
  data[ReadingSlot_temperature] = reading.temperature;
  data[ReadingSlot_code] = reading.code;
}

inline void Device_write(double *data, const DeviceDetails &identity) {
  data[DeviceSlot_serialNumber] = identity.serialNumber;
  data[DeviceSlot_deviceId] = static_cast<uint32_t>(identity.deviceId);
  data[DeviceSlot_deviceClass] = static_cast<uint32_t>(identity.deviceClass);
  data[DeviceSlot_deviceVersion] = identity.deviceVersion;
}

inline void Input_write(double *data, const InputDetails &input) {
  data[InputSlot_temperatureMax] = input.temperatureMax;
  data[InputSlot_temperatureMin] = input.temperatureMin;
  data[InputSlot_thermocoupleType] = Thermocouple_index(input.thermocoupleType);
}

static_assert(uint32_t{DetailsSlot_serialNumber} == uint32_t{DeviceSlot_serialNumber} &&
                  uint32_t{DetailsSlot_numberOfInputs} == uint32_t{DeviceSlot_count},
              "the details begin with the device's slots");
static_assert(uint32_t{ManyDeviceSlot_serialNumber} == uint32_t{DeviceSlot_serialNumber} &&
                  uint32_t{ManyDeviceSlot_deviceName} == uint32_t{DeviceSlot_count},
              "one of many devices begins with the device's slots");

// One of many devices, into an Int32Array: each number's 32 bits as the
// device literal reads them back (| 0 or >>> 0).
inline void ManyDevice_write(int32_t *data, const DeviceDetails &identity, uint32_t deviceName,
                             uint32_t libraryVersion) {
  data[ManyDeviceSlot_serialNumber] = identity.serialNumber;
  data[ManyDeviceSlot_deviceId] = static_cast<int32_t>(static_cast<uint32_t>(identity.deviceId));
  data[ManyDeviceSlot_deviceClass] = static_cast<int32_t>(static_cast<uint32_t>(identity.deviceClass));
  data[ManyDeviceSlot_deviceVersion] = identity.deviceVersion;
  data[ManyDeviceSlot_deviceName] = static_cast<int32_t>(deviceName);
  data[ManyDeviceSlot_libraryVersion] = static_cast<int32_t>(libraryVersion);
}

// ---- Sizes --------------------------------------------------------------

// The batches (kInputsInLiteral, kReadingsPerBatch, kDevicesPerBatch) are
// in result_slots.js; the scratch holds a batch of any of them.
static constexpr uint32_t kScratchLength = 4096;
// Many devices (a drained backlog, a long list) are made by one call into
// script, up to this many; a longer backlog is made a batch at a time. The
// numbers of up to kMostDevicesInKeptNumbers (192 KiB) go to one Int32Array
// kept for the next time, more to one of their own.
static constexpr size_t kMostDevicesMadeAtOnce = size_t{1} << 24;
static constexpr size_t kMostDevicesInKeptNumbers = size_t{1} << 13;

}  // namespace Calorix

#endif  // CALORIX_RESULT_SLOTS_H
