// calorix: shared records, statics and declarations of the add-on.
//
// Threads: script calls, the wake-up drains and the teardown run on the
// host's main thread; the sensor library's handlers run on its own threads.
// Library threads never touch script values: they hand DeviceDetails records
// and error records to the main thread through the event queues.
#ifndef CALORIX_CALORIX_H
#define CALORIX_CALORIX_H

#include <node.h>
#include <uv.h>
#include <v8.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensor_library.h"
#include "short_lock.h"

namespace Calorix {

// A copy of one of the library's texts that the module owns: the library's
// text may live no longer than the handle it was read from, and a record is
// read on the main thread after its sensor may have been deleted.
//
// Few distinct texts exist (the boards' names, the library's version), so
// the first thread to meet a text copies it once into a table of the
// process (InternedText, never freed) and every record holds a pointer to
// that copy: a record stays small, and a library handler copies no text.
// A text too long for an entry, or met once the table is full, is copied
// into the record's own allocation instead. A null text is "".
struct InternedText {
  static constexpr size_t kLongest = 119;
  uint32_t slot = 0;  // its index in the table
  uint32_t length = 0;
  char text[kLongest + 1] = {};
};
static constexpr size_t kInternedTexts = 64;

struct OwnedText {
  const InternedText *interned = nullptr;
  std::unique_ptr<char[]> own;  // when not interned; null for ""
};
void OwnedText_set(OwnedText &text, const char *from);
inline const char *OwnedText_get(const OwnedText &text) {
  if (text.interned != nullptr) {
    return text.interned->text;
  }
  return text.own != nullptr ? text.own.get() : "";
}

// The identity of one device as the library reports it. Starts all zero;
// never changed once filled.
struct DeviceDetails {
  int32_t serialNumber = 0;
  int32_t deviceVersion = 0;
  CPhidget_DeviceClass deviceClass = 0;
  CPhidget_DeviceID deviceId = 0;
  OwnedText deviceName;
  OwnedText libraryVersion;
};

// One sensor error, copied on the library thread: the library's text lives
// only while its error handler runs.
struct SensorError {
  int32_t serialNumber = 0;
  int32_t code = 0;
  std::string description;
};

// Sequences of records held by value: a queue's records sit side by side in
// one allocation, so that a drain reads them in order and releases them with
// that one allocation instead of one free per record.
using DeviceRecords = std::vector<DeviceDetails>;
using SensorErrors = std::vector<SensorError>;

// ---- The module's state ---------------------------------------------------
//
// Everything the add-on keeps for the process, one record per concern, in
// the order the teardown (handle_atExit) walks them:
//   moduleLifecycle   calorix.cc  started, teardown set, stopping
//   deviceRegistry    manager.cc  the manager, the sensor table and its lock
//   reclamation       reclaim.cc  running handlers, sensor uses, retired sensors
//   attachedChannel, detachedChannel, errorChannel
//                     events.cc   the three event channels
// Each lives in storage that is never destroyed: library threads may still
// run while the process exits, and must not meet a destroyed lock, table or
// queue; a script reference reset by a static destructor after the engine
// has gone would crash the process at exit.

// Main thread, except isStopping: the teardown raises it, and the manager's
// handlers read it before they open anything.
struct ModuleLifecycle {
  bool isStarted = false;    // the wake-ups and the manager run (once per process)
  bool hasTeardown = false;  // handle_atExit is on the host's at-exit list
  std::atomic<bool> isStopping{false};
};
extern ModuleLifecycle &moduleLifecycle;

// A record waiting to be appended to its queue: whichever thread holds the
// queue's lock next appends it before it lets the lock go and then marks it
// appended, and the appender, waiting until then, keeps it alive.
template <typename Record>
struct PendingAppend {
  explicit PendingAppend(Record from) : record(std::move(from)) {}
  Record record;
  PendingAppend *next = nullptr;
  std::atomic<bool> isAppended{false};
};

// One event channel, from a library thread to a script callback, in four
// steps: a library handler queues a record and wakes the main loop; the
// wake-up's handler drains the queue (takes every record, builds their
// script values in one array, releases them) and delivers the array to the
// callback in one call, then runs the channel's after-delivery step.
template <typename Record>
struct EventChannel {
  using Records = std::vector<Record>;
  using Builder = v8::Local<v8::Array> (*)(v8::Isolate *isolate, const Records &records);

  EventChannel(Builder builder, void (*afterDelivery)(), const char *asyncName)
      : build(builder), afterDelivery(afterDelivery), asyncName(asyncName) {}
  EventChannel(const EventChannel &) = delete;
  EventChannel &operator=(const EventChannel &) = delete;

  // Any thread, under `lock`, one append of what is pending or one take of
  // all per hold. The queue is `filled` then `records`, in order: when
  // `records` is full, an append sets it aside whole in `filled` and goes
  // on in `room`, a sequence twice its size that one appender made ahead,
  // with no lock held, once `records` was three quarters full
  // (`isMakingRoom` while it does). So no record is ever moved under the
  // lock to make room.
  //
  // An appender puts its record on `pending`, newest first, before it
  // takes the lock, and whoever holds the lock appends every pending
  // record, oldest first, before it lets go: under many appenders the lock
  // then moves between their cores once for several records, not once for
  // each.
  ShortLock lock;
  Records records;
  std::vector<Records> filled;
  Records room;
  bool isMakingRoom = false;
  std::atomic<PendingAppend<Record> *> pending{nullptr};
  // Main thread only from here on, except that any thread signals wakeUp.
  // The sequence a drain took, emptied, for the queue to take back with its
  // capacity: an append then seldom needs a new sequence.
  Records spare;
  uv_async_t wakeUp{};
  // The host's async resource and context the callback is entered with, as
  // the host enters its own asynchronous callbacks.
  v8::Global<v8::Object> asyncResource;
  node::async_context asyncContext{0, 0};
  v8::Global<v8::Value> callback;  // set by Initialize
  const Builder build;
  void (*const afterDelivery)();  // null when there is nothing to do
  const char *const asyncName;
};

extern EventChannel<DeviceDetails> &attachedChannel;
extern EventChannel<DeviceDetails> &detachedChannel;
extern EventChannel<SensorError> &errorChannel;

// The size of a cache line, for what threads on different cores write
// often: each on a line of its own, so that one thread's write does not
// take the line of another's data from its core.
static constexpr size_t kCacheLine = 64;

// The manager's handlers that are running now, counted in the slot of the
// epoch they entered in. The reclamation flips the epoch and deletes what
// it retired before the flip once the old slot is empty: every manager
// handler that could still hold such a handle entered before the flip. The
// teardown waits for both slots. A thread counts itself in its own shard
// (threads are spread over the shards as they first count themselves in),
// and a slot is empty when it is empty in every shard: one count shared by
// the library's threads moved between their cores twice per report.
static constexpr unsigned kHandlerShards = 16;
struct alignas(kCacheLine) HandlerShard {
  std::atomic<int> inSlot[2]{};
};
struct RunningHandlers {
  alignas(kCacheLine) std::atomic<uint32_t> epoch{0};
  HandlerShard shards[kHandlerShards];
};

// Counts a manager handler in for its whole run; the first thing it makes.
struct RunningHandler {
  RunningHandler();
  ~RunningHandler();
  RunningHandler(const RunningHandler &) = delete;
  RunningHandler &operator=(const RunningHandler &) = delete;
  std::atomic<int> *count;
};

// A sensor handler's claim on its handle, the first thing it makes: isLive
// when the module has not deleted the sensor, which it then does not do
// until the claim ends. A handler that is not live returns at once without
// touching the handle: the library called it for a sensor already deleted.
struct SensorUse;
struct SensorHandler {
  SensorHandler(CPhidgetHandle device, void *userPtr);
  ~SensorHandler();
  SensorHandler(const SensorHandler &) = delete;
  SensorHandler &operator=(const SensorHandler &) = delete;
  SensorUse *use;
  bool isLive;
};

// reclaim.cc: the manager's running handlers, the sensors' uses, and closed
// sensors waiting to be deleted.
// Teardown: waits until no manager handler runs.
void ManagerHandlers_waitUntilNone();
// A new sensor, opened under the serial: its use, and in *userPtr the user
// pointer to set its handlers with. Null when no use is left (the caller
// then deletes the sensor and opens nothing).
SensorUse *SensorUses_add(CPhidgetTemperatureSensorHandle sensor, int32_t serialNumber, void **userPtr);
// From the sensor's attach handler: marks the sensor attached when it
// reports the serial it was opened under.
void SensorUse_markAttached(SensorUse *use, int32_t serialNumber);
// Whether the sensor's attach handler has run; asked of a sensor that the
// table holds.
bool SensorUse_hasAttached(const SensorUse *use);
// Teardown, once the sensor is closed: deletes it when no handler of it
// runs any more.
void Sensor_deleteWhenIdle(SensorUse *use);
// Teardown: waits until no handler of a sensor not yet deleted runs.
void SensorUses_waitUntilIdle();
// Any thread, without a lock: a sensor that is closed and out of the
// table, so that no handler and no query can reach it any more once the
// running ones end.
void RetiredSensors_add(SensorUse *use);
// Main thread, between script calls, after the attach and detach
// deliveries and on the timer that TemperatureSensor_startSync starts:
// deletes the sensors whose grace period is over; retries on that timer
// while one is still running.
void RetiredSensors_reclaim();
void RetiredSensors_startTimer();
// Teardown, once no handler runs: deletes every retired sensor.
void RetiredSensors_deleteAll();

// device.cc
DeviceDetails Device_getDetails(CPhidgetHandle device);

// manager.cc: the device manager and the sensor table.
void Manager_start();
void Manager_listDevices(const v8::FunctionCallbackInfo<v8::Value> &info);
int PHIDGET_CALL Manager_onDeviceAttached(CPhidgetHandle device, void *userPtr);
void handle_atExit(void *arg);

// The sensor table: serial number to open sensor handle, ascending. Each
// operation takes temperatureSensorsLock for its own duration only.
bool TemperatureSensors_find(int32_t serialNumber, CPhidgetTemperatureSensorHandle *sensor);
// Takes the sensor out of the table. True when it was there: the caller
// then closes and retires it, and *isReportedAgain tells whether the
// manager reported its board again meanwhile. False when the teardown has
// taken it (and closes it itself).
bool TemperatureSensors_removeIfSame(int32_t serialNumber, CPhidgetTemperatureSensorHandle sensor,
                                     bool *isReportedAgain);
// After a removal whose board was reported again: opens the board afresh
// if it is attached now. Any thread.
void Manager_reopenIfPresent(int32_t serialNumber);

// temperature_sensor.cc: the queries.
void TemperatureSensor_getTemperature(const v8::FunctionCallbackInfo<v8::Value> &info);
void TemperatureSensor_getAmbient(const v8::FunctionCallbackInfo<v8::Value> &info);
void TemperatureSensor_getDetails(const v8::FunctionCallbackInfo<v8::Value> &info);

// events.cc: the channels' steps, the library's sensor handlers and the
// main-loop handlers (TemperatureSensor_handleAttached, ...Detached,
// ...Error) that drain and deliver.
void TemperatureSensor_startSync(v8::Isolate *isolate);
int PHIDGET_CALL TemperatureSensor_onDeviceAttached(CPhidgetHandle device, void *userPtr);
int PHIDGET_CALL TemperatureSensor_onDeviceDetached(CPhidgetHandle device, void *userPtr);
int PHIDGET_CALL TemperatureSensor_onDeviceError(CPhidgetHandle device, void *userPtr, int code, const char *text);
// Any thread: appends the record under the channel's lock.
void Channel_queue(EventChannel<DeviceDetails> &channel, DeviceDetails record);
void Channel_queue(EventChannel<SensorError> &channel, SensorError record);
// Any thread: signals the channel's wake-up (no lock is held).
template <typename Record>
inline void Channel_wake(EventChannel<Record> &channel) {
  uv_async_send(&channel.wakeUp);
}
// Teardown: records still queued are not delivered; they are released.
void Channels_discardQueued();

// calorix.cc: a script exception whose whole message is an error name.
void Script_throwTypeError(v8::Isolate *isolate, const char *name);
void Script_throwError(v8::Isolate *isolate, const char *name);

// sensor_library.cc: defines sensorLibrary ("simulated" or "vendor"),
// failureNames and temperatureDeviceIds on an exported function; the main
// thread's loads share one failureNames table. On false a script exception
// is pending.
bool SensorLibrary_defineProperties(v8::Isolate *isolate, v8::Local<v8::Context> context, bool isMainThread,
                                    v8::Local<v8::Object> exported);
// sensor_library.cc: whether a device id is one of the temperature-sensor
// boards the manager opens (the list temperatureDeviceIds shows).
bool SensorLibrary_isTemperatureDeviceId(CPhidget_DeviceID deviceId);

// objects.h: the result objects made of these records.

}  // namespace Calorix

#endif  // CALORIX_CALORIX_H
