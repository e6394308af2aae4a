// Where each result's numbers sit in the factories' scratch array, and the
// sizes of the batches that share it. Declared once here: the
// writers below index by the enums, and the factory source (factories.cc)
// names the same slots as @Result.slot, which Factory_source replaces by
// their numbers.
#ifndef CALORIX_RESULT_SLOTS_H
#define CALORIX_RESULT_SLOTS_H

#include <cstddef>
#include <cstdint>

#include "objects.h"

namespace Calorix {

// ---- Slot layouts -------------------------------------------------------
//
// The slots of each result, from the result's base.
//
// The details begin with the device's slots, so that one device literal
// serves both; its listed inputs follow from firstInput on, one input
// layout each.
#define CALORIX_READING_SLOTS(X, R) X(R, input) X(R, temperature) X(R, code)
#define CALORIX_AMBIENT_SLOTS(X, R) X(R, temperature) X(R, code)
#define CALORIX_DEVICE_SLOTS(X, R) X(R, serialNumber) X(R, deviceId) X(R, deviceClass) X(R, deviceVersion)
#define CALORIX_INPUT_SLOTS(X, R) X(R, temperatureMax) X(R, temperatureMin) X(R, thermocoupleType)
#define CALORIX_DETAILS_SLOTS(X, R) \
  CALORIX_DEVICE_SLOTS(X, R) X(R, numberOfInputs) X(R, ambientMax) X(R, ambientMin) X(R, inputsListed) X(R, firstInput)
#define CALORIX_SENSOR_ERROR_SLOTS(X, R) X(R, serialNumber) X(R, code)
// An array call's element just converted, then the first batch's readings.
#define CALORIX_ARRAY_READ_SLOTS(X, R) X(R, element) X(R, firstReading)
// A device of many made in one call, in their Int32Array: its numbers,
// then its texts' indices into the call's table of texts.
#define CALORIX_MANY_DEVICE_SLOTS(X, R) CALORIX_DEVICE_SLOTS(X, R) X(R, deviceName) X(R, libraryVersion)

#define CALORIX_LAYOUTS(X)                   \
  X(Reading, CALORIX_READING_SLOTS)          \
  X(Ambient, CALORIX_AMBIENT_SLOTS)          \
  X(Device, CALORIX_DEVICE_SLOTS)            \
  X(Input, CALORIX_INPUT_SLOTS)              \
  X(Details, CALORIX_DETAILS_SLOTS)          \
  X(SensorError, CALORIX_SENSOR_ERROR_SLOTS) \
  X(ArrayRead, CALORIX_ARRAY_READ_SLOTS)     \
  X(ManyDevice, CALORIX_MANY_DEVICE_SLOTS)

// ReadingSlot_input, ..., ReadingSlot_count; and so on for each result.
#define CALORIX_SLOT_ENUMERATOR(Result, name) Result##Slot_##name,
#define CALORIX_SLOT_ENUM(Result, SLOTS) \
  enum Result##Slot : uint32_t{SLOTS(CALORIX_SLOT_ENUMERATOR, Result) Result##Slot_count};
CALORIX_LAYOUTS(CALORIX_SLOT_ENUM)
#undef CALORIX_SLOT_ENUM
#undef CALORIX_SLOT_ENUMERATOR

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

// ---- Batch sizes --------------------------------------------------------

// Inputs up to this count are listed by the literal of the details object;
// a board with more has its inputs added one by one.
static constexpr uint32_t kInputsInLiteral = 8;
// Results made by one call into script when an array of them is asked for.
static constexpr uint32_t kReadingsPerBatch = 8;
static constexpr uint32_t kDevicesPerBatch = 8;
static constexpr uint32_t kScratchLength = 4096;
// Many devices (a drained backlog, a long list) are made by one call into
// script, up to this many; a longer backlog is made a batch at a time. The
// numbers of up to kMostDevicesInKeptNumbers (192 KiB) go to one Int32Array
// kept for the next time, more to one of their own.
static constexpr size_t kMostDevicesMadeAtOnce = size_t{1} << 24;
static constexpr size_t kMostDevicesInKeptNumbers = size_t{1} << 13;

}  // namespace Calorix

#endif  // CALORIX_RESULT_SLOTS_H
