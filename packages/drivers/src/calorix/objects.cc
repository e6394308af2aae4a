// The result objects of the queries and events, made by small script
// functions (factories) compiled once per context on the main thread.
//
// Why script: an object literal in optimized script costs a few nanoseconds,
// while every property that the C++ API adds to a new object costs well over
// a hundred (a generic lookup and a map transition per key). One call into
// script that makes the whole object, or every object of a batch, is the
// cheapest way for a native function to hand back ordinary fast-property
// objects with the keys in their order. Object::Clone of a prepared object
// is no way out: a clone shares its double fields' boxes with the original.
//
// Numbers reach the factories through a scratch Float64Array whose memory
// the module writes directly, so that no number object is made for an
// argument; texts are passed as arguments.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "calorix.h"

namespace Calorix {

// Inputs up to this count are listed by the literal of the details object;
// a board with more has its inputs added one by one.
static constexpr uint32_t kInputsInLiteral = 8;
// Devices made by one call into script, as for readings.
static constexpr uint32_t kDevicesPerBatch = 8;
static constexpr uint32_t kScratchLength = 4096;

// Every result is an object or array literal, so that its keys and elements
// are own data properties whatever setters script has put on the prototypes.
// No script of the program runs while a factory runs, except what reading
// the elements of an array call's argument runs (getters, valueOf), as it
// would when the module read them itself. Strict mode: a factory's arguments
// (the scratch array among them) are out of reach of `caller` chains.
// Factories read only their arguments and readInput, never a global.
//
// `readings` and `devices` are completed by Factory_source with one array
// literal per count up to their batch size; `devices` takes each device's
// two texts as arguments after the count.
//
// `readingsOf` reads an array call's elements in script, where an indexed
// read costs a few nanoseconds instead of the C++ API's forty. Each element
// is converted as script arithmetic converts it, and readInput (native)
// reads that input from the library at once, before the next element is
// read, keeping every reading and writing the first ones back to the
// scratch; up to a batch of readings come back made, more are made by the
// caller from what readInput kept.
static const char kFactorySource[] = R"JS(
(function (readInput) {
  'use strict';
  const thermocoupleTypes = ['UNKNOWN', 'K', 'J', 'E', 'T'];
  function reading(s, b) {
    return s[b + 2] === 0 ? { input: s[b] | 0, temperature: s[b + 1] } : { input: s[b] | 0, err: s[b + 2] | 0 };
  }
  function readings(s, b, n) {
    switch (n) {
      READINGS_CASES
      default: return [];
    }
  }
  function readingsOf(s, b, inputs) {
    let n = 0;
    for (; n < inputs.length; n++) {
      s[b] = +inputs[n];
      readInput();
    }
    return n <= READINGS_MOST ? readings(s, b + 1, n) : undefined;
  }
  function ambient(s, b) {
    return s[b + 1] === 0 ? { temperature: s[b] } : { err: s[b + 1] | 0 };
  }
  function device(s, b, deviceName, libraryVersion) {
    return {
      serialNumber: s[b] | 0,
      deviceName,
      deviceId: s[b + 1] >>> 0,
      deviceClass: s[b + 2] >>> 0,
      deviceVersion: s[b + 3] | 0,
      libraryVersion,
    };
  }
  function devices(s, b, n, DEVICES_TEXTS) {
    switch (n) {
      DEVICES_CASES
      default: return [];
    }
  }
  function input(s, b, k) {
    return { input: k, temperatureMax: s[b], temperatureMin: s[b + 1], thermocoupleType: thermocoupleTypes[s[b + 2]] };
  }
  function inputs(s, b, n) {
    switch (n) {
      case 1: return { 0: input(s, b, 0) };
      case 2: return { 0: input(s, b, 0), 1: input(s, b + 3, 1) };
      case 3: return { 0: input(s, b, 0), 1: input(s, b + 3, 1), 2: input(s, b + 6, 2) };
      case 4: return { 0: input(s, b, 0), 1: input(s, b + 3, 1), 2: input(s, b + 6, 2), 3: input(s, b + 9, 3) };
      case 5: return { 0: input(s, b, 0), 1: input(s, b + 3, 1), 2: input(s, b + 6, 2), 3: input(s, b + 9, 3),
                       4: input(s, b + 12, 4) };
      case 6: return { 0: input(s, b, 0), 1: input(s, b + 3, 1), 2: input(s, b + 6, 2), 3: input(s, b + 9, 3),
                       4: input(s, b + 12, 4), 5: input(s, b + 15, 5) };
      case 7: return { 0: input(s, b, 0), 1: input(s, b + 3, 1), 2: input(s, b + 6, 2), 3: input(s, b + 9, 3),
                       4: input(s, b + 12, 4), 5: input(s, b + 15, 5), 6: input(s, b + 18, 6) };
      case 8: return { 0: input(s, b, 0), 1: input(s, b + 3, 1), 2: input(s, b + 6, 2), 3: input(s, b + 9, 3),
                       4: input(s, b + 12, 4), 5: input(s, b + 15, 5), 6: input(s, b + 18, 6), 7: input(s, b + 21, 7) };
      default: return {};
    }
  }
  // `list`: the inputs of a board with more than the literals list, or undefined.
  function details(s, b, deviceName, libraryVersion, list) {
    return {
      serialNumber: s[b] | 0,
      deviceName,
      deviceId: s[b + 1] >>> 0,
      deviceClass: s[b + 2] >>> 0,
      deviceVersion: s[b + 3] | 0,
      libraryVersion,
      numberOfInputs: s[b + 4] | 0,
      ambientMax: s[b + 5],
      ambientMin: s[b + 6],
      inputs: list === undefined ? inputs(s, b + 8, s[b + 7]) : list,
    };
  }
  function error(s, b, description) {
    return { serialNumber: s[b] | 0, code: s[b + 1] | 0, description };
  }
  return [reading, readings, readingsOf, ambient, devices, input, details, error];
})
)JS";

static void Source_replace(std::string &source, const std::string &mark, const std::string &text) {
  source.replace(source.find(mark), mark.size(), text);
}

// "case 2: return [reading(s, b + 0), reading(s, b + 3)];" and so on;
// `element` gives the call that makes element i.
template <typename Element>
static std::string Factory_cases(uint32_t most, Element element) {
  std::string cases;
  for (uint32_t n = 1; n <= most; n++) {
    cases += "case " + std::to_string(n) + ": return [";
    for (uint32_t i = 0; i < n; i++) {
      cases += (i == 0 ? "" : ", ") + element(i);
    }
    cases += "];\n      ";
  }
  return cases;
}

static std::string Factory_source() {
  std::string texts;
  for (uint32_t i = 0; i < kDevicesPerBatch; i++) {
    texts += (i == 0 ? "name" : ", name") + std::to_string(i) + ", library" + std::to_string(i);
  }
  std::string source = kFactorySource;
  Source_replace(source, "READINGS_CASES", Factory_cases(kReadingsPerBatch, [](uint32_t i) {
                   return "reading(s, b + " + std::to_string(3 * i) + ")";
                 }));
  Source_replace(source, "READINGS_MOST", std::to_string(kReadingsPerBatch));
  Source_replace(source, "DEVICES_TEXTS", texts);
  Source_replace(source, "DEVICES_CASES", Factory_cases(kDevicesPerBatch, [](uint32_t i) {
                   std::string k = std::to_string(i);
                   return "device(s, b + " + std::to_string(4 * i) + ", name" + k + ", library" + k + ")";
                 }));
  return source;
}

// In the order of the array the source returns.
enum Factory {
  Factory_reading,
  Factory_readings,
  Factory_readingsOf,
  Factory_ambient,
  Factory_devices,
  Factory_input,
  Factory_details,
  Factory_error
};
static constexpr int kFactoryCount = 8;
static constexpr size_t kMostFactoryArguments = 1 + 2 * kDevicesPerBatch;

struct FactorySet {
  v8::Global<v8::Context> context;
  v8::Global<v8::Function> functions[kFactoryCount];
  v8::Global<v8::Float64Array> scratch;
  // Held as well as the array: even if the array's buffer were ever
  // detached, the memory the module writes stays allocated.
  std::shared_ptr<v8::BackingStore> store;
  double *data = nullptr;
  uint32_t top = 0;  // the scratch below is taken by calls still running
};

// One set per context that calls in: objects belong to the context of the
// function that makes them, as they did when made by the C++ API. Usually
// the main context alone. Never destroyed: persistent references reset by a
// static destructor after the engine has gone would crash the process.
static std::vector<FactorySet *> &factorySets = *new std::vector<FactorySet *>();

// ---- The elements of an array call ----------------------------------------

// The readings of one array call, as readInput gets them: a handful on the
// stack, more on the heap.
static constexpr size_t kReadingsOnStack = 16;
struct ReadingList {
  Reading onStack[kReadingsOnStack];
  std::vector<Reading> onHeap;
  size_t count = 0;
};

static void ReadingList_add(ReadingList &list, const Reading &reading) {
  if (list.count < kReadingsOnStack) {
    list.onStack[list.count++] = reading;
    return;
  }
  if (list.onHeap.empty()) {
    list.onHeap.assign(list.onStack, list.onStack + kReadingsOnStack);
  }
  list.onHeap.push_back(reading);
  list.count++;
}

static const Reading *ReadingList_data(const ReadingList &list) {
  return list.count <= kReadingsOnStack ? list.onStack : list.onHeap.data();
}

// The array call whose elements readingsOf is reading: data[0] holds the
// element just converted, data[1 + 3k] the k-th reading of the first batch.
// Main thread only; a getter or valueOf of an element may make an array
// call of its own, which stands in for this one until it returns.
struct ArrayRead {
  ReadingSource source;
  double *data;
  ReadingList list;
};
static ArrayRead *currentArrayRead = nullptr;

// An element's number as Value::IntegerValue makes an integer of it (NaN
// gives 0; truncated; saturated to 64 bits), then its low 32 bits as a
// signed input index.
static int32_t Input_fromNumber(double value) {
  int64_t integer = 0;
  if (std::isnan(value)) {
    integer = 0;
  } else if (value >= 9223372036854775807.0) {
    integer = INT64_MAX;
  } else if (value <= -9223372036854775808.0) {
    integer = INT64_MIN;
  } else {
    integer = static_cast<int64_t>(value);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(integer));
}

static void Factory_readInput(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {
  ArrayRead *read = currentArrayRead;
  if (read == nullptr) {
    return;
  }
  Reading reading = read->source.read(read->source.sensor, Input_fromNumber(read->data[0]));
  if (read->list.count < kReadingsPerBatch) {
    double *slot = read->data + 1 + 3 * read->list.count;
    slot[0] = reading.input;
    slot[1] = reading.temperature;
    slot[2] = reading.code;
  }
  ReadingList_add(read->list, reading);
}

// Returns null with the exception pending when the source cannot run
// (stack exhausted, execution terminating).
static FactorySet *FactorySet_make(v8::Isolate *isolate, v8::Local<v8::Context> context) {
  std::string text = Factory_source();
  v8::Local<v8::String> source =
      v8::String::NewFromUtf8(isolate, text.c_str(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
          .ToLocalChecked();
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> outer;
  v8::Local<v8::Value> list;
  v8::Local<v8::Function> readInput;
  if (!v8::Script::Compile(context, source).ToLocal(&script) || !script->Run(context).ToLocal(&outer) ||
      !v8::Function::New(context, Factory_readInput).ToLocal(&readInput)) {
    return nullptr;
  }
  v8::Local<v8::Value> argument = readInput;
  if (!outer.As<v8::Function>()->Call(context, v8::Undefined(isolate), 1, &argument).ToLocal(&list)) {
    return nullptr;
  }
  auto *set = new FactorySet();
  set->context.Reset(isolate, context);
  for (int i = 0; i < kFactoryCount; i++) {
    v8::Local<v8::Value> function = list.As<v8::Array>()->Get(context, i).ToLocalChecked();
    set->functions[i].Reset(isolate, function.As<v8::Function>());
  }
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, kScratchLength * sizeof(double));
  set->store = buffer->GetBackingStore();
  set->data = static_cast<double *>(set->store->Data());
  set->scratch.Reset(isolate, v8::Float64Array::New(buffer, 0, kScratchLength));
  factorySets.push_back(set);
  return set;
}

static FactorySet *FactorySet_get(v8::Isolate *isolate, v8::Local<v8::Context> context) {
  for (FactorySet *set : factorySets) {
    if (set->context == context) {
      return set;
    }
  }
  return FactorySet_make(isolate, context);
}

// The scratch numbers of one factory call. No script of the program runs
// while a factory runs, but a debugger paused inside one may query again:
// each call takes the space above any call still running, and a fresh array
// when the scratch is full.
struct Scratch {
  Scratch(v8::Isolate *isolate, FactorySet *owner, uint32_t length) : set(owner), base(owner->top), offset(base) {
    if (length <= kScratchLength - base) {
      array = set->scratch.Get(isolate);
      data = set->data + base;
      set->top = base + length;
    } else {
      v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, length * sizeof(double));
      array = v8::Float64Array::New(buffer, 0, length);
      store = buffer->GetBackingStore();
      data = static_cast<double *>(store->Data());
      offset = 0;
      isOwn = true;
    }
  }
  ~Scratch() {
    if (!isOwn) {
      set->top = base;
    }
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  FactorySet *set;
  uint32_t base;
  uint32_t offset;  // where the call's numbers start in `array`
  bool isOwn = false;
  v8::Local<v8::Float64Array> array;
  std::shared_ptr<v8::BackingStore> store;  // a fresh array's only
  double *data = nullptr;
};

// Calls a factory with (scratch, offset, ...more), at most kMost more. The
// argument array is sized for the caller: every handle in it starts null,
// and clearing one sized for the largest batch costs a single reading a
// tenth of its time.
template <size_t kMost>
static v8::MaybeLocal<v8::Value> Factory_callWith(v8::Isolate *isolate, FactorySet *set, Factory factory,
                                                  const Scratch &scratch, const v8::Local<v8::Value> *more,
                                                  size_t moreCount) {
  v8::Local<v8::Value> arguments[2 + kMost];
  arguments[0] = scratch.array;
  arguments[1] = v8::Integer::NewFromUnsigned(isolate, scratch.offset);
  std::copy(more, more + moreCount, arguments + 2);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  return set->functions[factory].Get(isolate)->Call(context, v8::Undefined(isolate), static_cast<int>(2 + moreCount),
                                                    arguments);
}

static v8::MaybeLocal<v8::Value> Factory_call(v8::Isolate *isolate, FactorySet *set, Factory factory,
                                              const Scratch &scratch, const v8::Local<v8::Value> *more,
                                              size_t moreCount) {
  return Factory_callWith<kMostFactoryArguments>(isolate, set, factory, scratch, more, moreCount);
}

// The factories other than `devices` take at most three more arguments.
static constexpr size_t kMostListedArguments = 3;

static v8::MaybeLocal<v8::Value> Factory_call(v8::Isolate *isolate, FactorySet *set, Factory factory,
                                              const Scratch &scratch,
                                              std::initializer_list<v8::Local<v8::Value>> more) {
  if (more.size() > kMostListedArguments) {
    return Factory_call(isolate, set, factory, scratch, more.begin(), more.size());
  }
  return Factory_callWith<kMostListedArguments>(isolate, set, factory, scratch, more.begin(), more.size());
}

static v8::MaybeLocal<v8::Object> Object_from(v8::MaybeLocal<v8::Value> value) {
  v8::Local<v8::Value> result;
  if (!value.ToLocal(&result)) {
    return {};
  }
  return result.As<v8::Object>();
}

// ---- Texts of the library ---------------------------------------------

// Few distinct texts exist (device names and the library version) and a
// device's texts keep their address, so the strings made last are kept and
// found by address, then confirmed by content: an address may be reused for
// another text once a board is gone.
struct CachedText {
  const char *address = nullptr;
  std::string text;
  v8::Global<v8::String> value;
};
static constexpr size_t kCachedTexts = 16;
static CachedText *const cachedTexts = new CachedText[kCachedTexts];
static size_t nextCachedText = 0;

// A null text shows as "", as does one the engine cannot take.
static v8::Local<v8::String> Text_toString(v8::Isolate *isolate, const char *text) {
  if (text == nullptr) {
    return v8::String::Empty(isolate);
  }
  for (size_t i = 0; i < kCachedTexts; i++) {
    CachedText &entry = cachedTexts[i];
    if (entry.address == text && std::strcmp(entry.text.c_str(), text) == 0) {
      return entry.value.Get(isolate);
    }
  }
  for (size_t i = 0; i < kCachedTexts; i++) {
    CachedText &entry = cachedTexts[i];
    if (!entry.value.IsEmpty() && std::strcmp(entry.text.c_str(), text) == 0) {
      entry.address = text;
      return entry.value.Get(isolate);
    }
  }
  v8::Local<v8::String> value;
  if (!v8::String::NewFromUtf8(isolate, text).ToLocal(&value)) {
    return v8::String::Empty(isolate);
  }
  CachedText &entry = cachedTexts[nextCachedText];
  nextCachedText = (nextCachedText + 1) % kCachedTexts;
  entry.address = text;
  entry.text = text;
  entry.value.Reset(isolate, value);
  return value;
}

// Index into the factories' table of type names; anything but 1..4 is UNKNOWN.
static double Thermocouple_index(CPhidgetTemperatureSensor_ThermocoupleType type) {
  return (type >= 1 && type <= 4) ? type : 0;
}

static void Identity_write(double *data, const DeviceDetails *identity) {
  data[0] = identity->serialNumber;
  data[1] = static_cast<uint32_t>(identity->deviceId);
  data[2] = static_cast<uint32_t>(identity->deviceClass);
  data[3] = identity->deviceVersion;
}

// ---- The objects --------------------------------------------------------

v8::MaybeLocal<v8::Object> Temperature_toObject(v8::Isolate *isolate, const Reading &reading) {
  FactorySet *set = FactorySet_get(isolate, isolate->GetCurrentContext());
  if (set == nullptr) {
    return {};
  }
  Scratch scratch(isolate, set, 3);
  scratch.data[0] = reading.input;
  scratch.data[1] = reading.temperature;
  scratch.data[2] = reading.code;
  return Object_from(Factory_call(isolate, set, Factory_reading, scratch, {}));
}

static v8::MaybeLocal<v8::Array> Objects_readingBatch(v8::Isolate *isolate, FactorySet *set, const Reading *items,
                                                      uint32_t count) {
  Scratch scratch(isolate, set, 3 * count);
  for (uint32_t i = 0; i < count; i++) {
    scratch.data[3 * i] = items[i].input;
    scratch.data[3 * i + 1] = items[i].temperature;
    scratch.data[3 * i + 2] = items[i].code;
  }
  v8::Local<v8::Value> result;
  if (!Factory_call(isolate, set, Factory_readings, scratch, {v8::Integer::NewFromUnsigned(isolate, count)})
           .ToLocal(&result)) {
    return {};
  }
  return result.As<v8::Array>();
}

// Makes `count` elements, `perBatch` of them per call into script, as one
// array: a single batch is the array its factory made; past one, the
// batches' elements are read back and defined on one new array.
template <typename Item, typename MakeBatch>
static v8::MaybeLocal<v8::Array> Batches_join(v8::Isolate *isolate, const Item *items, size_t count, uint32_t perBatch,
                                              MakeBatch makeBatch) {
  FactorySet *set = FactorySet_get(isolate, isolate->GetCurrentContext());
  if (set == nullptr) {
    return {};
  }
  if (count <= perBatch) {
    return makeBatch(isolate, set, items, static_cast<uint32_t>(count));
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::vector<v8::Local<v8::Value>> elements;
  elements.reserve(count);
  for (size_t first = 0; first < count; first += perBatch) {
    auto size = static_cast<uint32_t>(std::min<size_t>(perBatch, count - first));
    v8::Local<v8::Array> batch;
    if (!makeBatch(isolate, set, items + first, size).ToLocal(&batch)) {
      return {};
    }
    for (uint32_t i = 0; i < size; i++) {
      v8::Local<v8::Value> element;
      if (!batch->Get(context, i).ToLocal(&element)) {
        return {};
      }
      elements.push_back(element);
    }
  }
  return v8::Array::New(isolate, elements.data(), elements.size());
}

// One call into script reads every element and makes up to a batch of
// readings; a longer array's readings are made from what readInput kept.
v8::MaybeLocal<v8::Array> Objects_readingsOf(v8::Isolate *isolate, v8::Local<v8::Array> inputs, ReadingSource source) {
  FactorySet *set = FactorySet_get(isolate, isolate->GetCurrentContext());
  if (set == nullptr) {
    return {};
  }
  Scratch scratch(isolate, set, 1 + 3 * kReadingsPerBatch);
  ArrayRead read{source, scratch.data, {}};
  ArrayRead *outer = currentArrayRead;
  currentArrayRead = &read;
  v8::MaybeLocal<v8::Value> made = Factory_call(isolate, set, Factory_readingsOf, scratch, {inputs});
  currentArrayRead = outer;
  v8::Local<v8::Value> result;
  if (!made.ToLocal(&result)) {
    return {};
  }
  if (result->IsArray()) {
    return result.As<v8::Array>();
  }
  return Batches_join(isolate, ReadingList_data(read.list), read.list.count, kReadingsPerBatch, Objects_readingBatch);
}

v8::MaybeLocal<v8::Object> Objects_ambient(v8::Isolate *isolate, double temperature, int32_t code) {
  FactorySet *set = FactorySet_get(isolate, isolate->GetCurrentContext());
  if (set == nullptr) {
    return {};
  }
  Scratch scratch(isolate, set, 2);
  scratch.data[0] = temperature;
  scratch.data[1] = code;
  return Object_from(Factory_call(isolate, set, Factory_ambient, scratch, {}));
}

static v8::MaybeLocal<v8::Array> Objects_deviceBatch(v8::Isolate *isolate, FactorySet *set,
                                                     const std::unique_ptr<DeviceDetails> *records, uint32_t count) {
  Scratch scratch(isolate, set, 4 * count);
  v8::Local<v8::Value> more[kMostFactoryArguments];
  more[0] = v8::Integer::NewFromUnsigned(isolate, count);
  for (uint32_t i = 0; i < count; i++) {
    Identity_write(scratch.data + 4 * i, records[i].get());
    more[1 + 2 * i] = Text_toString(isolate, records[i]->deviceName);
    more[2 + 2 * i] = Text_toString(isolate, records[i]->libraryVersion);
  }
  v8::Local<v8::Value> result;
  if (!Factory_call(isolate, set, Factory_devices, scratch, more, 1 + 2 * count).ToLocal(&result)) {
    return {};
  }
  return result.As<v8::Array>();
}

v8::MaybeLocal<v8::Array> Objects_devices(v8::Isolate *isolate, const DeviceRecords &records) {
  return Batches_join(isolate, records.data(), records.size(), kDevicesPerBatch, Objects_deviceBatch);
}

// Boards with more inputs than the literal lists get them one by one, each
// an own data property as before.
static v8::MaybeLocal<v8::Object> Objects_inputs(v8::Isolate *isolate, FactorySet *set, const InputDetails *inputs,
                                                 int32_t count) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> list = v8::Object::New(isolate);
  for (int32_t i = 0; i < count; i++) {
    Scratch scratch(isolate, set, 3);
    scratch.data[0] = inputs[i].temperatureMax;
    scratch.data[1] = inputs[i].temperatureMin;
    scratch.data[2] = Thermocouple_index(inputs[i].thermocoupleType);
    v8::Local<v8::Value> input;
    if (!Factory_call(isolate, set, Factory_input, scratch, {v8::Integer::New(isolate, i)}).ToLocal(&input) ||
        list->CreateDataProperty(context, static_cast<uint32_t>(i), input).IsNothing()) {
      return {};
    }
  }
  return list;
}

v8::MaybeLocal<v8::Object> Objects_details(v8::Isolate *isolate, const SensorDetails &details,
                                           const InputDetails *inputs) {
  FactorySet *set = FactorySet_get(isolate, isolate->GetCurrentContext());
  if (set == nullptr) {
    return {};
  }
  uint32_t count = details.numberOfInputs > 0 ? static_cast<uint32_t>(details.numberOfInputs) : 0;
  uint32_t listed = count <= kInputsInLiteral ? count : 0;
  v8::Local<v8::Value> list = v8::Undefined(isolate);
  if (count > kInputsInLiteral) {
    v8::Local<v8::Object> made;
    if (!Objects_inputs(isolate, set, inputs, details.numberOfInputs).ToLocal(&made)) {
      return {};
    }
    list = made;
  }
  Scratch scratch(isolate, set, 8 + 3 * listed);
  Identity_write(scratch.data, details.identity);
  scratch.data[4] = details.numberOfInputs;
  scratch.data[5] = details.ambientMax;
  scratch.data[6] = details.ambientMin;
  scratch.data[7] = listed;
  for (uint32_t i = 0; i < listed; i++) {
    scratch.data[8 + 3 * i] = inputs[i].temperatureMax;
    scratch.data[8 + 3 * i + 1] = inputs[i].temperatureMin;
    scratch.data[8 + 3 * i + 2] = Thermocouple_index(inputs[i].thermocoupleType);
  }
  return Object_from(Factory_call(isolate, set, Factory_details, scratch,
                                  {Text_toString(isolate, details.identity->deviceName),
                                   Text_toString(isolate, details.identity->libraryVersion), list}));
}

v8::MaybeLocal<v8::Object> Objects_error(v8::Isolate *isolate, const SensorError *error) {
  FactorySet *set = FactorySet_get(isolate, isolate->GetCurrentContext());
  if (set == nullptr) {
    return {};
  }
  v8::Local<v8::String> description;
  if (!v8::String::NewFromUtf8(isolate, error->description.c_str(), v8::NewStringType::kNormal,
                               static_cast<int>(error->description.size()))
           .ToLocal(&description)) {
    description = v8::String::Empty(isolate);
  }
  Scratch scratch(isolate, set, 2);
  scratch.data[0] = error->serialNumber;
  scratch.data[1] = error->code;
  return Object_from(Factory_call(isolate, set, Factory_error, scratch, {description}));
}

}  // namespace Calorix
