// The queries on an open temperature sensor: the serial-number check,
// readings, the ambient temperature and the sensor's details.
#include "calorix.h"
#include "objects.h"

namespace Calorix {

// The open sensor a serial-number argument names, from one find in the
// sensor table (its lock is released before any script value is made or
// the library is called). On false the script exception is thrown: the
// value is no serial number, or no open sensor has it.
static bool TemperatureSensor_requireOpen(v8::Isolate *isolate, v8::Local<v8::Value> value,
                                          CPhidgetTemperatureSensorHandle *sensor) {
  if (!value->IsUint32() || !value->IsInt32()) {
    Script_throwTypeError(isolate, "SERIAL_NUMBER_NOT_INTEGER");
    return false;
  }
  int32_t serialNumber = value.As<v8::Int32>()->Value();
  if (!TemperatureSensors_find(serialNumber, sensor)) {
    Script_throwError(isolate, "SERIAL_NUMBER_NOT_VALID");
    return false;
  }
  return true;
}

// A reading shows its temperature only when the library reported success;
// for any other code the output was not written and only the code is shown.
static Reading TemperatureSensor_read(CPhidgetTemperatureSensorHandle sensor, int32_t input) {
  Reading reading{input, 0, 0.0};
  reading.code = CPhidgetTemperatureSensor_getTemperature(sensor, input, &reading.temperature);
  return reading;
}

// Elements are never rejected: each is converted as script arithmetic
// converts it and passed as its low 32 bits. A conversion or read that
// throws ends the call with that exception and no result.
static bool TemperatureSensor_readAll(v8::Isolate *isolate, CPhidgetTemperatureSensorHandle sensor,
                                      v8::Local<v8::Array> inputs, v8::Local<v8::Array> *result) {
  return Readings_ofInputs(isolate, inputs, {sensor, TemperatureSensor_read}).ToLocal(result);
}

void TemperatureSensor_getTemperature(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetTemperatureSensorHandle sensor;
  if (!TemperatureSensor_requireOpen(isolate, info[0], &sensor)) {
    return;
  }
  v8::Local<v8::Value> inputs = info[1];
  if (inputs->IsArray()) {
    v8::Local<v8::Array> readings;
    if (TemperatureSensor_readAll(isolate, sensor, inputs.As<v8::Array>(), &readings)) {
      info.GetReturnValue().Set(readings);
    }
    return;
  }
  if (!inputs->IsUint32()) {
    Script_throwTypeError(isolate, "INPUT_INDEX_INVALID");
    return;
  }
  int32_t input = static_cast<int32_t>(inputs.As<v8::Uint32>()->Value());
  v8::Local<v8::Object> reading;
  if (Reading_toObject(isolate, TemperatureSensor_read(sensor, input)).ToLocal(&reading)) {
    info.GetReturnValue().Set(reading);
  }
}

void TemperatureSensor_getAmbient(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetTemperatureSensorHandle sensor;
  if (!TemperatureSensor_requireOpen(isolate, info[0], &sensor)) {
    return;
  }
  double temperature = 0.0;
  int code = CPhidgetTemperatureSensor_getAmbientTemperature(sensor, &temperature);
  v8::Local<v8::Object> ambient;
  if (Ambient_toObject(isolate, temperature, code).ToLocal(&ambient)) {
    info.GetReturnValue().Set(ambient);
  }
}

// Every output starts at zero, so a read that fails shows 0, a failed count
// lists no inputs and a failed type reads "UNKNOWN".
static InputDetails TemperatureSensor_readInput(CPhidgetTemperatureSensorHandle sensor, int32_t input) {
  InputDetails details{0.0, 0.0, 0};
  CPhidgetTemperatureSensor_getThermocoupleType(sensor, input, &details.thermocoupleType);
  CPhidgetTemperatureSensor_getTemperatureMax(sensor, input, &details.temperatureMax);
  CPhidgetTemperatureSensor_getTemperatureMin(sensor, input, &details.temperatureMin);
  return details;
}

// Boards have a handful of inputs: those fit on the stack; a larger count
// is held on the heap for the duration of the call.
static constexpr int32_t kInputsOnStack = 16;

void TemperatureSensor_getDetails(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetTemperatureSensorHandle sensor;
  if (!TemperatureSensor_requireOpen(isolate, info[0], &sensor)) {
    return;
  }
  DeviceDetails identity = Device_getDetails(reinterpret_cast<CPhidgetHandle>(sensor));
  SensorDetails details;
  details.identity = &identity;
  CPhidgetTemperatureSensor_getTemperatureInputCount(sensor, &details.numberOfInputs);
  CPhidgetTemperatureSensor_getAmbientTemperatureMax(sensor, &details.ambientMax);
  CPhidgetTemperatureSensor_getAmbientTemperatureMin(sensor, &details.ambientMin);
  int32_t count = details.numberOfInputs > 0 ? details.numberOfInputs : 0;
  InputDetails onStack[kInputsOnStack];
  std::vector<InputDetails> onHeap;
  InputDetails *inputs = onStack;
  if (count > kInputsOnStack) {
    onHeap.resize(static_cast<size_t>(count));
    inputs = onHeap.data();
  }
  for (int32_t i = 0; i < count; i++) {
    inputs[i] = TemperatureSensor_readInput(sensor, i);
  }
  v8::Local<v8::Object> object;
  if (Details_toObject(isolate, details, inputs).ToLocal(&object)) {
    info.GetReturnValue().Set(object);
  }
}

}  // namespace Calorix
