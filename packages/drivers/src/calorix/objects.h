// The result objects of the queries and events, one builder per result:
// Reading_toObject and Readings_ofInputs, Ambient_toObject, Details_toObject,
// SensorErrors_toArray (objects.cc) and Devices_toArray (device_arrays.cc),
// each made by script factories (factories.h). Main thread only.
// A builder returning a MaybeLocal returns empty, with the exception
// pending, only when script cannot run here (stack exhausted, execution
// terminating).
#ifndef CALORIX_OBJECTS_H
#define CALORIX_OBJECTS_H

#include "calorix.h"

namespace Calorix {

// One reading: its temperature counts only when code is 0. Plain records
// (no initialisers) so that a batch of them on the stack costs nothing
// until it is filled.
struct Reading {
  int32_t input;
  int32_t code;
  double temperature;
};

struct InputDetails {
  double temperatureMax;
  double temperatureMin;
  CPhidgetTemperatureSensor_ThermocoupleType thermocoupleType;
};

// A sensor's details; the inputs beside it hold max(numberOfInputs, 0)
// entries.
struct SensorDetails {
  const DeviceDetails *identity = nullptr;
  int32_t numberOfInputs = 0;
  double ambientMax = 0.0;
  double ambientMin = 0.0;
};

v8::MaybeLocal<v8::Object> Reading_toObject(v8::Isolate *isolate, const Reading &reading);

// The readings of an array call. Each element of `inputs` is read and
// converted in order (a conversion or read that throws ends the call, empty,
// with the exception pending) and its input is read at once with
// source.read, before the next element is read.
struct ReadingSource {
  CPhidgetTemperatureSensorHandle sensor;
  Reading (*read)(CPhidgetTemperatureSensorHandle sensor, int32_t input);
};
v8::MaybeLocal<v8::Array> Readings_ofInputs(v8::Isolate *isolate, v8::Local<v8::Array> inputs, ReadingSource source);
v8::MaybeLocal<v8::Object> Ambient_toObject(v8::Isolate *isolate, double temperature, int32_t code);
v8::MaybeLocal<v8::Object> Details_toObject(v8::Isolate *isolate, const SensorDetails &details,
                                            const InputDetails *inputs);

// The two arrays the event drains and listDevices hand to script. Only when
// script cannot run here is an array short (empty for devices), and the
// pending exception then reaches the caller's script.
v8::Local<v8::Array> Devices_toArray(v8::Isolate *isolate, const DeviceRecords &records);
v8::Local<v8::Array> SensorErrors_toArray(v8::Isolate *isolate, const SensorErrors &errors);

}  // namespace Calorix

#endif  // CALORIX_OBJECTS_H
