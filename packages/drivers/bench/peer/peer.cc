// Bench-only peers of the calorix add-on: the floors and baselines that the
// benchmark measures calorix against, in the same run.
//
// Built twice from this file (binding.gyp): without PEER_NAPI it is a V8
// module like calorix itself, with PEER_NAPI an N-API module. A .node file
// registers exactly one module, and the thread-safe-function baseline needs
// an napi_env while the native-call floor must be a plain V8 function.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Peer {

// As large as calorix's DeviceDetails, so that producers allocate and the
// drain frees what calorix's handlers and drains do.
struct Record {
  int32_t serialNumber = 0;
  int32_t deviceVersion = 0;
  const char *deviceName = nullptr;
  int deviceClass = 0;
  int deviceId = 0;
  const char *libraryVersion = nullptr;
};

static Record *Record_new(int32_t serialNumber) {
  auto *record = new Record();
  record->serialNumber = serialNumber;
  record->deviceId = 50;
  return record;
}

}  // namespace Peer

#ifndef PEER_NAPI

#include <dlfcn.h>
#include <node.h>
#include <uv.h>
#include <v8.h>

#include "sensor_library.h"

namespace Peer {

// The transport of calorix's events, without the library and without
// script: producer threads append records to a locked queue and wake the
// main loop; the drain takes the whole queue, frees and counts. Never
// destroyed, like calorix's queues: producers may outlive a run.
static std::mutex &queueLock = *new std::mutex();
static std::vector<Record *> &queue = *new std::vector<Record *>();
static uv_async_t wakeUp;
static bool isWakeUpStarted = false;

// Main thread only.
static uint64_t delivered = 0;
static uint64_t expected = 0;
static v8::Global<v8::Function> &onDone = *new v8::Global<v8::Function>();
static v8::Global<v8::Function> &onRecords = *new v8::Global<v8::Function>();

// The latency waiter: one thread that appends one record per ping.
static std::mutex &pingLock = *new std::mutex();
static std::condition_variable &pingSignal = *new std::condition_variable();
static uint64_t pingsRequested = 0;
static bool isPingThreadStarted = false;

static void Queue_append(Record *record) {
  {
    std::lock_guard<std::mutex> guard(queueLock);
    queue.push_back(record);
  }
  uv_async_send(&wakeUp);
}

static void Peer_call(v8::Isolate *isolate, const v8::Global<v8::Function> &callback, double value) {
  v8::Local<v8::Value> argument = v8::Number::New(isolate, value);
  node::MakeCallback(isolate, v8::Object::New(isolate), callback.Get(isolate), 1, &argument, {0, 0});
}

static void Peer_drain(uv_async_t * /*handle*/) {
  std::vector<Record *> records;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    records.swap(queue);
  }
  for (Record *record : records) {
    delete record;
  }
  delivered += records.size();
  v8::Isolate *isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  if (!onRecords.IsEmpty() && !records.empty()) {
    Peer_call(isolate, onRecords, static_cast<double>(records.size()));
  }
  if (expected > 0 && delivered >= expected) {
    expected = 0;
    uv_unref(reinterpret_cast<uv_handle_t *>(&wakeUp));
    Peer_call(isolate, onDone, static_cast<double>(delivered));
  }
}

static void WakeUp_start() {
  if (!isWakeUpStarted) {
    isWakeUpStarted = true;
    uv_async_init(uv_default_loop(), &wakeUp, Peer_drain);
    uv_unref(reinterpret_cast<uv_handle_t *>(&wakeUp));
  }
}

static void Producer_run(int thread, int records) {
  for (int i = 0; i < records; i++) {
    Queue_append(Record_new(thread * records + i + 1));
  }
}

// The floor of a call into a native function.
static void Peer_empty(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {}

// Bytes the C heap has handed out and not taken back.
static void Peer_mallocInUse(const v8::FunctionCallbackInfo<v8::Value> &info) {
  struct mallinfo2 statistics = mallinfo2();
  info.GetReturnValue().Set(static_cast<double>(statistics.uordblks + statistics.hblkhd));
}

// transport(threads, recordsPerThread, done): done(count) runs once every
// record has been drained.
static void Peer_transport(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  int threads = info[0]->Int32Value(context).FromMaybe(1);
  int records = info[1]->Int32Value(context).FromMaybe(1);
  WakeUp_start();
  onDone.Reset(isolate, info[2].As<v8::Function>());
  delivered = 0;
  expected = static_cast<uint64_t>(threads) * static_cast<uint64_t>(records);
  uv_ref(reinterpret_cast<uv_handle_t *>(&wakeUp));
  for (int t = 0; t < threads; t++) {
    std::thread(Producer_run, t, records).detach();
  }
}

static void PingThread_run() {
  uint64_t served = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(pingLock);
      pingSignal.wait(guard, [&] { return pingsRequested > served; });
      served++;
    }
    Queue_append(Record_new(static_cast<int32_t>(served)));
  }
}

// onRecords(callback): every drain that took records calls it with their
// count, as calorix's drains call onAttached once per wake-up.
static void Peer_onRecords(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  WakeUp_start();
  if (info[0]->IsFunction()) {
    onRecords.Reset(isolate, info[0].As<v8::Function>());
    uv_ref(reinterpret_cast<uv_handle_t *>(&wakeUp));
  } else {
    onRecords.Reset();
    uv_unref(reinterpret_cast<uv_handle_t *>(&wakeUp));
  }
}

// ping(): the waiter thread appends one record, as a library thread does
// when a board attaches.
static void Peer_ping(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {
  WakeUp_start();
  std::lock_guard<std::mutex> guard(pingLock);
  if (!isPingThreadStarted) {
    isPingThreadStarted = true;
    std::thread(PingThread_run).detach();
  }
  pingsRequested++;
  pingSignal.notify_one();
}

// The library's own floor: the calls a query makes, in a C loop, on a
// sensor and a manager this peer creates and opens itself. The library is
// looked up by path in the running process, so it is the very instance
// calorix uses (one simulated world).
struct Library {
  decltype(&CPhidgetTemperatureSensor_create) sensorCreate;
  decltype(&CPhidget_open) open;
  decltype(&CPhidgetManager_create) managerCreate;
  decltype(&CPhidgetManager_open) managerOpen;
  decltype(&CPhidgetManager_getAttachedDevices) attachedDevices;
  decltype(&CPhidgetManager_freeAttachedDevicesArray) freeDevices;
  decltype(&CPhidget_getSerialNumber) serialNumber;
  decltype(&CPhidget_getDeviceName) deviceName;
  decltype(&CPhidget_getDeviceVersion) deviceVersion;
  decltype(&CPhidget_getDeviceID) deviceId;
  decltype(&CPhidget_getDeviceClass) deviceClass;
  decltype(&CPhidget_getLibraryVersion) libraryVersion;
  decltype(&CPhidgetTemperatureSensor_getTemperature) temperature;
  decltype(&CPhidgetTemperatureSensor_getAmbientTemperature) ambient;
  decltype(&CPhidgetTemperatureSensor_getTemperatureInputCount) inputCount;
  decltype(&CPhidgetTemperatureSensor_getAmbientTemperatureMax) ambientMax;
  decltype(&CPhidgetTemperatureSensor_getAmbientTemperatureMin) ambientMin;
  decltype(&CPhidgetTemperatureSensor_getThermocoupleType) thermocoupleType;
  decltype(&CPhidgetTemperatureSensor_getTemperatureMax) temperatureMax;
  decltype(&CPhidgetTemperatureSensor_getTemperatureMin) temperatureMin;
  decltype(&CPhidgetManager_set_OnAttach_Handler) managerOnAttach;
  decltype(&CPhidget_set_OnAttach_Handler) onAttach;
  decltype(&CPhidget_set_OnDetach_Handler) onDetach;
  decltype(&CPhidget_set_OnError_Handler) onError;
  decltype(&CPhidget_close) close;
  decltype(&CPhidget_delete) remove;
  CPhidgetTemperatureSensorHandle sensor;
  CPhidgetManagerHandle manager;
};
static Library library;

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

static bool Library_load(const char *path) {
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
static void Peer_libraryOpen(const v8::FunctionCallbackInfo<v8::Value> &info) {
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
static void Peer_floorList(const v8::FunctionCallbackInfo<v8::Value> &info) {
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
static void Peer_floor(const v8::FunctionCallbackInfo<v8::Value> &info) {
  double result = 0;
  if (Floor_read(info, &result)) {
    info.GetReturnValue().Set(result);
  }
}

// floorScript(serial, input) -> Number: the floor plus one call from C++ of
// the empty script function given to setFloorScript, as calorix calls its
// factory (receiver undefined, no catch); its result is not used.
static void Peer_floorScript(const v8::FunctionCallbackInfo<v8::Value> &info) {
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
static void Peer_setFloorScript(const v8::FunctionCallbackInfo<v8::Value> &info) {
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
static void Peer_libraryRun(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  int kind = info[0]->Int32Value(context).FromMaybe(0);
  int times = info[1]->Int32Value(context).FromMaybe(1);
  int result = 0;
  for (int i = 0; i < times; i++) {
    result = Library_query(kind);
  }
  info.GetReturnValue().Set(result);
}

// ---- The drain floor ---------------------------------------------------

// What calorix's attach drain must do at least for a backlog: records held
// by value in one locked sequence, taken whole; their numbers written to an
// Int32Array; one call into a script function that stores the same device
// objects into an array made here with room for them (bench/groups/events.js
// gives it the literal and loop of calorix's factory); one call of the
// callback with the array. No sensor table, no
// reclamation, no text cache: the two texts are made once.
static std::mutex &floorQueueLock = *new std::mutex();
static std::vector<Record> &floorQueue = *new std::vector<Record>();
static uv_async_t floorWakeUp;
static bool isFloorWakeUpStarted = false;
static const char *const kFloorDeviceName = "Bench Temperature Board";
static const char *const kFloorLibraryVersion = "Phidget21 - Version 2.1.9";
static v8::Global<v8::Function> &floorMake = *new v8::Global<v8::Function>();
static v8::Global<v8::Function> &floorDone = *new v8::Global<v8::Function>();
static v8::Global<v8::Array> &floorTexts = *new v8::Global<v8::Array>();
// The numbers' array, kept and grown as calorix keeps its own.
static v8::Global<v8::Int32Array> &floorNumbers = *new v8::Global<v8::Int32Array>();
static size_t floorNumbersLength = 0;
static uint64_t floorExpected = 0;
static uint64_t floorDelivered = 0;
static constexpr size_t kFloorSlots = 6;

static void FloorProducer_run(int thread, int records) {
  for (int i = 0; i < records; i++) {
    Record record;
    record.serialNumber = thread * records + i + 1;
    record.deviceId = 50;
    record.deviceClass = 32;
    record.deviceVersion = 205;
    record.deviceName = kFloorDeviceName;
    record.libraryVersion = kFloorLibraryVersion;
    {
      std::lock_guard<std::mutex> guard(floorQueueLock);
      floorQueue.push_back(record);
    }
    uv_async_send(&floorWakeUp);
  }
}

static void Floor_drain(uv_async_t * /*handle*/) {
  std::vector<Record> records;
  {
    std::lock_guard<std::mutex> guard(floorQueueLock);
    records.swap(floorQueue);
  }
  if (records.empty() || floorMake.IsEmpty()) {
    return;
  }
  v8::Isolate *isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  size_t length = kFloorSlots * records.size();
  if (floorNumbersLength < length) {
    floorNumbersLength = std::max(length, 2 * floorNumbersLength);
    v8::Local<v8::ArrayBuffer> grown = v8::ArrayBuffer::New(isolate, floorNumbersLength * sizeof(int32_t));
    floorNumbers.Reset(isolate, v8::Int32Array::New(grown, 0, floorNumbersLength));
  }
  v8::Local<v8::Int32Array> numbers = floorNumbers.Get(isolate);
  auto *data = static_cast<int32_t *>(numbers->Buffer()->Data());
  for (size_t i = 0; i < records.size(); i++) {
    const Record &record = records[i];
    int32_t *slots = data + kFloorSlots * i;
    slots[0] = record.serialNumber;
    slots[1] = record.deviceId;
    slots[2] = record.deviceClass;
    slots[3] = record.deviceVersion;
    slots[4] = record.deviceName == kFloorDeviceName ? 0 : 1;
    slots[5] = record.libraryVersion == kFloorLibraryVersion ? 1 : 0;
  }
  v8::Local<v8::Value> devices = v8::Array::New(isolate, static_cast<int>(records.size()));
  v8::Local<v8::Value> arguments[] = {numbers,
                                      v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(records.size())),
                                      floorTexts.Get(isolate), devices};
  if (floorMake.Get(isolate)->Call(context, v8::Undefined(isolate), 4, arguments).IsEmpty()) {
    return;
  }
  records.clear();
  floorDelivered += length / kFloorSlots;
  node::MakeCallback(isolate, v8::Object::New(isolate), floorDone.Get(isolate), 1, &devices, {0, 0});
  if (floorDelivered >= floorExpected) {
    uv_unref(reinterpret_cast<uv_handle_t *>(&floorWakeUp));
  }
}

// drainFloor(threads, recordsPerThread, make, done): done(devices) runs for
// each drain with the devices it made; the wake-up stays referenced until
// every record has been drained.
static void Peer_drainFloor(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  int threads = info[0]->Int32Value(context).FromMaybe(1);
  int records = info[1]->Int32Value(context).FromMaybe(1);
  if (!isFloorWakeUpStarted) {
    isFloorWakeUpStarted = true;
    uv_async_init(uv_default_loop(), &floorWakeUp, Floor_drain);
    v8::Local<v8::Value> texts[] = {v8::String::NewFromUtf8(isolate, kFloorDeviceName).ToLocalChecked(),
                                    v8::String::NewFromUtf8(isolate, kFloorLibraryVersion).ToLocalChecked()};
    floorTexts.Reset(isolate, v8::Array::New(isolate, texts, 2));
  }
  floorMake.Reset(isolate, info[2].As<v8::Function>());
  floorDone.Reset(isolate, info[3].As<v8::Function>());
  floorDelivered = 0;
  floorExpected = static_cast<uint64_t>(threads) * static_cast<uint64_t>(records);
  uv_ref(reinterpret_cast<uv_handle_t *>(&floorWakeUp));
  for (int t = 0; t < threads; t++) {
    std::thread(FloorProducer_run, t, records).detach();
  }
}

// ---- The minimal-handler floor ----------------------------------------

// The least a module's library handlers can do for one board: the
// manager's handler reads the serial, creates a sensor, sets its handlers
// and opens it; the sensor's attach handler reads the serial; its detach
// handler closes it. No table and no queue: a closed handle is kept in a
// list of its thread's own, handed over when the thread ends and deleted by
// minimalHandlersReclaim() between storms.
struct ClosedHandles {
  std::vector<CPhidgetHandle> handles;
  ~ClosedHandles();
};
static std::mutex &closedHandlesLock = *new std::mutex();
static std::vector<CPhidgetHandle> &closedHandles = *new std::vector<CPhidgetHandle>();
ClosedHandles::~ClosedHandles() {
  std::lock_guard<std::mutex> guard(closedHandlesLock);
  closedHandles.insert(closedHandles.end(), handles.begin(), handles.end());
}
static thread_local ClosedHandles threadClosedHandles;

static int PHIDGET_CALL MinimalSensor_onAttach(CPhidgetHandle device, void * /*user*/) {
  int serialNumber = 0;
  library.serialNumber(device, &serialNumber);
  return 0;
}

static int PHIDGET_CALL MinimalSensor_onDetach(CPhidgetHandle device, void * /*user*/) {
  library.close(device);
  threadClosedHandles.handles.push_back(device);
  return 0;
}

static int PHIDGET_CALL MinimalSensor_onError(CPhidgetHandle /*device*/, void * /*user*/, int /*code*/,
                                              const char * /*text*/) {
  return 0;
}

static int PHIDGET_CALL MinimalManager_onAttach(CPhidgetHandle device, void * /*user*/) {
  int serialNumber = 0;
  library.serialNumber(device, &serialNumber);
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  if (library.sensorCreate(&sensor) != 0) {
    return 0;
  }
  auto *handle = reinterpret_cast<CPhidgetHandle>(sensor);
  library.onAttach(handle, MinimalSensor_onAttach, nullptr);
  library.onDetach(handle, MinimalSensor_onDetach, nullptr);
  library.onError(handle, MinimalSensor_onError, nullptr);
  library.open(handle, serialNumber);
  return 0;
}

// minimalHandlers(path) -> whether the library is loaded and a manager with
// the minimal handlers is open. For a process in which calorix is not
// started: both managers would open every board.
static void Peer_minimalHandlers(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::String::Utf8Value path(info.GetIsolate(), info[0]);
  bool isOpen = *path != nullptr && Library_load(*path) && library.managerCreate(&library.manager) == 0 &&
                library.managerOnAttach(library.manager, MinimalManager_onAttach, nullptr) == 0 &&
                library.managerOpen(library.manager) == 0;
  info.GetReturnValue().Set(isOpen);
}

// minimalHandlersReclaim() -> the count of closed handles deleted: those of
// the storm threads that have ended.
static void Peer_minimalHandlersReclaim(const v8::FunctionCallbackInfo<v8::Value> &info) {
  std::vector<CPhidgetHandle> handles;
  {
    std::lock_guard<std::mutex> guard(closedHandlesLock);
    handles.swap(closedHandles);
  }
  for (CPhidgetHandle handle : handles) {
    library.remove(handle);
  }
  info.GetReturnValue().Set(static_cast<double>(handles.size()));
}

static void Object_setFunction(v8::Isolate *isolate, v8::Local<v8::Object> object, const char *key,
                               v8::FunctionCallback callback) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> function = v8::Function::New(context, callback).ToLocalChecked();
  object->Set(context, v8::String::NewFromUtf8(isolate, key).ToLocalChecked(), function).Check();
}

static void init(v8::Local<v8::Object> exports, v8::Local<v8::Value> /*module*/, void * /*priv*/) {
  v8::Isolate *isolate = v8::Isolate::GetCurrent();
  Object_setFunction(isolate, exports, "empty", Peer_empty);
  Object_setFunction(isolate, exports, "mallocInUse", Peer_mallocInUse);
  Object_setFunction(isolate, exports, "transport", Peer_transport);
  Object_setFunction(isolate, exports, "onRecords", Peer_onRecords);
  Object_setFunction(isolate, exports, "ping", Peer_ping);
  Object_setFunction(isolate, exports, "libraryOpen", Peer_libraryOpen);
  Object_setFunction(isolate, exports, "libraryRun", Peer_libraryRun);
  Object_setFunction(isolate, exports, "floor", Peer_floor);
  Object_setFunction(isolate, exports, "floorScript", Peer_floorScript);
  Object_setFunction(isolate, exports, "floorList", Peer_floorList);
  Object_setFunction(isolate, exports, "setFloorScript", Peer_setFloorScript);
  Object_setFunction(isolate, exports, "drainFloor", Peer_drainFloor);
  Object_setFunction(isolate, exports, "minimalHandlers", Peer_minimalHandlers);
  Object_setFunction(isolate, exports, "minimalHandlersReclaim", Peer_minimalHandlersReclaim);
}

}  // namespace Peer

NODE_MODULE(peer, Peer::init)

#else  // PEER_NAPI

#include <node_api.h>

namespace Peer {

// One thread-safe-function call per record: every record is its own call of
// the script function, with the record's serial number as its argument.
struct Run {
  napi_threadsafe_function function = nullptr;
  napi_ref done = nullptr;
  uint64_t delivered = 0;
  uint64_t expected = 0;
};

static void Run_callScript(napi_env env, napi_value callback, void *context, void *data) {
  auto *run = static_cast<Run *>(context);
  auto *record = static_cast<Record *>(data);
  int32_t serialNumber = record->serialNumber;
  delete record;
  if (env == nullptr) {
    return;  // the function is being torn down: the record is only freed
  }
  napi_value receiver;
  napi_value argument;
  napi_get_undefined(env, &receiver);
  napi_create_int32(env, serialNumber, &argument);
  napi_call_function(env, receiver, callback, 1, &argument, nullptr);
  if (++run->delivered == run->expected) {
    napi_value done;
    napi_value count;
    napi_get_reference_value(env, run->done, &done);
    napi_create_double(env, static_cast<double>(run->delivered), &count);
    napi_call_function(env, receiver, done, 1, &count, nullptr);
  }
}

static void Run_finalize(napi_env env, void *data, void * /*hint*/) {
  auto *run = static_cast<Run *>(data);
  napi_delete_reference(env, run->done);
  delete run;
}

static void Producer_run(napi_threadsafe_function function, int thread, int records) {
  for (int i = 0; i < records; i++) {
    napi_call_threadsafe_function(function, Record_new(thread * records + i + 1), napi_tsfn_nonblocking);
  }
  napi_release_threadsafe_function(function, napi_tsfn_release);
}

// tsfn(threads, recordsPerThread, onRecord, done)
static napi_value Peer_tsfn(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  int32_t threads = 1;
  int32_t records = 1;
  napi_get_value_int32(env, argv[0], &threads);
  napi_get_value_int32(env, argv[1], &records);
  auto *run = new Run();
  run->expected = static_cast<uint64_t>(threads) * static_cast<uint64_t>(records);
  napi_create_reference(env, argv[3], 1, &run->done);
  napi_value name;
  napi_create_string_utf8(env, "peer:tsfn", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, argv[2], nullptr, name, 0, static_cast<size_t>(threads), run, Run_finalize, run,
                                  Run_callScript, &run->function);
  for (int t = 0; t < threads; t++) {
    std::thread(Producer_run, run->function, t, records).detach();
  }
  return nullptr;
}

static napi_value init(napi_env env, napi_value exports) {
  napi_value function;
  napi_create_function(env, "tsfn", NAPI_AUTO_LENGTH, Peer_tsfn, nullptr, &function);
  napi_set_named_property(env, exports, "tsfn", function);
  return exports;
}

}  // namespace Peer

NAPI_MODULE(NODE_GYP_MODULE_NAME, Peer::init)

#endif  // PEER_NAPI
