// The device manager, the table of open temperature sensors, device listing
// and the teardown at host exit.
#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>

#include "calorix.h"
#include "objects.h"

namespace Calorix {

// A sensor of the table and its use (reclaim.cc), which says whether its
// attach handler has run: a sensor that attached will have its detach
// handler run, one that did not never will (its open failed, or its board
// left before it attached). A manager report of the board while its sensor
// is attached is noted: either it is a duplicate of the report that opened
// it (the board stays), or the board was plugged in again before the old
// sensor's detach came, and that detach then opens the board afresh if it
// is still there.
//
// An entry starts a cache line of its own in its table node, apart from
// the node's key and links: a find walks through the nodes of other
// serials, and a store or a removal, which writes only the entry, then
// takes from the cores that walked there no line that their next find
// reads.
struct alignas(kCacheLine) SensorEntry {
  CPhidgetTemperatureSensorHandle sensor;
  SensorUse *use;
  bool isReportedAgain;
};

static bool SensorEntry_hasAttached(const SensorEntry &entry) {
  return entry.use != nullptr && SensorUse_hasAttached(entry.use);
}

// An entry whose sensor has gone stays in the table, emptied (no sensor),
// so that storing and removing a board's sensor rewrites the one node of
// its serial instead of inserting and erasing nodes. An erase or insert
// rebalances the tree and so rewrites nodes on the path of other serials:
// every one of those a thread on another core finds under the lock next is
// a cache miss there, and between the cores of this kind of machine such
// misses cost a few hundred nanoseconds each, most of a hold. A board
// that comes back finds its node. Emptied entries beyond kMostEmptied are
// pruned by a removal (kPrunedAtOnce at a time), so the table stays the
// size of the boards seen lately.
static bool SensorEntry_isEmpty(const SensorEntry &entry) {
  return entry.sensor == nullptr;
}
static constexpr size_t kMostEmptied = 64;
static constexpr size_t kPrunedAtOnce = 32;

using SensorTable = std::map<int32_t, SensorEntry>;

// The one device manager and the table of open sensors. The manager is
// written on the main thread (start, teardown) and read there and by a
// detach handler that looks whether a board is attached again. The table
// is written on library threads and read on the main thread, each time for
// one operation under its lock. Never destroyed (calorix.h).
//
// A table operation finds the lock, the count of emptied entries and the
// tree's root on one cache line: the line a thread takes from another's
// core when it takes the lock.
struct alignas(kCacheLine) DeviceRegistry {
  ShortLock temperatureSensorsLock;
  size_t emptiedEntries = 0;  // under the lock, as the table
  SensorTable temperatureSensors;
  std::atomic<CPhidgetManagerHandle> manager{nullptr};
};
static DeviceRegistry &deviceRegistry = *new DeviceRegistry();

// Every query's one lock, taken without the spin (short_lock.h).
bool TemperatureSensors_find(int32_t serialNumber, CPhidgetTemperatureSensorHandle *sensor) {
  std::lock_guard<std::mutex> guard(deviceRegistry.temperatureSensorsLock.mutex);
  auto entry = deviceRegistry.temperatureSensors.find(serialNumber);
  if (entry == deviceRegistry.temperatureSensors.end() || SensorEntry_isEmpty(entry->second)) {
    return false;
  }
  *sensor = entry->second.sensor;
  return true;
}

// True when the serial's sensor has attached: the report is noted on its
// entry, and nothing is to be opened.
static bool TemperatureSensors_noteReport(int32_t serialNumber) {
  std::lock_guard<ShortLock> guard(deviceRegistry.temperatureSensorsLock);
  auto entry = deviceRegistry.temperatureSensors.find(serialNumber);
  if (entry == deviceRegistry.temperatureSensors.end() || !SensorEntry_hasAttached(entry->second)) {
    return false;
  }
  entry->second.isReportedAgain = true;
  return true;
}

// A node for a serial the table has none for, made with no lock held, so
// that no operation under the table's lock allocates or frees.
static SensorTable::node_type SensorTable_node(int32_t serialNumber, SensorEntry entry) {
  SensorTable one;
  one.emplace(serialNumber, entry);
  return one.extract(one.begin());
}

// Under the lock: the store into the serial's entry.
static bool SensorEntry_store(SensorEntry &entry, const SensorEntry &stored, SensorEntry *replaced) {
  if (!SensorEntry_isEmpty(entry) && SensorEntry_hasAttached(entry)) {
    entry.isReportedAgain = true;
    return false;
  }
  if (SensorEntry_isEmpty(entry)) {
    deviceRegistry.emptiedEntries--;
  }
  *replaced = entry;
  entry = stored;
  return true;
}

// False when the table has no node for the serial: nothing is stored.
static bool TemperatureSensors_storeExisting(int32_t serialNumber, const SensorEntry &stored, SensorEntry *replaced,
                                             bool *isStored) {
  std::lock_guard<ShortLock> guard(deviceRegistry.temperatureSensorsLock);
  auto entry = deviceRegistry.temperatureSensors.find(serialNumber);
  if (entry == deviceRegistry.temperatureSensors.end()) {
    return false;
  }
  *isStored = SensorEntry_store(entry->second, stored, replaced);
  return true;
}

// Stores the sensor under the serial unless the sensor there has attached
// meanwhile (the report is then noted on it, and the new sensor given back
// for the caller to retire). An old sensor that never attached is given
// back in *replaced for the caller to close and retire.
//
// A serial the table has a node for (nearly always the emptied entry of a
// board seen before) is stored into that node in one hold. For a new serial
// the node is made between two holds and inserted in the second: a node
// left over is freed once the lock is released, being declared before the
// guard.
static bool TemperatureSensors_store(int32_t serialNumber, const SensorEntry &stored, SensorEntry *replaced) {
  bool isStored = false;
  if (TemperatureSensors_storeExisting(serialNumber, stored, replaced, &isStored)) {
    return isStored;
  }
  SensorTable::node_type node = SensorTable_node(serialNumber, stored);
  std::lock_guard<ShortLock> guard(deviceRegistry.temperatureSensorsLock);
  auto inserted = deviceRegistry.temperatureSensors.insert(std::move(node));
  if (inserted.inserted) {
    *replaced = SensorEntry{nullptr, nullptr, false};
    return true;
  }
  node = std::move(inserted.node);
  return SensorEntry_store(inserted.position->second, stored, replaced);
}

// Under the lock: takes up to kPrunedAtOnce emptied entries out, into
// `pruned`, for the caller to free once the lock is released.
static void TemperatureSensors_pruneLocked(std::array<SensorTable::node_type, kPrunedAtOnce> &pruned) {
  SensorTable &table = deviceRegistry.temperatureSensors;
  size_t count = 0;
  for (auto entry = table.begin(); entry != table.end() && count < kPrunedAtOnce;) {
    auto next = std::next(entry);
    if (SensorEntry_isEmpty(entry->second)) {
      pruned[count++] = table.extract(entry);
    }
    entry = next;
  }
  deviceRegistry.emptiedEntries -= count;
}

// Looks for the sensor under its serial, then (when the serial read on
// detach failed) anywhere in the table.
bool TemperatureSensors_removeIfSame(int32_t serialNumber, CPhidgetTemperatureSensorHandle sensor,
                                     bool *isReportedAgain) {
  std::array<SensorTable::node_type, kPrunedAtOnce> pruned;  // freed once the lock is released
  std::lock_guard<ShortLock> guard(deviceRegistry.temperatureSensorsLock);
  auto entry = deviceRegistry.temperatureSensors.find(serialNumber);
  if (entry == deviceRegistry.temperatureSensors.end() || entry->second.sensor != sensor) {
    entry = std::find_if(deviceRegistry.temperatureSensors.begin(), deviceRegistry.temperatureSensors.end(),
                         [sensor](const auto &pair) { return pair.second.sensor == sensor; });
  }
  if (sensor == nullptr || entry == deviceRegistry.temperatureSensors.end()) {
    return false;
  }
  *isReportedAgain = entry->second.isReportedAgain;
  entry->second = SensorEntry{nullptr, nullptr, false};
  if (++deviceRegistry.emptiedEntries > kMostEmptied) {
    TemperatureSensors_pruneLocked(pruned);
  }
  return true;
}

// The table's sensors by ascending serial.
static std::vector<SensorEntry> TemperatureSensors_takeAll() {
  SensorTable taken;
  {
    std::lock_guard<ShortLock> guard(deviceRegistry.temperatureSensorsLock);
    taken.swap(deviceRegistry.temperatureSensors);
    deviceRegistry.emptiedEntries = 0;
  }
  std::vector<SensorEntry> all;
  for (const auto &entry : taken) {
    if (!SensorEntry_isEmpty(entry.second)) {
      all.push_back(entry.second);
    }
  }
  return all;
}

void Manager_start() {
  CPhidgetManagerHandle created = nullptr;
  CPhidgetManager_create(&created);
  deviceRegistry.manager.store(created);
  CPhidgetManager_set_OnAttach_Handler(created, Manager_onDeviceAttached, created);
  CPhidgetManager_open(created);
}

// The handlers' user pointer names the sensor's use (reclaim.cc), so that a
// handler the library starts after the sensor was deleted knows it. A
// sensor no use is left for is deleted at once: nothing has seen it.
static SensorEntry Manager_createSensor(int32_t serialNumber) {
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  CPhidgetTemperatureSensor_create(&sensor);
  if (sensor == nullptr) {
    return SensorEntry{nullptr, nullptr, false};
  }
  auto *device = reinterpret_cast<CPhidgetHandle>(sensor);
  void *userPtr = nullptr;
  SensorUse *use = SensorUses_add(sensor, serialNumber, &userPtr);
  if (use == nullptr) {
    CPhidget_delete(device);
    return SensorEntry{nullptr, nullptr, false};
  }
  CPhidget_set_OnAttach_Handler(device, TemperatureSensor_onDeviceAttached, userPtr);
  CPhidget_set_OnDetach_Handler(device, TemperatureSensor_onDeviceDetached, userPtr);
  CPhidget_set_OnError_Handler(device, TemperatureSensor_onDeviceError, userPtr);
  return SensorEntry{sensor, use, false};
}

static void Manager_retire(const SensorEntry &entry) {
  CPhidget_close(reinterpret_cast<CPhidgetHandle>(entry.sensor));
  RetiredSensors_add(entry.use);
}

// A report of a board whose sensor has attached opens nothing: it is noted
// on the table's entry, and the sensor's detach, when it comes, opens the
// board afresh if it is still attached (a re-plug that raced the detach).
// A sensor in the table that never attached (its open failed, or its board
// left first) has no detach coming and is replaced by a new one.
//
// The handle is stored before it is opened: a board that bounces (attaches
// and detaches at once) then finds its handle in the table on detach.
static void Manager_openSensor(int32_t serialNumber) {
  if (TemperatureSensors_noteReport(serialNumber)) {
    return;
  }
  SensorEntry created = Manager_createSensor(serialNumber);
  if (created.sensor == nullptr) {
    return;
  }
  SensorEntry replaced{nullptr, nullptr, false};
  if (!TemperatureSensors_store(serialNumber, created, &replaced)) {
    Manager_retire(created);  // the board's sensor attached meanwhile
    return;
  }
  if (replaced.sensor != nullptr) {
    Manager_retire(replaced);
  }
  CPhidget_open(reinterpret_cast<CPhidgetHandle>(created.sensor), serialNumber);
}

// The teardown raises moduleLifecycle.isStopping and then waits until no
// manager handler is running; a handler counts itself in before it looks at the flag, so
// either the teardown waits for it or it sees the flag and opens nothing.
// Without this a handler could open a sensor that the teardown has just
// taken out of the table and deleted. The flag comes before the device is
// touched: a handler the library starts after the manager's close has
// returned finds it raised.
static const char *const kSerialUnread = "the serial number of an attached device could not be read";
static const char *const kDeviceIdUnread = "the device id of an attached device could not be read";

// The board is neither opened nor stored under a serial or an id that was
// not read: the failure goes to onError with the library's code.
int PHIDGET_CALL Manager_onDeviceAttached(CPhidgetHandle device, void * /*userPtr*/) {
  RunningHandler running;
  if (moduleLifecycle.isStopping.load()) {
    return 0;
  }
  SensorError failure;
  int32_t serialNumber = 0;
  CPhidget_DeviceID deviceId = 0;
  if ((failure.code = CPhidget_getSerialNumber(device, &serialNumber)) != 0) {
    failure.description = kSerialUnread;
  } else if ((failure.code = CPhidget_getDeviceID(device, &deviceId)) != 0) {
    failure.serialNumber = serialNumber;
    failure.description = kDeviceIdUnread;
  } else if (SensorLibrary_isTemperatureDeviceId(deviceId)) {
    Manager_openSensor(serialNumber);
  }
  if (failure.code != 0) {
    Channel_queue(errorChannel, std::move(failure));
    Channel_wake(errorChannel);
  }
  return 0;
}

// Whether the manager lists an attached device with that serial.
static bool Manager_isPresent(int32_t serialNumber) {
  CPhidgetHandle *devices = nullptr;
  int count = 0;
  CPhidgetManager_getAttachedDevices(deviceRegistry.manager.load(), &devices, &count);
  bool isPresent = false;
  for (int i = 0; i < count && devices != nullptr && !isPresent; i++) {
    int32_t serial = 0;
    isPresent = CPhidget_getSerialNumber(devices[i], &serial) == 0 && serial == serialNumber;
  }
  if (devices != nullptr) {
    CPhidgetManager_freeAttachedDevicesArray(devices);
  }
  return isPresent;
}

// From a detach handler: counted as a manager handler, since it opens and
// stores a sensor as the manager's handler does.
void Manager_reopenIfPresent(int32_t serialNumber) {
  RunningHandler running;
  if (moduleLifecycle.isStopping.load() || !Manager_isPresent(serialNumber)) {
    return;
  }
  Manager_openSensor(serialNumber);
}

void Manager_listDevices(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  CPhidgetHandle *devices = nullptr;
  int count = 0;
  CPhidgetManager_getAttachedDevices(deviceRegistry.manager.load(), &devices, &count);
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

// Each sensor is deleted once its handlers have returned: the library's
// close may return while one of them still runs.
static void Manager_closeSensors(const std::vector<SensorEntry> &entries) {
  for (const SensorEntry &entry : entries) {
    CPhidget_close(reinterpret_cast<CPhidgetHandle>(entry.sensor));
    Sensor_deleteWhenIdle(entry.use);
  }
}

// The one walk over the module's state (calorix.h): the lifecycle's stop,
// then the registry's sensors and manager, then the reclamation of what
// handlers may still hold, last the channels' undelivered records.
void handle_atExit(void * /*arg*/) {
  CPhidgetManagerHandle started = deviceRegistry.manager.load();
  if (started == nullptr) {
    return;  // never started: no sensor, no library call
  }
  moduleLifecycle.isStopping.store(true);
  ManagerHandlers_waitUntilNone();
  Manager_closeSensors(TemperatureSensors_takeAll());
  CPhidgetManager_close(started);
  // A manager handler the library started after the flag was raised
  // returns without touching anything. Detach handlers that took their
  // sensor out of the table before the teardown began may still be closing
  // and retiring it; once no sensor handler runs, the retired sensors go,
  // each once its own handlers have returned, and a handler that starts
  // after that finds its sensor gone.
  ManagerHandlers_waitUntilNone();
  SensorUses_waitUntilIdle();
  RetiredSensors_deleteAll();
  CPhidgetManager_delete(started);
  deviceRegistry.manager.store(nullptr);
  Channels_discardQueued();
}

}  // namespace Calorix
