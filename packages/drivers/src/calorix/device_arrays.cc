// The arrays of device objects that the attach and detach drains and
// listDevices hand to script: a few from one literal, many stored a chunk
// at a time into one array, or made a batch at a time and joined when
// script has put indexed properties where an array's stores would meet them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "engine.h"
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
    more[1 + 2 * i] = Text_toString(isolate, OwnedText_get(records[i].deviceName));
    more[2 + 2 * i] = Text_toString(isolate, OwnedText_get(records[i].libraryVersion));
  }
  v8::Local<v8::Value> result;
  if (!Factory_call(isolate, set, Factory_Devices_toArray, scratch, more, 1 + 2 * count).ToLocal(&result)) {
    return {};
  }
  return result.As<v8::Array>();
}

// Whether a store at an index of a new array defines a plain own element:
// nothing on the array's prototype chain has an indexed property (its keys,
// numbers kept as numbers, hold no number), and no proxy is on it. Looking
// runs no script.
static bool Arrays_arePlain(v8::Isolate *isolate) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  auto noSymbols = static_cast<v8::PropertyFilter>(v8::ALL_PROPERTIES | v8::SKIP_SYMBOLS);
  for (v8::Local<v8::Value> link = Object_getPrototype(v8::Array::New(isolate)); link->IsObject();
       link = Object_getPrototype(link.As<v8::Object>())) {
    v8::Local<v8::Array> keys;
    if (link->IsProxy() || !link.As<v8::Object>()
                                ->GetOwnPropertyNames(context, noSymbols, v8::KeyConversionMode::kKeepNumbers)
                                .ToLocal(&keys)) {
      return false;
    }
    for (uint32_t i = 0; i < keys->Length(); i++) {
      v8::Local<v8::Value> key;
      if (!keys->Get(context, i).ToLocal(&key) || key->IsNumber()) {
        return false;
      }
    }
  }
  return true;
}

// The distinct texts of many devices, each string made once, and every
// device's two indices into them. Devices in a row mostly share their
// texts: each is compared with the one before it first.
struct DeviceTexts {
  std::vector<v8::Local<v8::Value>> distinct;
  std::vector<uint32_t> indices;  // per device: name, then library version
};

// Searching the latest few keeps the cost bounded when texts keep changing.
static constexpr size_t kTextsSearched = 32;

static uint32_t DeviceTexts_add(v8::Isolate *isolate, DeviceTexts &texts, const char *text) {
  v8::Local<v8::String> value = Text_toString(isolate, text);
  size_t count = texts.distinct.size();
  for (size_t i = count > kTextsSearched ? count - kTextsSearched : 0; i < count; i++) {
    if (texts.distinct[i] == value) {
      return static_cast<uint32_t>(i);
    }
  }
  texts.distinct.push_back(value);
  return static_cast<uint32_t>(count);
}

static DeviceTexts DeviceTexts_of(v8::Isolate *isolate, const DeviceRecords &records) {
  DeviceTexts texts;
  texts.indices.reserve(2 * records.size());
  const char *last[2] = {nullptr, nullptr};
  uint32_t lastIndex[2] = {0, 0};
  for (size_t i = 0; i < records.size(); i++) {
    const char *text[2] = {OwnedText_get(records[i].deviceName), OwnedText_get(records[i].libraryVersion)};
    for (int t = 0; t < 2; t++) {
      if (i == 0 || std::strcmp(text[t], last[t]) != 0) {
        last[t] = text[t];
        lastIndex[t] = DeviceTexts_add(isolate, texts, text[t]);
      }
      texts.indices.push_back(lastIndex[t]);
    }
  }
  return texts;
}

// Many devices: one call into script per chunk, each storing its devices
// into one array made here with room for all of them, so that it never
// grows while they are stored; numbers in the scratch, texts by index into
// one array of the distinct texts.
static v8::MaybeLocal<v8::Array> Devices_chunks(v8::Isolate *isolate, const DeviceRecords &records) {
  FactorySet *set = FactorySet_get(isolate);
  if (set == nullptr) {
    return {};
  }
  DeviceTexts texts = DeviceTexts_of(isolate, records);
  v8::Local<v8::Value> table = v8::Array::New(isolate, texts.distinct.data(), texts.distinct.size());
  int room = records.size() <= kMostDevicesMadeAtOnce ? static_cast<int>(records.size()) : 0;
  v8::Local<v8::Array> list = v8::Array::New(isolate, room);
  for (size_t first = 0; first < records.size(); first += kDevicesPerChunk) {
    auto size = static_cast<uint32_t>(std::min<size_t>(kDevicesPerChunk, records.size() - first));
    Scratch scratch(isolate, set, ChunkDeviceSlot_count * size);
    for (uint32_t i = 0; i < size; i++) {
      double *data = scratch.data + ChunkDeviceSlot_count * i;
      Device_write(data, records[first + i]);
      data[ChunkDeviceSlot_deviceName] = texts.indices[2 * (first + i)];
      data[ChunkDeviceSlot_libraryVersion] = texts.indices[2 * (first + i) + 1];
    }
    v8::Local<v8::Value> more[] = {v8::Integer::NewFromUnsigned(isolate, size), table, list,
                                   v8::Number::New(isolate, static_cast<double>(first))};
    if (Factory_call(isolate, set, Factory_Devices_append, scratch, more, std::size(more)).IsEmpty()) {
      return {};
    }
  }
  return list;
}

// A few devices come from one literal; many are stored a chunk at a time,
// unless script has put indexed properties where an array's stores would
// meet them: then they are made a batch at a time and joined.
v8::Local<v8::Array> Devices_toArray(v8::Isolate *isolate, const DeviceRecords &records) {
  v8::Local<v8::Array> array;
  bool isMade =
      records.size() > kDevicesPerBatch && Arrays_arePlain(isolate)
          ? Devices_chunks(isolate, records).ToLocal(&array)
          : Batches_join(isolate, records.data(), records.size(), kDevicesPerBatch, Devices_batch).ToLocal(&array);
  if (!isMade) {
    return v8::Array::New(isolate);
  }
  return array;
}

}  // namespace Calorix
