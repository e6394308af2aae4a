// The library's own floor (its calls in a C loop) and the native floors of
// the queries, on handles this peer creates and opens itself.
#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "peer.h"

namespace Peer {

// The library's own floor: the calls a query makes, in a C loop, on a
// sensor and a manager this peer creates and opens itself. The library is
// looked up by path in the running process, so it is the very instance
// calorix uses (one simulated world).
Library library;

// The floor's own table, shaped as calorix's sensor table: serial number to
// an open sensor handle (the peer's own, on the same boards), in an ordered
// map under a lock taken for one find.
static std::mutex &floorTableLock = *new std::mutex();
static std::map<int32_t, CPhidgetTemperatureSensorHandle> &floorTable =
    *new std::map<int32_t, CPhidgetTemperatureSensorHandle>();
// The empty script function the second floor calls. Main thread only.
static v8::Global<v8::Function> &floorScript = *new v8::Global<v8::Function>();

template <typename Function>
static bool Library_find(void *handle, const char *name, Function *function) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  return *function != nullptr;
}

bool Library_load(const char *path) {
  void *handle = dlopen(path, RTLD_NOW);
  Library &l = library;
  return handle != nullptr && Library_find(handle, "CPhidgetTemperatureSensor_create", &l.sensorCreate) &&
         Library_find(handle, "CPhidget_open", &l.open) &&
         Library_find(handle, "CPhidgetManager_create", &l.managerCreate) &&
         Library_find(handle, "CPhidgetManager_open", &l.managerOpen) &&
         Library_find(handle, "CPhidgetManager_getAttachedDevices", &l.attachedDevices) &&
         Library_find(handle, "CPhidgetManager_freeAttachedDevicesArray", &l.freeDevices) &&
         Library_find(handle, "CPhidget_getSerialNumber", &l.serialNumber) &&
         Library_find(handle, "CPhidget_getDeviceName", &l.deviceName) &&
         Library_find(handle, "CPhidget_getDeviceVersion", &l.deviceVersion) &&
         Library_find(handle, "CPhidget_getDeviceID", &l.deviceId) &&
         Library_find(handle, "CPhidget_getDeviceClass", &l.deviceClass) &&
         Library_find(handle, "CPhidget_getLibraryVersion", &l.libraryVersion) &&
         Library_find(handle, "CPhidgetTemperatureSensor_getTemperature", &l.temperature) &&
         Library_find(handle, "CPhidgetTemperatureSensor_getAmbientTemperature", &l.ambient) &&
         Library_find(handle, "CPhidgetTemperatureSensor_getTemperatureInputCount", &l.inputCount) &&
         Library_find(handle, "CPhidgetTemperatureSensor_getAmbientTemperatureMax", &l.ambientMax) &&
         Library_find(handle, "CPhidgetTemperatureSensor_getAmbientTemperatureMin", &l.ambientMin) &&
         Library_find(handle, "CPhidgetTemperatureSensor_getThermocoupleType", &l.thermocoupleType) &&
         Library_find(handle, "CPhidgetTemperatureSensor_getTemperatureMax", &l.temperatureMax) &&
         Library_find(handle, "CPhidgetTemperatureSensor_getTemperatureMin", &l.temperatureMin) &&
         Library_find(handle, "CPhidgetManager_set_OnAttach_Handler", &l.managerOnAttach) &&
         Library_find(handle, "CPhidget_set_OnAttach_Handler", &l.onAttach) &&
         Library_find(handle, "CPhidget_set_OnDetach_Handler", &l.onDetach) &&
         Library_find(handle, "CPhidget_set_OnError_Handler", &l.onError) &&
         Library_find(handle, "CPhidget_close", &l.close) && Library_find(handle, "CPhidget_delete", &l.remove);
}

static bool Library_openSensor(int32_t serialNumber, CPhidgetTemperatureSensorHandle *sensor) {
  return library.sensorCreate(sensor) == 0 &&
         library.open(reinterpret_cast<CPhidgetHandle>(*sensor), serialNumber) == 0;
}

// libraryOpen(path, serialBase, count) -> whether the library and its
// handles are ready: one sensor on each of the `count` boards from
// serialBase (the first also serves libraryRun), and a manager.
void Peer_libraryOpen(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::String::Utf8Value path(isolate, info[0]);
  int32_t serialBase = info[1]->Int32Value(context).FromMaybe(0);
  int32_t count = info[2]->Int32Value(context).FromMaybe(1);
  bool isOpen = *path != nullptr && Library_load(*path) && library.managerCreate(&library.manager) == 0 &&
                library.managerOpen(library.manager) == 0;
  for (int32_t i = 0; isOpen && i < count; i++) {
    CPhidgetTemperatureSensorHandle sensor = nullptr;
    isOpen = Library_openSensor(serialBase + i, &sensor);
    if (i == 0) {
      library.sensor = sensor;
    }
    std::lock_guard<std::mutex> guard(floorTableLock);
    floorTable.emplace(serialBase + i, sensor);
  }
  info.GetReturnValue().Set(isOpen);
}

// The floor of getTemperature(serial, input): what calorix does before it
// makes the result object, in the same steps — the checks of the serial and
// the input, one find under the table's lock, the library call — and a
// Number as the result (the temperature, or the code).
static bool Floor_find(const v8::FunctionCallbackInfo<v8::Value> &info, CPhidgetTemperatureSensorHandle *found) {
  v8::Isolate *isolate = info.GetIsolate();
  v8::Local<v8::Value> serial = info[0];
  if (!serial->IsUint32() || !serial->IsInt32()) {
    isolate->ThrowException(
        v8::Exception::TypeError(v8::String::NewFromUtf8Literal(isolate, "SERIAL_NUMBER_NOT_INTEGER")));
    return false;
  }
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  {
    std::lock_guard<std::mutex> guard(floorTableLock);
    auto entry = floorTable.find(serial.As<v8::Int32>()->Value());
    if (entry != floorTable.end()) {
      sensor = entry->second;
    }
  }
  if (sensor == nullptr) {
    isolate->ThrowException(v8::Exception::Error(v8::String::NewFromUtf8Literal(isolate, "SERIAL_NUMBER_NOT_VALID")));
    return false;
  }
  *found = sensor;
  return true;
}

static bool Floor_read(const v8::FunctionCallbackInfo<v8::Value> &info, double *result) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  if (!Floor_find(info, &sensor)) {
    return false;
  }
  if (!info[1]->IsUint32()) {
    isolate->ThrowException(v8::Exception::TypeError(v8::String::NewFromUtf8Literal(isolate, "INPUT_INDEX_INVALID")));
    return false;
  }
  auto input = static_cast<int32_t>(info[1].As<v8::Uint32>()->Value());
  double temperature = 0;
  int code = library.temperature(sensor, input, &temperature);
  *result = code == 0 ? temperature : code;
  return true;
}

// floorList(serial, inputs) -> Number: the floor of getTemperature(serial,
// [...]) with one call into script: the checks and the find, each element
// read and converted as calorix reads it, one library call per element,
// and the empty script function called once; the last reading's number.
void Peer_floorList(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  if (!Floor_find(info, &sensor)) {
    return;
  }
  if (!info[1]->IsArray()) {
    isolate->ThrowException(v8::Exception::TypeError(v8::String::NewFromUtf8Literal(isolate, "INPUT_INDEX_INVALID")));
    return;
  }
  v8::Local<v8::Array> inputs = info[1].As<v8::Array>();
  double result = 0;
  for (uint32_t i = 0; i < inputs->Length(); i++) {
    v8::Local<v8::Value> element;
    int64_t index = 0;
    if (!inputs->Get(context, i).ToLocal(&element) || !element->IntegerValue(context).To(&index)) {
      return;
    }
    double temperature = 0;
    int code = library.temperature(sensor, static_cast<int32_t>(static_cast<uint32_t>(index)), &temperature);
    result = code == 0 ? temperature : code;
  }
  v8::Local<v8::Value> ignored;
  if (floorScript.Get(isolate)->Call(context, v8::Undefined(isolate), 0, nullptr).ToLocal(&ignored)) {
    info.GetReturnValue().Set(result);
  }
}

// floor(serial, input) -> Number
void Peer_floor(const v8::FunctionCallbackInfo<v8::Value> &info) {
  double result = 0;
  if (Floor_read(info, &result)) {
    info.GetReturnValue().Set(result);
  }
}

// floorScript(serial, input) -> Number: the floor plus one call from C++ of
// the empty script function given to setFloorScript, as calorix calls its
// factory (receiver undefined, no catch); its result is not used.
void Peer_floorScript(const v8::FunctionCallbackInfo<v8::Value> &info) {
  double result = 0;
  if (!Floor_read(info, &result)) {
    return;
  }
  v8::Isolate *isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> ignored;
  if (floorScript.Get(isolate)->Call(context, v8::Undefined(isolate), 0, nullptr).ToLocal(&ignored)) {
    info.GetReturnValue().Set(result);
  }
}

// setFloorScript(fn)
void Peer_setFloorScript(const v8::FunctionCallbackInfo<v8::Value> &info) {
  if (info[0]->IsFunction()) {
    floorScript.Reset(info.GetIsolate(), info[0].As<v8::Function>());
  }
}

static void Library_identity(CPhidgetHandle device) {
  int number = 0;
  const char *text = nullptr;
  library.serialNumber(device, &number);
  library.deviceName(device, &text);
  library.deviceVersion(device, &number);
  library.deviceId(device, &number);
  library.deviceClass(device, &number);
  library.libraryVersion(&text);
}

// The library calls of one query: 0 getTemperature(serial, 1), 1 the four
// inputs, 2 getAmbient, 3 getDetails (21 calls), 4 listDevices. Returns the
// last code, or the device count for 4.
static int Library_query(int kind) {
  CPhidgetTemperatureSensorHandle sensor = library.sensor;
  double value = 0;
  int number = 0;
  switch (kind) {
    case 0:
      return library.temperature(sensor, 1, &value);
    case 1:
      for (int input = 0; input < 4; input++) {
        number = library.temperature(sensor, input, &value);
      }
      return number;
    case 2:
      return library.ambient(sensor, &value);
    case 3: {
      Library_identity(reinterpret_cast<CPhidgetHandle>(sensor));
      int count = 0;
      library.inputCount(sensor, &count);
      library.ambientMax(sensor, &value);
      library.ambientMin(sensor, &value);
      for (int input = 0; input < count; input++) {
        library.thermocoupleType(sensor, input, &number);
        library.temperatureMax(sensor, input, &value);
        number = library.temperatureMin(sensor, input, &value);
      }
      return number;
    }
    default: {
      CPhidgetHandle *devices = nullptr;
      int count = 0;
      library.attachedDevices(library.manager, &devices, &count);
      for (int i = 0; i < count && devices != nullptr; i++) {
        Library_identity(devices[i]);
      }
      if (devices != nullptr) {
        library.freeDevices(devices);
      }
      return count;
    }
  }
}

// libraryRun(kind, times) -> the last result of Library_query(kind)
void Peer_libraryRun(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  int kind = info[0]->Int32Value(context).FromMaybe(0);
  int times = info[1]->Int32Value(context).FromMaybe(1);
  int result = 0;
  for (int i = 0; i < times; i++) {
    result = Library_query(kind);
  }
  info.GetReturnValue().Set(result);
}

}  // namespace Peer
