// The device manager, the table of open temperature sensors, device listing
// and the teardown at host exit.
#include <algorithm>
#include <atomic>

#include "calorix.h"

namespace Calorix {

// Main thread only.
static CPhidgetManagerHandle manager = nullptr;

// Written on library threads, read on the main thread. The table and the
// detached list live in storage that is never destroyed: a library thread
// still running while the process exits must not meet a destroyed lock.
static std::mutex &temperatureSensorsLock = *new std::mutex();
static std::map<int32_t, CPhidgetTemperatureSensorHandle> &temperatureSensors =
    *new std::map<int32_t, CPhidgetTemperatureSensorHandle>();
static std::mutex &detachedSensorsLock = *new std::mutex();
static std::vector<CPhidgetTemperatureSensorHandle> &detachedSensors =
    *new std::vector<CPhidgetTemperatureSensorHandle>();

bool TemperatureSensors_find(int32_t serialNumber, CPhidgetTemperatureSensorHandle *sensor) {
  std::lock_guard<std::mutex> guard(temperatureSensorsLock);
  auto entry = temperatureSensors.find(serialNumber);
  if (entry == temperatureSensors.end()) {
    return false;
  }
  *sensor = entry->second;
  return true;
}

// Stores only when the serial has no entry yet: two attach reports of one
// board racing on two library threads must not leave an open handle that
// the table no longer knows. Returns whether the handle was stored.
bool TemperatureSensors_store(int32_t serialNumber, CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<std::mutex> guard(temperatureSensorsLock);
  return temperatureSensors.emplace(serialNumber, sensor).second;
}

// Removes the entry only while it still holds this very handle, so that a
// late detach of an old handle never removes a newer one of the same board.
// Falls back to a search by handle when the serial read on detach failed.
bool TemperatureSensors_removeIfSame(int32_t serialNumber, CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<std::mutex> guard(temperatureSensorsLock);
  auto entry = temperatureSensors.find(serialNumber);
  if (entry == temperatureSensors.end() || entry->second != sensor) {
    entry = std::find_if(temperatureSensors.begin(), temperatureSensors.end(),
                         [sensor](const auto &pair) { return pair.second == sensor; });
  }
  if (entry == temperatureSensors.end()) {
    return false;
  }
  temperatureSensors.erase(entry);
  return true;
}

std::map<int32_t, CPhidgetTemperatureSensorHandle> TemperatureSensors_takeAll() {
  std::map<int32_t, CPhidgetTemperatureSensorHandle> all;
  std::lock_guard<std::mutex> guard(temperatureSensorsLock);
  all.swap(temperatureSensors);
  return all;
}

void DetachedSensors_add(CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<std::mutex> guard(detachedSensorsLock);
  detachedSensors.push_back(sensor);
}

std::vector<CPhidgetTemperatureSensorHandle> DetachedSensors_takeAll() {
  std::vector<CPhidgetTemperatureSensorHandle> all;
  std::lock_guard<std::mutex> guard(detachedSensorsLock);
  all.swap(detachedSensors);
  return all;
}

static bool isTemperatureSensorId(CPhidget_DeviceID deviceId) {
  return deviceId == 50 || deviceId == 60 || deviceId == 112;
}

void Manager_start() {
  CPhidgetManager_create(&manager);
  CPhidgetManager_set_OnAttach_Handler(manager, Manager_onDeviceAttached, manager);
  CPhidgetManager_open(manager);
}

static CPhidgetTemperatureSensorHandle Manager_createSensor() {
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  CPhidgetTemperatureSensor_create(&sensor);
  if (sensor == nullptr) {
    return nullptr;
  }
  auto *device = reinterpret_cast<CPhidgetHandle>(sensor);
  CPhidget_set_OnAttach_Handler(device, TemperatureSensor_onDeviceAttached, sensor);
  CPhidget_set_OnDetach_Handler(device, TemperatureSensor_onDeviceDetached, sensor);
  CPhidget_set_OnError_Handler(device, TemperatureSensor_onDeviceError, sensor);
  return sensor;
}

// The handle is stored before it is opened: a board that bounces (attaches
// and detaches at once) then finds its handle in the table on detach, and
// is opened afresh when it comes back instead of being lost.
static void Manager_openSensor(int32_t serialNumber) {
  CPhidgetTemperatureSensorHandle sensor = Manager_createSensor();
  if (sensor == nullptr) {
    return;
  }
  auto *device = reinterpret_cast<CPhidgetHandle>(sensor);
  if (!TemperatureSensors_store(serialNumber, sensor)) {
    CPhidget_delete(device);  // never opened, so no handler can run for it
    return;
  }
  CPhidget_open(device, serialNumber);
}

// The teardown raises isStopping and then waits until no manager handler
// is running; a handler counts itself in before it looks at the flag, so
// either the teardown waits for it or it sees the flag and opens nothing.
// Without this a handler could open a sensor that the teardown has just
// taken out of the table and deleted.
static std::atomic<bool> isStopping{false};
static std::atomic<int> runningManagerHandlers{0};

struct RunningManagerHandler {
  RunningManagerHandler() { runningManagerHandlers.fetch_add(1); }
  ~RunningManagerHandler() { runningManagerHandlers.fetch_sub(1); }
};

int PHIDGET_CALL Manager_onDeviceAttached(CPhidgetHandle device, void * /*userPtr*/) {
  RunningManagerHandler running;
  if (isStopping.load()) {
    return 0;
  }
  DeviceDetails *details = Device_getDetails(device);
  int32_t serialNumber = details->serialNumber;
  CPhidget_DeviceID deviceId = details->deviceId;
  delete details;
  CPhidgetTemperatureSensorHandle known;
  if (TemperatureSensors_find(serialNumber, &known) || !isTemperatureSensorId(deviceId)) {
    return 0;
  }
  Manager_openSensor(serialNumber);
  return 0;
}

void Manager_listDevices(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetHandle *devices = nullptr;
  int count = 0;
  CPhidgetManager_getAttachedDevices(manager, &devices, &count);
  std::vector<DeviceDetails *> records;
  for (int i = 0; i < count && devices != nullptr; i++) {
    records.push_back(Device_getDetails(devices[i]));
  }
  // The library's texts are read while its array is still held.
  v8::Local<v8::Array> result = Devices_toArray(isolate, records);
  for (DeviceDetails *details : records) {
    delete details;
  }
  if (devices != nullptr) {
    CPhidgetManager_freeAttachedDevicesArray(devices);
  }
  info.GetReturnValue().Set(result);
}

static void Manager_closeSensors(const std::map<int32_t, CPhidgetTemperatureSensorHandle> &sensors) {
  for (const auto &entry : sensors) {
    auto *device = reinterpret_cast<CPhidgetHandle>(entry.second);
    CPhidget_close(device);
    CPhidget_delete(device);
  }
}

void handle_atExit(void * /*arg*/) {
  if (manager == nullptr) {
    return;  // never started: no sensor, no library call
  }
  isStopping.store(true);
  Handlers_waitUntilNone(runningManagerHandlers);
  Manager_closeSensors(TemperatureSensors_takeAll());
  CPhidgetManager_close(manager);
  // Detach handlers that took their sensor out of the table before the
  // teardown began may still be closing it; once they have returned, no
  // handler of the module runs any more.
  TemperatureSensor_waitForHandlers();
  CPhidgetManager_delete(manager);
  manager = nullptr;
  for (CPhidgetTemperatureSensorHandle sensor : DetachedSensors_takeAll()) {
    CPhidget_delete(reinterpret_cast<CPhidgetHandle>(sensor));
  }
  TemperatureSensor_releaseQueued();
}

}  // namespace Calorix
