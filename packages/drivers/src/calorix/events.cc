// Sensor events, along their channels: library handlers queue records and
// wake the main loop; the main-loop handlers drain the queue into script
// values and deliver them to the callbacks.
#include <iterator>

#include "calorix.h"
#include "objects.h"

namespace Calorix {

// Attach and detach deliveries are followed by a reclamation: closed
// sensors are deleted after the callback (a backlog is delivered without
// waiting for them), and a callback that throws returns here all the same,
// its exception already handed to the host. Errors close no sensor.
EventChannel<DeviceDetails> &attachedChannel =
    *new EventChannel<DeviceDetails>(Devices_toArray, RetiredSensors_reclaim, "calorix:attached");
EventChannel<DeviceDetails> &detachedChannel =
    *new EventChannel<DeviceDetails>(Devices_toArray, RetiredSensors_reclaim, "calorix:detached");
EventChannel<SensorError> &errorChannel =
    *new EventChannel<SensorError>(SensorErrors_toArray, nullptr, "calorix:error");

// Capacity a drain keeps beyond this many bytes of records goes back to the
// heap: room for some ten thousand attach records, so that a backlog of a
// few thousand neither frees its sequence before its callback nor leaves
// the next burst a queue to grow again.
static constexpr size_t kMostBytesKept = size_t{512} << 10;

// ---- queue ------------------------------------------------------------------

// The first sequence a queue grows into when it has none.
static constexpr size_t kFirstRecords = 256;

// A new sequence is filled once and emptied again before it is handed to
// the queue: the first write to a page the allocator has just mapped costs
// a fault, which would otherwise be taken under the lock, once per page.
template <typename Record>
static std::vector<Record> Records_room(size_t capacity) {
  std::vector<Record> room(capacity);
  room.clear();
  return room;
}

// The capacity of the sequence a queue goes on in after one of `capacity`.
static size_t Records_nextCapacity(size_t capacity) {
  return capacity < kFirstRecords ? kFirstRecords : 2 * capacity;
}

// Under the lock: sets the full `records` aside whole and goes on in
// `next`; no record moves.
template <typename Record>
static void Queue_goOnIn(EventChannel<Record> &channel, std::vector<Record> &next) {
  if (!channel.records.empty()) {
    channel.filled.push_back(std::move(channel.records));
  }
  channel.records = std::move(next);
  next = std::vector<Record>();
}

// Under the lock: whether `records` has room for one more, going on in
// the room made ahead when it is full.
template <typename Record>
static bool Queue_hasRoom(EventChannel<Record> &channel) {
  if (channel.records.size() < channel.records.capacity()) {
    return true;
  }
  if (channel.room.capacity() <= channel.records.size()) {
    return false;
  }
  Queue_goOnIn(channel, channel.room);
  return true;
}

// Under the lock, after an append: the size of the room this appender is
// to make ahead, or 0 when none is due (`records` less than three quarters
// full, a larger room ready, or another appender making one).
template <typename Record>
static size_t Queue_roomToMake(EventChannel<Record> &channel) {
  size_t capacity = channel.records.capacity();
  if (channel.isMakingRoom || channel.room.capacity() > capacity || 4 * channel.records.size() < 3 * capacity) {
    return 0;
  }
  channel.isMakingRoom = true;
  return Records_nextCapacity(capacity);
}

// Makes the room ahead with no lock held and hands it to the queue, if
// the queue still needs it: a drain or another appender may have given it
// room meanwhile, and a room handed over then would only be kept, whatever
// its size, until the next drain released it.
template <typename Record>
static void Channel_makeRoom(EventChannel<Record> &channel, size_t size) {
  std::vector<Record> room = Records_room<Record>(size);  // released after the lock when unused
  std::lock_guard<ShortLock> guard(channel.lock);
  channel.isMakingRoom = false;
  size_t capacity = channel.records.capacity();
  bool isNeeded = capacity > 0 && 4 * channel.records.size() >= 3 * capacity;
  if (isNeeded && room.capacity() > channel.room.capacity() && room.capacity() > capacity) {
    channel.room.swap(room);
  }
}

// Under the lock in `guard`: appends every pending record, oldest first,
// and marks each appended. When the queue is full and no room was made
// ahead, the lock is let go while room is made, as any appender would, and
// the room goes to `unused` when another thread gave the queue some
// meanwhile (released by the caller after the lock).
template <typename Record>
static void Queue_appendPending(EventChannel<Record> &channel, std::unique_lock<ShortLock> &guard,
                                std::vector<Record> &unused) {
  PendingAppend<Record> *newest = channel.pending.exchange(nullptr, std::memory_order_acquire);
  PendingAppend<Record> *oldest = nullptr;
  while (newest != nullptr) {
    PendingAppend<Record> *next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
  }
  while (oldest != nullptr) {
    if (!Queue_hasRoom(channel)) {
      size_t capacity = channel.records.capacity();
      guard.unlock();
      std::vector<Record> room = Records_room<Record>(Records_nextCapacity(capacity));
      guard.lock();
      if (!Queue_hasRoom(channel)) {
        Queue_goOnIn(channel, room);
      }
      unused = std::move(room);
    }
    // Read before the mark: once marked, the appender may return and its
    // record's storage is gone.
    PendingAppend<Record> *next = oldest->next;
    channel.records.push_back(std::move(oldest->record));
    oldest->isAppended.store(true, std::memory_order_release);
    oldest = next;
  }
}

template <typename Record>
static void Queue_addPending(EventChannel<Record> &channel, PendingAppend<Record> *append) {
  append->next = channel.pending.load(std::memory_order_relaxed);
  while (!channel.pending.compare_exchange_weak(append->next, append, std::memory_order_release,
                                                std::memory_order_relaxed)) {
  }
}

// The record goes on `pending` first, then the appender takes the lock
// and appends what is pending, unless a holder appends its record first.
template <typename Record>
static void Channel_append(EventChannel<Record> &channel, Record record) {
  PendingAppend<Record> mine(std::move(record));
  Queue_addPending(channel, &mine);
  std::vector<Record> unused;  // released after the lock
  size_t roomSize = 0;
  while (channel.lock.lockUnless(mine.isAppended)) {
    std::unique_lock<ShortLock> guard(channel.lock, std::adopt_lock);
    Queue_appendPending(channel, guard, unused);
    if (roomSize == 0) {
      roomSize = Queue_roomToMake(channel);
    }
  }
  if (roomSize != 0) {
    Channel_makeRoom(channel, roomSize);
  }
}

void Channel_queue(EventChannel<DeviceDetails> &channel, DeviceDetails record) {
  Channel_append(channel, std::move(record));
}

void Channel_queue(EventChannel<SensorError> &channel, SensorError record) {
  Channel_append(channel, std::move(record));
}

// ---- drain ------------------------------------------------------------------

// Sequences set aside and the last one, in queue order, as one sequence:
// the records move once, on the main thread, with no lock held.
template <typename Record>
static std::vector<Record> Records_join(std::vector<std::vector<Record>> &filled, std::vector<Record> &last) {
  size_t count = last.size();
  for (const auto &records : filled) {
    count += records.size();
  }
  std::vector<Record> joined;
  joined.reserve(count);
  for (auto &records : filled) {
    std::move(records.begin(), records.end(), std::back_inserter(joined));
  }
  std::move(last.begin(), last.end(), std::back_inserter(joined));
  return joined;
}

// The queue's records; the queue goes on with the spare's capacity.
template <typename Record>
static std::vector<Record> Channel_takeAll(EventChannel<Record> &channel) {
  std::vector<Record> records = std::move(channel.spare);
  channel.spare = std::vector<Record>();
  records.clear();
  std::vector<std::vector<Record>> filled;
  // A room made ahead is released: the queue goes on with the spare, and
  // what a drain keeps stays the spare's kMostBytesKept at most.
  std::vector<Record> room;
  {
    std::lock_guard<ShortLock> guard(channel.lock);
    records.swap(channel.records);
    filled.swap(channel.filled);
    room.swap(channel.room);
  }
  if (filled.empty()) {
    return records;
  }
  return Records_join(filled, records);
}

// Releases the records and keeps their sequence for the next take.
template <typename Record>
static void Channel_release(EventChannel<Record> &channel, std::vector<Record> records) {
  records.clear();
  if (records.capacity() * sizeof(Record) <= kMostBytesKept) {
    channel.spare = std::move(records);
  }
}

// Every queued record, built into one array in queue order and released
// (an empty array when an earlier run took them already).
template <typename Record>
static v8::Local<v8::Array> Channel_drain(v8::Isolate *isolate, EventChannel<Record> &channel) {
  std::vector<Record> records = Channel_takeAll(channel);
  v8::Local<v8::Array> objects = channel.build(isolate, records);
  Channel_release(channel, std::move(records));
  return objects;
}

// ---- deliver ----------------------------------------------------------------

// Calls the callback with the receiver null, inside the host's callback
// scope: promise jobs and nextTick work it queues run right after it. An
// exception it throws goes to the host's uncaught-exception handling.
template <typename Record>
static void Channel_deliver(v8::Isolate *isolate, EventChannel<Record> &channel, v8::Local<v8::Value> objects) {
  if (channel.callback.IsEmpty()) {
    return;
  }
  v8::Local<v8::Value> function = channel.callback.Get(isolate);
  if (!function->IsFunction()) {
    return;
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  node::CallbackScope scope(isolate, channel.asyncResource.Get(isolate), channel.asyncContext);
  v8::MaybeLocal<v8::Value> ignored = function.As<v8::Function>()->Call(context, v8::Null(isolate), 1, &objects);
  (void)ignored;
}

// A main-loop handler's whole work: drain, deliver, then the channel's
// after-delivery step.
template <typename Record>
static void Channel_drainAndDeliver(EventChannel<Record> &channel) {
  v8::Isolate *isolate = v8::Isolate::GetCurrent();
  {
    v8::HandleScope scope(isolate);
    Channel_deliver(isolate, channel, Channel_drain(isolate, channel));
  }
  if (channel.afterDelivery != nullptr) {
    channel.afterDelivery();
  }
}

// ---- The library's sensor handlers: queue, wake -----------------------------

// Marked on the sensor's use, where the handler already is: a report of
// the board that comes while this sensor is attached then opens nothing.
// One lock is taken, the queue's.
int PHIDGET_CALL TemperatureSensor_onDeviceAttached(CPhidgetHandle device, void *userPtr) {
  SensorHandler running(device, userPtr);
  if (!running.isLive) {
    return 0;
  }
  DeviceDetails details = Device_getDetails(device);
  SensorUse_markAttached(running.use, details.serialNumber);
  Channel_queue(attachedChannel, std::move(details));
  Channel_wake(attachedChannel);
  return 0;
}

// The record is captured before the handle is closed and queued before the
// sensor leaves the table. The sensor leaves the table before it is closed,
// and only if the table still holds this handle, so that a newer handle of
// the same board is never removed. When the manager reported the board
// again meanwhile, it was plugged in again before this detach (or the
// report was a duplicate): it is opened afresh if it is there. The wake-up
// comes last: the delivery it causes then finds the sensor retired and
// starts its grace period.
int PHIDGET_CALL TemperatureSensor_onDeviceDetached(CPhidgetHandle device, void *userPtr) {
  SensorHandler running(device, userPtr);
  if (!running.isLive) {
    return 0;
  }
  DeviceDetails details = Device_getDetails(device);
  int32_t serialNumber = details.serialNumber;
  Channel_queue(detachedChannel, std::move(details));
  auto *sensor = reinterpret_cast<CPhidgetTemperatureSensorHandle>(device);
  // When the table no longer holds the handle, the teardown has taken it
  // and closes and deletes it itself.
  bool isReportedAgain = false;
  if (TemperatureSensors_removeIfSame(serialNumber, sensor, &isReportedAgain)) {
    CPhidget_close(device);
    // Deleted once no query and no handler can still be using it.
    RetiredSensors_add(running.use);
    if (isReportedAgain) {
      Manager_reopenIfPresent(serialNumber);
    }
  }
  Channel_wake(detachedChannel);
  return 0;
}

// The library's text lives only during this call: it is copied here.
int PHIDGET_CALL TemperatureSensor_onDeviceError(CPhidgetHandle device, void *userPtr, int code, const char *text) {
  SensorHandler running(device, userPtr);
  if (!running.isLive) {
    return 0;
  }
  SensorError error;
  CPhidget_getSerialNumber(device, &error.serialNumber);
  error.code = code;
  if (text != nullptr) {
    error.description = text;
  }
  Channel_queue(errorChannel, std::move(error));
  Channel_wake(errorChannel);
  return 0;
}

// ---- The main-loop handlers: drain, deliver --------------------------------

// A sensor replaced before it ever attached is retired by the manager's
// handler, whose new sensor's attach comes here.
static void TemperatureSensor_handleAttached(uv_async_t * /*wakeUp*/) {
  Channel_drainAndDeliver(attachedChannel);
}

// After the callback and the work it queued, no query holds a handle: the
// point at which closed sensors can be deleted.
static void TemperatureSensor_handleDetached(uv_async_t * /*wakeUp*/) {
  Channel_drainAndDeliver(detachedChannel);
}

static void TemperatureSensor_handleError(uv_async_t * /*wakeUp*/) {
  Channel_drainAndDeliver(errorChannel);
}

// ---- Start and teardown -----------------------------------------------------

template <typename Record>
static void Channel_start(v8::Isolate *isolate, EventChannel<Record> &channel, uv_async_cb handler) {
  v8::Local<v8::Object> resource = v8::Object::New(isolate);
  channel.asyncResource.Reset(isolate, resource);
  channel.asyncContext = node::EmitAsyncInit(isolate, resource, channel.asyncName);
  uv_async_init(uv_default_loop(), &channel.wakeUp, handler);
}

void TemperatureSensor_startSync(v8::Isolate *isolate) {
  v8::HandleScope scope(isolate);
  Channel_start(isolate, errorChannel, TemperatureSensor_handleError);
  Channel_start(isolate, attachedChannel, TemperatureSensor_handleAttached);
  Channel_start(isolate, detachedChannel, TemperatureSensor_handleDetached);
  RetiredSensors_startTimer();
}

void Channels_discardQueued() {
  Channel_takeAll(attachedChannel);
  Channel_takeAll(detachedChannel);
  Channel_takeAll(errorChannel);
}

}  // namespace Calorix
