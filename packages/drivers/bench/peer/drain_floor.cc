// The drain floor: the least calorix's attach drain can do for a backlog.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peer.h"

namespace Peer {

// What calorix's attach drain must do at least for a backlog: records held
// by value in one locked sequence, taken whole; their numbers written to an
// Int32Array, their texts found by their entries; one call into a script
// function that stores the same device objects into an array made here
// whose elements are its own already (bench/groups/events.js gives it the
// literal and loop of calorix's factory); the records released; one call of
// the callback with the array.
// No sensor table, no reclamation, no string cache: the two texts' strings
// are made once.
//
// A record is what calorix's records are, by value: the four numbers and,
// for each text, a pointer to a copy that the module owns (the library's
// own text may be gone by the time the drain runs), interned once per
// distinct text in a table of the process, with room beside it for a copy
// of the record's own; so the drain reads as many bytes per record as
// calorix's does, and finds a text by its entry's slot as calorix's does.
struct FloorInterned {
  static constexpr size_t kLongest = 119;
  uint32_t slot = 0;
  uint32_t length = 0;
  char text[kLongest + 1] = {};
};
static constexpr size_t kFloorInterned = 64;

struct FloorText {
  const FloorInterned *interned = nullptr;
  std::unique_ptr<char[]> own;
};

struct FloorRecord {
  int32_t serialNumber = 0;
  int32_t deviceVersion = 0;
  int deviceClass = 0;
  int deviceId = 0;
  FloorText deviceName;
  FloorText libraryVersion;
};

// Filled from the front without a lock, as calorix's table is.
static std::atomic<const FloorInterned *> floorInterned[kFloorInterned];

static const FloorInterned *FloorInterned_find(const char *text, size_t length) {
  if (length > FloorInterned::kLongest) {
    return nullptr;
  }
  for (size_t i = 0; i < kFloorInterned; i++) {
    const FloorInterned *entry = floorInterned[i].load(std::memory_order_acquire);
    if (entry == nullptr) {
      auto *made = new FloorInterned();
      made->slot = static_cast<uint32_t>(i);
      made->length = static_cast<uint32_t>(length);
      std::memcpy(made->text, text, length);
      if (floorInterned[i].compare_exchange_strong(entry, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return made;
      }
      delete made;
    }
    if (entry->length == length && std::memcmp(entry->text, text, length) == 0) {
      return entry;
    }
  }
  return nullptr;
}

static void FloorText_set(FloorText &text, const char *from) {
  size_t length = std::strlen(from);
  text.interned = FloorInterned_find(from, length);
  if (text.interned == nullptr) {
    text.own.reset(new char[length + 1]);
    std::memcpy(text.own.get(), from, length + 1);
  }
}

static const char *FloorText_get(const FloorText &text) {
  return text.interned != nullptr ? text.interned->text : text.own.get();
}

// The index of a record's text in the table of the two texts: an interned
// text's by its entry's slot, found by content once per drain (as calorix's
// drain makes each entry's string once); a record's own copy by content.
static constexpr int32_t kFloorUnseen = -1;

static int32_t FloorText_index(const FloorText &text, int32_t *seen, const char *first) {
  if (text.interned != nullptr) {
    int32_t &index = seen[text.interned->slot];
    if (index == kFloorUnseen) {
      index = std::strcmp(text.interned->text, first) == 0 ? 0 : 1;
    }
    return index;
  }
  return std::strcmp(FloorText_get(text), first) == 0 ? 0 : 1;
}

static std::mutex &floorQueueLock = *new std::mutex();
static std::vector<FloorRecord> &floorQueue = *new std::vector<FloorRecord>();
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
    FloorRecord record;
    record.serialNumber = thread * records + i + 1;
    record.deviceId = 50;
    record.deviceClass = 32;
    record.deviceVersion = 205;
    FloorText_set(record.deviceName, kFloorDeviceName);
    FloorText_set(record.libraryVersion, kFloorLibraryVersion);
    {
      std::lock_guard<std::mutex> guard(floorQueueLock);
      floorQueue.push_back(std::move(record));
    }
    uv_async_send(&floorWakeUp);
  }
}

// The array the factory stores the devices into: every element its own
// already (undefined), so that no store meets the prototype chain, as
// calorix's array is: an array of holes would hand a store to a setter on
// Array.prototype (the device is then lost), which calorix's drain must
// not. The least way known: a copy of one such array kept for the next
// drain, made again only when a drain's count differs.
static v8::Global<v8::Array> &floorUndefined = *new v8::Global<v8::Array>();
static size_t floorUndefinedLength = 0;

static v8::Local<v8::Array> FloorDevices_make(v8::Isolate *isolate, size_t count) {
  if (floorUndefinedLength != count) {
    std::vector<v8::Local<v8::Value>> elements(count, v8::Undefined(isolate));
    floorUndefined.Reset(isolate, v8::Array::New(isolate, elements.data(), count));
    floorUndefinedLength = count;
  }
  return floorUndefined.Get(isolate)->Clone().As<v8::Array>();
}

static void Floor_drain(uv_async_t * /*handle*/) {
  std::vector<FloorRecord> records;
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
  int32_t seen[kFloorInterned];
  std::fill(std::begin(seen), std::end(seen), kFloorUnseen);
  for (size_t i = 0; i < records.size(); i++) {
    const FloorRecord &record = records[i];
    int32_t *slots = data + kFloorSlots * i;
    slots[0] = record.serialNumber;
    slots[1] = record.deviceId;
    slots[2] = record.deviceClass;
    slots[3] = record.deviceVersion;
    slots[4] = FloorText_index(record.deviceName, seen, kFloorDeviceName);
    slots[5] = FloorText_index(record.libraryVersion, seen, kFloorDeviceName);
  }
  v8::Local<v8::Array> devices = FloorDevices_make(isolate, records.size());
  v8::Local<v8::Value> arguments[] = {numbers,
                                      v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(records.size())),
                                      floorTexts.Get(isolate), devices};
  v8::Local<v8::Value> delivered = devices;
  if (floorMake.Get(isolate)->Call(context, v8::Undefined(isolate), 4, arguments).IsEmpty()) {
    return;
  }
  // Released before the callback, as calorix releases its records.
  std::vector<FloorRecord>().swap(records);
  floorDelivered += length / kFloorSlots;
  node::MakeCallback(isolate, v8::Object::New(isolate), floorDone.Get(isolate), 1, &delivered, {0, 0});
  if (floorDelivered >= floorExpected) {
    uv_unref(reinterpret_cast<uv_handle_t *>(&floorWakeUp));
  }
}

// drainFloor(threads, recordsPerThread, make, done): done(devices) runs for
// each drain with the devices it made; the wake-up stays referenced until
// every record has been drained.
void Peer_drainFloor(const v8::FunctionCallbackInfo<v8::Value> &info) {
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

}  // namespace Peer
