// What the add-on knows of the sensor library it was built on: which one it
// is, the names of its failure codes, and which device ids are the
// temperature-sensor boards it opens. All are compiled in, so that the
// answer is the build's own and cannot go stale, and so that loading the
// add-on loads nothing else to learn them.
#include "calorix.h"
#include "engine.h"

// binding.gyp passes the build's choice; a build without it is a mistake.
#if !defined(CALORIX_SENSOR_LIBRARY_VENDOR)
#error "CALORIX_SENSOR_LIBRARY_VENDOR must be 0 (simulated library) or 1 (vendor's library)"
#endif

#if !CALORIX_SENSOR_LIBRARY_VENDOR
// The simulated library's own table of codes, as a compile-time list.
#include "../simulator/types.h"
#endif

namespace Calorix {

struct FailureName {
  int code;
  const char *name;
};

#if CALORIX_SENSOR_LIBRARY_VENDOR
static const char sensorLibrary_kind[] = "vendor";
// The vendor library's codes have no names here: a code shows as its number.
static const FailureName *const sensorLibrary_failureNames = nullptr;
static const size_t sensorLibrary_failureCount = 0;
#else
static const char sensorLibrary_kind[] = "simulated";
#define CALORIX_FAILURE_NAME(name, value, text) {value, #name},
static const FailureName sensorLibrary_failureTable[] = {CALORIX_SIM_ERROR_CODES(CALORIX_FAILURE_NAME)};
#undef CALORIX_FAILURE_NAME
static const FailureName *const sensorLibrary_failureNames = sensorLibrary_failureTable;
static const size_t sensorLibrary_failureCount =
    sizeof(sensorLibrary_failureTable) / sizeof(sensorLibrary_failureTable[0]);
#endif

// The boards the manager opens; the same list is exported as
// temperatureDeviceIds, so that a program never keeps a copy of its own.
static const CPhidget_DeviceID sensorLibrary_temperatureDeviceIds[] = {50, 60, 112};

bool SensorLibrary_isTemperatureDeviceId(CPhidget_DeviceID deviceId) {
  for (CPhidget_DeviceID id : sensorLibrary_temperatureDeviceIds) {
    if (id == deviceId) {
      return true;
    }
  }
  return false;
}

static bool String_make(v8::Isolate *isolate, const char *text, v8::Local<v8::String> *result) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kInternalized).ToLocal(result);
}

// A new frozen object, code to name. Null prototype: no key of
// Object.prototype reads as a name, and no setter there sees the stores.
static bool SensorLibrary_failureNames(v8::Isolate *isolate, v8::Local<v8::Context> context,
                                       v8::Local<v8::Object> *result) {
  v8::Local<v8::Object> names = v8::Object::New(isolate);
  bool isSet = false;
  if (!Object_setPrototype(names, context, v8::Null(isolate)).To(&isSet) || !isSet) {
    return false;
  }
  for (size_t i = 0; i < sensorLibrary_failureCount; i++) {
    v8::Local<v8::String> name;
    if (!String_make(isolate, sensorLibrary_failureNames[i].name, &name)) {
      return false;
    }
    const auto code = static_cast<uint32_t>(sensorLibrary_failureNames[i].code);
    bool isDone = false;
    if (!names->CreateDataProperty(context, code, name).To(&isDone) || !isDone) {
      return false;
    }
  }
  bool isFrozen = false;
  if (!names->SetIntegrityLevel(context, v8::IntegrityLevel::kFrozen).To(&isFrozen) || !isFrozen) {
    return false;
  }
  *result = names;
  return true;
}

// A new frozen array of the temperature boards' device ids, ascending.
static bool SensorLibrary_temperatureDeviceIds(v8::Isolate *isolate, v8::Local<v8::Context> context,
                                               v8::Local<v8::Array> *result) {
  const size_t count = sizeof(sensorLibrary_temperatureDeviceIds) / sizeof(sensorLibrary_temperatureDeviceIds[0]);
  v8::Local<v8::Array> ids = v8::Array::New(isolate, static_cast<int>(count));
  for (size_t i = 0; i < count; i++) {
    bool isDone = false;
    v8::Local<v8::Value> id = v8::Integer::New(isolate, sensorLibrary_temperatureDeviceIds[i]);
    if (!ids->CreateDataProperty(context, static_cast<uint32_t>(i), id).To(&isDone) || !isDone) {
      return false;
    }
  }
  bool isFrozen = false;
  if (!ids->SetIntegrityLevel(context, v8::IntegrityLevel::kFrozen).To(&isFrozen) || !isFrozen) {
    return false;
  }
  *result = ids;
  return true;
}

static bool Object_defineConstant(v8::Isolate *isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                                  const char *key, v8::Local<v8::Value> value) {
  v8::Local<v8::String> name;
  if (!String_make(isolate, key, &name)) {
    return false;
  }
  const auto attributes = static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontDelete);
  bool isDone = false;
  return object->DefineOwnProperty(context, name, value, attributes).To(&isDone) && isDone;
}

// The main thread's table, made once: every load there shares it, so that
// a reload (a cleared require cache) keeps no table of its own. Never
// destroyed: the engine is gone by the time statics are. A worker's loads
// each get their own, as the worker's engine may end before the process.
static v8::Global<v8::Object> &sensorLibrary_mainFailureNames = *new v8::Global<v8::Object>();

static bool SensorLibrary_sharedFailureNames(v8::Isolate *isolate, v8::Local<v8::Context> context, bool isMainThread,
                                             v8::Local<v8::Object> *result) {
  if (isMainThread && !sensorLibrary_mainFailureNames.IsEmpty()) {
    *result = sensorLibrary_mainFailureNames.Get(isolate);
    return true;
  }
  if (!SensorLibrary_failureNames(isolate, context, result)) {
    return false;
  }
  if (isMainThread) {
    sensorLibrary_mainFailureNames.Reset(isolate, *result);
  }
  return true;
}

// On false a script exception is pending.
bool SensorLibrary_defineProperties(v8::Isolate *isolate, v8::Local<v8::Context> context, bool isMainThread,
                                    v8::Local<v8::Object> exported) {
  v8::Local<v8::String> kind;
  v8::Local<v8::Object> names;
  v8::Local<v8::Array> ids;
  return String_make(isolate, sensorLibrary_kind, &kind) &&
         Object_defineConstant(isolate, context, exported, "sensorLibrary", kind) &&
         SensorLibrary_sharedFailureNames(isolate, context, isMainThread, &names) &&
         Object_defineConstant(isolate, context, exported, "failureNames", names) &&
         SensorLibrary_temperatureDeviceIds(isolate, context, &ids) &&
         Object_defineConstant(isolate, context, exported, "temperatureDeviceIds", ids);
}

}  // namespace Calorix
