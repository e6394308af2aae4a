// Sensor events: library handlers queue records and wake the main loop; the
// main-loop drains turn them into script values and call the callbacks.
#include "calorix.h"
#include "objects.h"

namespace Calorix {

// Queues live in storage that is never destroyed, so that a library thread
// still running while the process exits cannot meet a destroyed lock.
static ShortLock &temperatureSensor_queueAttachedLock = *new ShortLock();
static DeviceRecords &temperatureSensor_queueAttached = *new DeviceRecords();
static ShortLock &temperatureSensor_queueDetachedLock = *new ShortLock();
static DeviceRecords &temperatureSensor_queueDetached = *new DeviceRecords();
static ShortLock &temperatureSensor_queueErrorLock = *new ShortLock();
static SensorErrors &temperatureSensor_queueError = *new SensorErrors();
// The sequences the drains took, emptied, for the queues to take back with
// their capacity: a handler's append then seldom grows a queue (moving
// every record queued) while it holds the queue's lock. Main thread only.
static DeviceRecords &temperatureSensor_spareAttached = *new DeviceRecords();
static DeviceRecords &temperatureSensor_spareDetached = *new DeviceRecords();
static SensorErrors &temperatureSensor_spareError = *new SensorErrors();
// Capacity kept beyond this many bytes of records goes back to the heap.
static constexpr size_t kMostBytesKept = size_t{256} << 10;

static uv_async_t temperatureSensor_syncAttached;
static uv_async_t temperatureSensor_syncDetached;
static uv_async_t temperatureSensor_syncError;

// The host's async context of each wake-up: callbacks are entered the way
// the host enters its own asynchronous callbacks.
struct WakeUp {
  v8::Global<v8::Object> resource;
  node::async_context context{0, 0};
};
static WakeUp &attachedWakeUp = *new WakeUp();
static WakeUp &detachedWakeUp = *new WakeUp();
static WakeUp &errorWakeUp = *new WakeUp();

template <typename Record>
static void Queue_append(ShortLock &lock, std::vector<Record> &queue, Record record) {
  std::lock_guard<ShortLock> guard(lock);
  queue.push_back(std::move(record));
}

// The queue's records; the queue keeps going with the spare's capacity.
template <typename Record>
static std::vector<Record> Queue_takeAll(ShortLock &lock, std::vector<Record> &queue, std::vector<Record> &spare) {
  std::vector<Record> records = std::move(spare);
  spare = std::vector<Record>();
  records.clear();
  std::lock_guard<ShortLock> guard(lock);
  records.swap(queue);
  return records;
}

// Releases the records and keeps their sequence for the next take.
template <typename Record>
static void Queue_release(std::vector<Record> &spare, std::vector<Record> records) {
  records.clear();
  if (records.capacity() * sizeof(Record) <= kMostBytesKept) {
    spare = std::move(records);
  }
}

// Marked in the table: a report of the board that comes while this sensor
// is attached then opens nothing.
int PHIDGET_CALL TemperatureSensor_onDeviceAttached(CPhidgetHandle device, void *userPtr) {
  SensorHandler running(device, userPtr);
  if (!running.isLive) {
    return 0;
  }
  DeviceDetails details = Device_getDetails(device);
  TemperatureSensors_markAttached(details.serialNumber, reinterpret_cast<CPhidgetTemperatureSensorHandle>(device));
  Queue_append(temperatureSensor_queueAttachedLock, temperatureSensor_queueAttached, std::move(details));
  uv_async_send(&temperatureSensor_syncAttached);
  return 0;
}

// The record is captured before the handle is closed and queued before the
// sensor leaves the table. The sensor leaves the table before it is closed,
// and only if the table still holds this handle, so that a newer handle of
// the same board is never removed. When the manager reported the board
// again meanwhile, it was plugged in again before this detach (or the
// report was a duplicate): it is opened afresh if it is there. The wake-up
// comes last: the drain it causes then finds the sensor retired and starts
// its grace period.
int PHIDGET_CALL TemperatureSensor_onDeviceDetached(CPhidgetHandle device, void *userPtr) {
  SensorHandler running(device, userPtr);
  if (!running.isLive) {
    return 0;
  }
  DeviceDetails details = Device_getDetails(device);
  int32_t serialNumber = details.serialNumber;
  Queue_append(temperatureSensor_queueDetachedLock, temperatureSensor_queueDetached, std::move(details));
  auto *sensor = reinterpret_cast<CPhidgetTemperatureSensorHandle>(device);
  // When the table no longer holds the handle, the teardown has taken it
  // and closes and deletes it itself.
  bool isReportedAgain = false;
  if (TemperatureSensors_removeIfSame(serialNumber, sensor, &isReportedAgain)) {
    CPhidget_close(device);
    // Deleted once no query and no handler can still be using it.
    RetiredSensors_add(sensor);
    if (isReportedAgain) {
      Manager_reopenIfPresent(serialNumber);
    }
  }
  uv_async_send(&temperatureSensor_syncDetached);
  return 0;
}

void TemperatureSensor_queueError(SensorError error) {
  Queue_append(temperatureSensor_queueErrorLock, temperatureSensor_queueError, std::move(error));
  uv_async_send(&temperatureSensor_syncError);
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
  TemperatureSensor_queueError(std::move(error));
  return 0;
}

// Calls the callback with the receiver null, inside the host's callback
// scope: promise jobs and nextTick work it queues run right after it. An
// exception it throws goes to the host's uncaught-exception handling.
static void TemperatureSensor_call(v8::Isolate *isolate, const v8::Global<v8::Value> &callback, WakeUp &wakeUp,
                                   v8::Local<v8::Value> argument) {
  if (callback.IsEmpty()) {
    return;
  }
  v8::Local<v8::Value> function = callback.Get(isolate);
  if (!function->IsFunction()) {
    return;
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  node::CallbackScope scope(isolate, wakeUp.resource.Get(isolate), wakeUp.context);
  v8::MaybeLocal<v8::Value> ignored = function.As<v8::Function>()->Call(context, v8::Null(isolate), 1, &argument);
  (void)ignored;
}

// Takes every queued record, converts them in queue order, releases them,
// and calls the callback once with all of them (an empty array when an
// earlier run took them already).
template <typename Record>
static void TemperatureSensor_drain(ShortLock &lock, std::vector<Record> &queue, std::vector<Record> &spare,
                                    v8::Local<v8::Array> (*toArray)(v8::Isolate *, const std::vector<Record> &),
                                    const v8::Global<v8::Value> &callback, WakeUp &wakeUp) {
  v8::Isolate *isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  std::vector<Record> records = Queue_takeAll(lock, queue, spare);
  v8::Local<v8::Array> objects = toArray(isolate, records);
  Queue_release(spare, std::move(records));
  TemperatureSensor_call(isolate, callback, wakeUp, objects);
}

// A sensor replaced before it ever attached is retired by the manager's
// handler, whose new sensor's attach comes here. Closed sensors are
// reclaimed after the callback, so that a backlog is delivered without
// waiting for it; a callback that throws returns here all the same, its
// exception already handed to the host.
static void TemperatureSensor_handleAttached(uv_async_t * /*sync*/) {
  TemperatureSensor_drain(temperatureSensor_queueAttachedLock, temperatureSensor_queueAttached,
                          temperatureSensor_spareAttached, Devices_toArray, onAttachedCallback, attachedWakeUp);
  RetiredSensors_reclaim();
}

// After the callback and the work it queued, no query holds a handle: the
// point at which closed sensors can be deleted.
static void TemperatureSensor_handleDetached(uv_async_t * /*sync*/) {
  TemperatureSensor_drain(temperatureSensor_queueDetachedLock, temperatureSensor_queueDetached,
                          temperatureSensor_spareDetached, Devices_toArray, onDetachedCallback, detachedWakeUp);
  RetiredSensors_reclaim();
}

static void TemperatureSensor_handleError(uv_async_t * /*sync*/) {
  TemperatureSensor_drain(temperatureSensor_queueErrorLock, temperatureSensor_queueError, temperatureSensor_spareError,
                          SensorErrors_toArray, onErrorCallback, errorWakeUp);
}

static void WakeUp_start(v8::Isolate *isolate, WakeUp &wakeUp, uv_async_t *sync, uv_async_cb handler,
                         const char *name) {
  v8::Local<v8::Object> resource = v8::Object::New(isolate);
  wakeUp.resource.Reset(isolate, resource);
  wakeUp.context = node::EmitAsyncInit(isolate, resource, name);
  uv_async_init(uv_default_loop(), sync, handler);
}

void TemperatureSensor_startSync(v8::Isolate *isolate) {
  v8::HandleScope scope(isolate);
  WakeUp_start(isolate, errorWakeUp, &temperatureSensor_syncError, TemperatureSensor_handleError, "calorix:error");
  WakeUp_start(isolate, attachedWakeUp, &temperatureSensor_syncAttached, TemperatureSensor_handleAttached,
               "calorix:attached");
  WakeUp_start(isolate, detachedWakeUp, &temperatureSensor_syncDetached, TemperatureSensor_handleDetached,
               "calorix:detached");
  RetiredSensors_startTimer();
}

// Records still queued at exit are not delivered; they are released.
void TemperatureSensor_releaseQueued() {
  Queue_takeAll(temperatureSensor_queueAttachedLock, temperatureSensor_queueAttached, temperatureSensor_spareAttached);
  Queue_takeAll(temperatureSensor_queueDetachedLock, temperatureSensor_queueDetached, temperatureSensor_spareDetached);
  Queue_takeAll(temperatureSensor_queueErrorLock, temperatureSensor_queueError, temperatureSensor_spareError);
}

}  // namespace Calorix
