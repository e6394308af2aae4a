// The device manager, the table of open temperature sensors, device listing
// and the teardown at host exit.
#include <algorithm>
#include <atomic>

#include "calorix.h"
#include "objects.h"

namespace Calorix {

// Main thread only.
static CPhidgetManagerHandle manager = nullptr;

// A sensor of the table, and whether its attach handler has run: a sensor
// that attached will have its detach handler run, one that did not never
// will (its open failed, or its board left before it attached).
struct SensorEntry {
  CPhidgetTemperatureSensorHandle sensor;
  bool hasAttached;
};

// Written on library threads, read on the main thread. The table lives in
// storage that is never destroyed: a library thread still running while the
// process exits must not meet a destroyed lock.
static ShortLock &temperatureSensorsLock = *new ShortLock();
static std::map<int32_t, SensorEntry> &temperatureSensors = *new std::map<int32_t, SensorEntry>();
// Attached sensors that a newer plug of their board took the table entry
// from: their detach handler closes them when it comes. Under the table's
// lock, so that moving a sensor here and its detach looking for it are one
// operation each.
static std::vector<CPhidgetTemperatureSensorHandle> &replacedSensors =
    *new std::vector<CPhidgetTemperatureSensorHandle>();

// Every query's one lock, taken without the spin (short_lock.h).
bool TemperatureSensors_find(int32_t serialNumber, CPhidgetTemperatureSensorHandle *sensor) {
  std::lock_guard<std::mutex> guard(temperatureSensorsLock.mutex);
  auto entry = temperatureSensors.find(serialNumber);
  if (entry == temperatureSensors.end()) {
    return false;
  }
  *sensor = entry->second.sensor;
  return true;
}

void TemperatureSensors_markAttached(int32_t serialNumber, CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<ShortLock> guard(temperatureSensorsLock);
  auto entry = temperatureSensors.find(serialNumber);
  if (entry != temperatureSensors.end() && entry->second.sensor == sensor) {
    entry->second.hasAttached = true;
  }
}

CPhidgetTemperatureSensorHandle TemperatureSensors_replace(int32_t serialNumber,
                                                           CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<ShortLock> guard(temperatureSensorsLock);
  SensorEntry &entry = temperatureSensors[serialNumber];
  SensorEntry replaced = entry;
  entry = SensorEntry{sensor, false};
  if (replaced.sensor != nullptr && replaced.hasAttached) {
    replacedSensors.push_back(replaced.sensor);
    return nullptr;
  }
  return replaced.sensor;
}

// Looks for the sensor under its serial, then (when the serial read on
// detach failed) anywhere in the table, then among the replaced sensors.
bool TemperatureSensors_removeIfSame(int32_t serialNumber, CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<ShortLock> guard(temperatureSensorsLock);
  auto entry = temperatureSensors.find(serialNumber);
  if (entry == temperatureSensors.end() || entry->second.sensor != sensor) {
    entry = std::find_if(temperatureSensors.begin(), temperatureSensors.end(),
                         [sensor](const auto &pair) { return pair.second.sensor == sensor; });
  }
  if (entry != temperatureSensors.end()) {
    temperatureSensors.erase(entry);
    return true;
  }
  auto replaced = std::find(replacedSensors.begin(), replacedSensors.end(), sensor);
  if (replaced == replacedSensors.end()) {
    return false;
  }
  replacedSensors.erase(replaced);
  return true;
}

std::vector<CPhidgetTemperatureSensorHandle> TemperatureSensors_takeAll() {
  std::vector<CPhidgetTemperatureSensorHandle> all;
  std::lock_guard<ShortLock> guard(temperatureSensorsLock);
  for (const auto &entry : temperatureSensors) {
    all.push_back(entry.second.sensor);
  }
  all.insert(all.end(), replacedSensors.begin(), replacedSensors.end());
  temperatureSensors.clear();
  replacedSensors.clear();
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

// Every manager report of a temperature board is a plug: the library
// reports a board once each time it is plugged in. A handle still in the
// table under that serial belongs to an earlier plug: its detach handler
// has not taken it out yet, or its open failed, or its board left before it
// attached. Keeping it would lose the board until the process restarts, so
// the new handle takes its place. An old handle that attached is left to
// its detach handler, which still reports the detach and then closes it;
// one that never attached has no detach coming and is closed here.
//
// The handle is stored before it is opened: a board that bounces (attaches
// and detaches at once) then finds its handle in the table on detach.
static void Manager_openSensor(int32_t serialNumber) {
  CPhidgetTemperatureSensorHandle sensor = Manager_createSensor();
  if (sensor == nullptr) {
    return;
  }
  CPhidgetTemperatureSensorHandle replaced = TemperatureSensors_replace(serialNumber, sensor);
  if (replaced != nullptr) {
    CPhidget_close(reinterpret_cast<CPhidgetHandle>(replaced));
    RetiredSensors_add(replaced);
  }
  CPhidget_open(reinterpret_cast<CPhidgetHandle>(sensor), serialNumber);
}

// The teardown raises isStopping and then waits until no manager handler
// is running; a handler counts itself in before it looks at the flag, so
// either the teardown waits for it or it sees the flag and opens nothing.
// Without this a handler could open a sensor that the teardown has just
// taken out of the table and deleted.
static std::atomic<bool> isStopping{false};

int PHIDGET_CALL Manager_onDeviceAttached(CPhidgetHandle device, void * /*userPtr*/) {
  RunningHandler running(managerHandlers);
  if (isStopping.load()) {
    return 0;
  }
  DeviceDetails details = Device_getDetails(device);
  if (isTemperatureSensorId(details.deviceId)) {
    Manager_openSensor(details.serialNumber);
  }
  return 0;
}

void Manager_listDevices(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetHandle *devices = nullptr;
  int count = 0;
  CPhidgetManager_getAttachedDevices(manager, &devices, &count);
  DeviceRecords records;
  records.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (int i = 0; i < count && devices != nullptr; i++) {
    records.push_back(Device_getDetails(devices[i]));
  }
  // The library's texts are read while its array is still held.
  v8::Local<v8::Array> result = Devices_toArray(isolate, records);
  if (devices != nullptr) {
    CPhidgetManager_freeAttachedDevicesArray(devices);
  }
  info.GetReturnValue().Set(result);
}

static void Manager_closeSensors(const std::vector<CPhidgetTemperatureSensorHandle> &sensors) {
  for (CPhidgetTemperatureSensorHandle sensor : sensors) {
    auto *device = reinterpret_cast<CPhidgetHandle>(sensor);
    CPhidget_close(device);
    CPhidget_delete(device);
  }
}

void handle_atExit(void * /*arg*/) {
  if (manager == nullptr) {
    return;  // never started: no sensor, no library call
  }
  isStopping.store(true);
  Handlers_waitUntilNone(managerHandlers);
  Manager_closeSensors(TemperatureSensors_takeAll());
  CPhidgetManager_close(manager);
  // Detach handlers that took their sensor out of the table before the
  // teardown began may still be closing it; once they have returned, no
  // handler of the module runs any more.
  Handlers_waitUntilNone(sensorHandlers);
  CPhidgetManager_delete(manager);
  manager = nullptr;
  RetiredSensors_deleteAll();
  TemperatureSensor_releaseQueued();
}

}  // namespace Calorix
