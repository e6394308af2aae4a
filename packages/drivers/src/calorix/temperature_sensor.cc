// The queries on an open temperature sensor: the serial-number check,
// readings, the ambient temperature and the sensor's details.
#include "calorix.h"

namespace Calorix {

static void throwTypeError(v8::Isolate *isolate, const char *name) {
  isolate->ThrowException(v8::Exception::TypeError(v8::String::NewFromUtf8(isolate, name).ToLocalChecked()));
}

static void throwError(v8::Isolate *isolate, const char *name) {
  isolate->ThrowException(v8::Exception::Error(v8::String::NewFromUtf8(isolate, name).ToLocalChecked()));
}

// One find in the sensor table; the lock is released before any script
// value is made or the library is called.
static bool isSerialNumber(v8::Isolate *isolate, v8::Local<v8::Value> value, CPhidgetTemperatureSensorHandle *sensor) {
  if (!value->IsUint32() || !value->IsInt32()) {
    throwTypeError(isolate, "SERIAL_NUMBER_NOT_INTEGER");
    return false;
  }
  int32_t serialNumber = value.As<v8::Int32>()->Value();
  if (!TemperatureSensors_find(serialNumber, sensor)) {
    throwError(isolate, "SERIAL_NUMBER_NOT_VALID");
    return false;
  }
  return true;
}

// A reading shows its temperature only when the library reported success;
// for any other code the output was not written and only the code is shown.
static v8::Local<v8::Object> Temperature_toObject(v8::Isolate *isolate, int32_t input, double temperature,
                                                  int32_t code) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const Keys &keys = Keys_get(isolate);
  v8::Local<v8::Object> reading = v8::Object::New(isolate);
  reading->CreateDataProperty(context, Key(isolate, keys.input), v8::Integer::New(isolate, input)).Check();
  if (code == 0) {
    reading->CreateDataProperty(context, Key(isolate, keys.temperature), v8::Number::New(isolate, temperature)).Check();
  } else {
    reading->CreateDataProperty(context, Key(isolate, keys.err), v8::Integer::New(isolate, code)).Check();
  }
  return reading;
}

static v8::Local<v8::Object> TemperatureSensor_read(v8::Isolate *isolate, CPhidgetTemperatureSensorHandle sensor,
                                                    int32_t input) {
  double temperature = 0.0;
  int code = CPhidgetTemperatureSensor_getTemperature(sensor, input, &temperature);
  return Temperature_toObject(isolate, input, temperature, code);
}

// Elements are never rejected: each is converted as script arithmetic
// converts it and passed as its low 32 bits. A conversion or read that
// throws ends the call with that exception and no result.
static bool TemperatureSensor_readAll(v8::Isolate *isolate, CPhidgetTemperatureSensorHandle sensor,
                                      v8::Local<v8::Array> inputs, v8::Local<v8::Array> *result) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> readings = v8::Array::New(isolate);
  for (uint32_t i = 0; i < inputs->Length(); i++) {
    v8::Local<v8::Value> element;
    int64_t index = 0;
    if (!inputs->Get(context, i).ToLocal(&element) || !element->IntegerValue(context).To(&index)) {
      return false;
    }
    v8::Local<v8::Object> reading =
        TemperatureSensor_read(isolate, sensor, static_cast<int32_t>(static_cast<uint32_t>(index)));
    if (readings->Set(context, i, reading).IsNothing()) {
      return false;
    }
  }
  *result = readings;
  return true;
}

void TemperatureSensor_getTemperature(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetTemperatureSensorHandle sensor;
  if (!isSerialNumber(isolate, info[0], &sensor)) {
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
    throwTypeError(isolate, "INPUT_INDEX_INVALID");
    return;
  }
  int32_t input = static_cast<int32_t>(inputs.As<v8::Uint32>()->Value());
  info.GetReturnValue().Set(TemperatureSensor_read(isolate, sensor, input));
}

void TemperatureSensor_getAmbient(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetTemperatureSensorHandle sensor;
  if (!isSerialNumber(isolate, info[0], &sensor)) {
    return;
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const Keys &keys = Keys_get(isolate);
  double temperature = 0.0;
  int code = CPhidgetTemperatureSensor_getAmbientTemperature(sensor, &temperature);
  v8::Local<v8::Object> ambient = v8::Object::New(isolate);
  if (code == 0) {
    ambient->CreateDataProperty(context, Key(isolate, keys.temperature), v8::Number::New(isolate, temperature)).Check();
  } else {
    ambient->CreateDataProperty(context, Key(isolate, keys.err), v8::Integer::New(isolate, code)).Check();
  }
  info.GetReturnValue().Set(ambient);
}

static v8::Local<v8::String> Thermocouple_toString(v8::Isolate *isolate,
                                                   CPhidgetTemperatureSensor_ThermocoupleType type) {
  static const char *const letters[] = {"UNKNOWN", "K", "J", "E", "T"};
  const char *letter = (type >= 1 && type <= 4) ? letters[type] : letters[0];
  return v8::String::NewFromUtf8(isolate, letter, v8::NewStringType::kInternalized).ToLocalChecked();
}

// Every output starts at zero, so a read that fails shows 0, a failed count
// lists no inputs and a failed type reads "UNKNOWN".
static v8::Local<v8::Object> TemperatureSensor_inputToObject(v8::Isolate *isolate,
                                                             CPhidgetTemperatureSensorHandle sensor, int32_t input) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const Keys &keys = Keys_get(isolate);
  CPhidgetTemperatureSensor_ThermocoupleType type = 0;
  double maximum = 0.0;
  double minimum = 0.0;
  CPhidgetTemperatureSensor_getThermocoupleType(sensor, input, &type);
  CPhidgetTemperatureSensor_getTemperatureMax(sensor, input, &maximum);
  CPhidgetTemperatureSensor_getTemperatureMin(sensor, input, &minimum);
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  object->CreateDataProperty(context, Key(isolate, keys.input), v8::Integer::New(isolate, input)).Check();
  object->CreateDataProperty(context, Key(isolate, keys.temperatureMax), v8::Number::New(isolate, maximum)).Check();
  object->CreateDataProperty(context, Key(isolate, keys.temperatureMin), v8::Number::New(isolate, minimum)).Check();
  object->CreateDataProperty(context, Key(isolate, keys.thermocoupleType), Thermocouple_toString(isolate, type))
      .Check();
  return object;
}

void TemperatureSensor_getDetails(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetTemperatureSensorHandle sensor;
  if (!isSerialNumber(isolate, info[0], &sensor)) {
    return;
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const Keys &keys = Keys_get(isolate);
  v8::Local<v8::Object> inputs = v8::Object::New(isolate);
  DeviceDetails *identity = Device_getDetails(reinterpret_cast<CPhidgetHandle>(sensor));
  v8::Local<v8::Object> details = Device_toObject(isolate, identity);
  delete identity;
  int count = 0;
  double ambientMax = 0.0;
  double ambientMin = 0.0;
  CPhidgetTemperatureSensor_getTemperatureInputCount(sensor, &count);
  CPhidgetTemperatureSensor_getAmbientTemperatureMax(sensor, &ambientMax);
  CPhidgetTemperatureSensor_getAmbientTemperatureMin(sensor, &ambientMin);
  details->CreateDataProperty(context, Key(isolate, keys.numberOfInputs), v8::Integer::New(isolate, count)).Check();
  details->CreateDataProperty(context, Key(isolate, keys.ambientMax), v8::Number::New(isolate, ambientMax)).Check();
  details->CreateDataProperty(context, Key(isolate, keys.ambientMin), v8::Number::New(isolate, ambientMin)).Check();
  for (int32_t i = 0; i < count; i++) {
    inputs->CreateDataProperty(context, static_cast<uint32_t>(i), TemperatureSensor_inputToObject(isolate, sensor, i))
        .Check();
  }
  details->CreateDataProperty(context, Key(isolate, keys.inputs), inputs).Check();
  info.GetReturnValue().Set(details);
}

}  // namespace Calorix
