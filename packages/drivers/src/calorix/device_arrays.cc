// The arrays of device objects that the attach and detach drains and
// listDevices hand to script: a few from one literal, many from one call
// into script that stores them into an array whose elements are its own
// already, the most a batch at a time, joined.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "factories.h"
#include "objects.h"

namespace Calorix {

static v8::MaybeLocal<v8::Array> Devices_batch(v8::Isolate *isolate, FactorySet *set, const DeviceDetails *records,
                                               uint32_t count) {
  Scratch scratch(isolate, set, DeviceSlot_count * count);
  v8::Local<v8::Value> more[kMostFactoryArguments];
  more[0] = v8::Integer::NewFromUnsigned(isolate, count);
  for (uint32_t i = 0; i < count; i++) {
    Device_write(scratch.data + DeviceSlot_count * i, records[i]);
    more[1 + 2 * i] = OwnedText_toString(isolate, records[i].deviceName);
    more[2 + 2 * i] = OwnedText_toString(isolate, records[i].libraryVersion);
  }
  v8::Local<v8::Value> result;
  if (!Factory_call(isolate, set, Factory_Devices_toArray, scratch, more, 1 + 2 * count).ToLocal(&result)) {
    return {};
  }
  return result.As<v8::Array>();
}

// An array of `count` own elements, each undefined, made by the C++ API (no
// store of script's meets the prototype chain). A store at any of its
// indices then replaces an own data element: it finds the element on the
// array itself, so no setter, proxy or typed array on the array's prototype
// chain can see or swallow it, whatever script has put there.
//
// Up to kMostDevicesInKeptNumbers elements it is mostly a copy of one such
// array kept for the next call (a shallow copy of its elements is a block
// copy, where making the elements one by one costs a drain of 6 400 records
// as much as looking through its prototype chain's keys did), cut to
// `count`. A count that comes twice in a row (backlogs of one size) gets a
// kept array of its own, made to that count: a copy cut from a longer
// array copies every element of the longer one and then sets its length,
// which cost such a drain a twentieth of its time. Main thread only; never
// destroyed, as the factory set.
struct KeptUndefined {
  v8::Global<v8::Array> array;
  size_t length = 0;
  v8::Global<v8::Array> exact;
  size_t exactLength = 0;
  size_t lastCount = 0;
};
static KeptUndefined *const keptUndefined = new KeptUndefined();

static v8::Local<v8::Array> Array_ofUndefinedMade(v8::Isolate *isolate, size_t count) {
  std::vector<v8::Local<v8::Value>> elements(count, v8::Undefined(isolate));
  return v8::Array::New(isolate, elements.data(), count);
}

static v8::MaybeLocal<v8::Array> Array_ofUndefined(v8::Isolate *isolate, size_t count) {
  KeptUndefined &kept = *keptUndefined;
  // A few elements after a long backlog are made one by one rather than
  // cut from a long copy.
  if (count > kMostDevicesInKeptNumbers || 4 * count < kept.length) {
    return Array_ofUndefinedMade(isolate, count);
  }
  bool isRepeated = count == kept.lastCount;
  kept.lastCount = count;
  if (!kept.exact.IsEmpty() && count == kept.exactLength) {
    return kept.exact.Get(isolate)->Clone().As<v8::Array>();
  }
  if (isRepeated && count < kept.length) {
    kept.exact.Reset(isolate, Array_ofUndefinedMade(isolate, count));
    kept.exactLength = count;
    return kept.exact.Get(isolate)->Clone().As<v8::Array>();
  }
  if (kept.length < count) {
    kept.length = std::max(count, std::min(2 * kept.length, kMostDevicesInKeptNumbers));
    kept.array.Reset(isolate, Array_ofUndefinedMade(isolate, kept.length));
  }
  v8::Local<v8::Array> array = kept.array.Get(isolate)->Clone().As<v8::Array>();
  // An array's length is its own property: setting it runs no script.
  if (count < kept.length && array
                                 ->Set(isolate->GetCurrentContext(), v8::String::NewFromUtf8Literal(isolate, "length"),
                                       v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(count)))
                                 .IsNothing()) {
    return {};
  }
  return array;
}

// The distinct texts of many devices, each string made once; every device's
// two indices into them go to its numbers.
struct DeviceTexts {
  std::vector<v8::Local<v8::Value>> distinct;
};

// Searching the latest few keeps the cost bounded when texts keep changing.
static constexpr size_t kTextsSearched = 32;

static uint32_t DeviceTexts_add(DeviceTexts &texts, v8::Local<v8::String> value) {
  size_t count = texts.distinct.size();
  for (size_t i = count > kTextsSearched ? count - kTextsSearched : 0; i < count; i++) {
    if (texts.distinct[i] == value) {
      return static_cast<uint32_t>(i);
    }
  }
  texts.distinct.push_back(value);
  return static_cast<uint32_t>(count);
}

// The texts met in one drain: an interned one by its entry's slot (most of
// a backlog: one load per text), a record's own copy by content, so that a
// record whose board's texts were met before finds their index without
// making or searching a string. A slot of `own` points into a record of
// this drain, which outlives the drain's use of it.
struct SeenText {
  const char *text;
  uint32_t index;
};
static constexpr size_t kSeenTexts = 256;
static constexpr uint32_t kUnseen = UINT32_MAX;

struct SeenTexts {
  SeenTexts() { std::fill(std::begin(interned), std::end(interned), kUnseen); }
  uint32_t interned[kInternedTexts];
  SeenText own[kSeenTexts] = {};
};

static size_t Text_hash(const char *text) {
  size_t hash = 2166136261u;
  for (const char *c = text; *c != '\0'; c++) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  }
  return hash;
}

// The first meet of a text in this drain.
static uint32_t DeviceTexts_firstIndex(v8::Isolate *isolate, DeviceTexts &texts, SeenTexts &seen,
                                       const OwnedText &text) {
  if (text.interned != nullptr) {
    uint32_t index = DeviceTexts_add(texts, OwnedText_toString(isolate, text));
    seen.interned[text.interned->slot] = index;
    return index;
  }
  const char *content = OwnedText_get(text);
  SeenText &slot = seen.own[Text_hash(content) & (kSeenTexts - 1)];
  if (slot.text == nullptr || std::strcmp(slot.text, content) != 0) {
    slot = SeenText{content, DeviceTexts_add(texts, Text_toString(isolate, content))};
  }
  return slot.index;
}

static inline uint32_t DeviceTexts_index(v8::Isolate *isolate, DeviceTexts &texts, SeenTexts &seen,
                                         const OwnedText &text) {
  if (text.interned != nullptr) {
    uint32_t index = seen.interned[text.interned->slot];
    if (index != kUnseen) {
      return index;
    }
  }
  return DeviceTexts_firstIndex(isolate, texts, seen, text);
}

// Writes every device's numbers and its texts' indices, in one pass over
// the records (a backlog's records are read from memory once), and returns
// the distinct texts.
static DeviceTexts DeviceTexts_write(v8::Isolate *isolate, const DeviceRecords &records, int32_t *data) {
  DeviceTexts texts;
  SeenTexts seen;
  for (size_t i = 0; i < records.size(); i++) {
    const DeviceDetails &record = records[i];
    uint32_t deviceName = DeviceTexts_index(isolate, texts, seen, record.deviceName);
    uint32_t libraryVersion = DeviceTexts_index(isolate, texts, seen, record.libraryVersion);
    ManyDevice_write(data + ManyDeviceSlot_count * i, record, deviceName, libraryVersion);
  }
  return texts;
}

// The Int32Array that the numbers of many devices go to, kept for the next
// call up to kMostDevicesInKeptNumbers devices. A call that finds it taken
// (a debugger paused in the factory may list the devices again) or too
// small for it makes one of its own. Made on the main thread, never
// destroyed, as the factory set.
struct KeptNumbers {
  v8::Global<v8::Int32Array> array;
  std::shared_ptr<v8::BackingStore> store;
  size_t length = 0;
  bool isTaken = false;
};
static KeptNumbers *const keptNumbers = new KeptNumbers();

struct DeviceNumbers {
  DeviceNumbers(v8::Isolate *isolate, size_t length) {
    KeptNumbers &kept = *keptNumbers;
    bool isKept = length <= kMostDevicesInKeptNumbers * ManyDeviceSlot_count && !kept.isTaken;
    if (isKept && kept.length < length) {
      size_t grown =
          std::max<size_t>(length, std::min(2 * kept.length, kMostDevicesInKeptNumbers * ManyDeviceSlot_count));
      v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, grown * sizeof(int32_t));
      kept.store = buffer->GetBackingStore();
      kept.array.Reset(isolate, v8::Int32Array::New(buffer, 0, grown));
      kept.length = grown;
    }
    if (isKept) {
      array = kept.array.Get(isolate);
      store = kept.store;
      kept.isTaken = true;
      isOwnKept = true;
    } else {
      v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, length * sizeof(int32_t));
      store = buffer->GetBackingStore();
      array = v8::Int32Array::New(buffer, 0, length);
    }
    data = static_cast<int32_t *>(store->Data());
  }
  ~DeviceNumbers() {
    if (isOwnKept) {
      keptNumbers->isTaken = false;
    }
  }
  DeviceNumbers(const DeviceNumbers &) = delete;
  DeviceNumbers &operator=(const DeviceNumbers &) = delete;

  v8::Local<v8::Int32Array> array;
  // Held while the call runs: even if script detached the array's buffer,
  // the memory written here stays allocated.
  std::shared_ptr<v8::BackingStore> store;
  int32_t *data = nullptr;
  bool isOwnKept = false;
};

// Many devices: one call into script makes them all and stores them into
// one array, their numbers in an Int32Array written here, their texts by
// index into one array of the distinct texts.
static v8::MaybeLocal<v8::Array> Devices_many(v8::Isolate *isolate, const DeviceRecords &records) {
  FactorySet *set = FactorySet_get(isolate);
  if (set == nullptr) {
    return {};
  }
  DeviceNumbers numbers(isolate, ManyDeviceSlot_count * records.size());
  DeviceTexts texts = DeviceTexts_write(isolate, records, numbers.data);
  v8::Local<v8::Value> table = v8::Array::New(isolate, texts.distinct.data(), texts.distinct.size());
  // Made here with every device's element: grown from empty in script, a
  // long backlog's array is copied again and again as it grows.
  v8::Local<v8::Array> list;
  if (!Array_ofUndefined(isolate, records.size()).ToLocal(&list)) {
    return {};
  }
  v8::Local<v8::Value> arguments[] = {
      numbers.array, v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(records.size())), table, list};
  if (set->functions[Factory_Devices_make]
          .Get(isolate)
          ->Call(isolate->GetCurrentContext(), v8::Undefined(isolate), static_cast<int>(std::size(arguments)),
                 arguments)
          .IsEmpty()) {
    return {};
  }
  return list;
}

// A few devices come from one literal; many from one call into script,
// up to kMostDevicesMadeAtOnce; more a batch at a time, joined.
v8::Local<v8::Array> Devices_toArray(v8::Isolate *isolate, const DeviceRecords &records) {
  v8::Local<v8::Array> array;
  bool isMany = records.size() > kDevicesPerBatch && records.size() <= kMostDevicesMadeAtOnce;
  bool isMade =
      isMany ? Devices_many(isolate, records).ToLocal(&array)
             : Batches_join(isolate, records.data(), records.size(), kDevicesPerBatch, Devices_batch).ToLocal(&array);
  if (!isMade) {
    return v8::Array::New(isolate);
  }
  return array;
}

}  // namespace Calorix
