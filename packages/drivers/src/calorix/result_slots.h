// Where each result's numbers sit in the factories' scratch array, and the
// sizes of the batches and chunks that share it. Declared once here: the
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
// A device of a chunk: its numbers, then its texts' indices into the
// chunk's table of texts.
#define CALORIX_CHUNK_DEVICE_SLOTS(X, R) CALORIX_DEVICE_SLOTS(X, R) X(R, deviceName) X(R, libraryVersion)

#define CALORIX_LAYOUTS(X)                   \
  X(Reading, CALORIX_READING_SLOTS)          \
  X(Ambient, CALORIX_AMBIENT_SLOTS)          \
  X(Device, CALORIX_DEVICE_SLOTS)            \
  X(Input, CALORIX_INPUT_SLOTS)              \
  X(Details, CALORIX_DETAILS_SLOTS)          \
  X(SensorError, CALORIX_SENSOR_ERROR_SLOTS) \
  X(ArrayRead, CALORIX_ARRAY_READ_SLOTS)     \
  X(ChunkDevice, CALORIX_CHUNK_DEVICE_SLOTS)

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
static_assert(uint32_t{ChunkDeviceSlot_serialNumber} == uint32_t{DeviceSlot_serialNumber} &&
                  uint32_t{ChunkDeviceSlot_deviceName} == uint32_t{DeviceSlot_count},
              "a chunk's device begins with the device's slots");

// ---- Batch and chunk sizes --------------------------------------------

// Inputs up to this count are listed by the literal of the details object;
// a board with more has its inputs added one by one.
static constexpr uint32_t kInputsInLiteral = 8;
// Results made by one call into script when an array of them is asked for.
static constexpr uint32_t kReadingsPerBatch = 8;
static constexpr uint32_t kDevicesPerBatch = 8;
// Devices appended by one call into script when many are made (a drained
// backlog, a long list): a whole chunk's numbers fit in the scratch.
static constexpr uint32_t kDevicesPerChunk = 512;
static constexpr uint32_t kScratchLength = 4096;
static_assert(kDevicesPerChunk * ChunkDeviceSlot_count <= kScratchLength, "a chunk fits in the scratch");
// A drained backlog's array is made with room for all its devices, up to
// this many; a longer one grows as its devices are stored.
static constexpr size_t kMostDevicesMadeAtOnce = size_t{1} << 24;

}  // namespace Calorix

#endif  // CALORIX_RESULT_SLOTS_H
