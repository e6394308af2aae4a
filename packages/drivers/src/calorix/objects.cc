// The result objects of the queries and events, made by small script
// functions (factories) compiled once on the main thread.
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
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "objects.h"

namespace Calorix {

// ---- Slot layouts -------------------------------------------------------
//
// Where each result's numbers sit in the scratch array, from the result's
// base. Declared once here: the writers below index by the enums, and the
// factory source names the same slots as @Result.slot, which Factory_source
// replaces by their numbers.
//
// The details begin with the device's slots, so that one device literal
// serves both; its listed inputs follow from firstInput on, one input
// layout each.
#define CALORIX_READING_SLOTS(X, R) X(R, input) X(R, temperature) X(R, code)
#define CALORIX_AMBIENT_SLOTS(X, R) X(R, temperature) X(R, code)
#define CALORIX_DEVICE_SLOTS(X, R) X(R, serialNumber) X(R, deviceId) X(R, deviceClass) X(R, deviceVersion)
#define CALORIX_INPUT_SLOTS(X, R) X(R, temperatureMax) X(R, temperatureMin) X(R, thermocoupleType)
#define CALORIX_DETAILS_SLOTS(X, R) \
  CALORIX_DEVICE_SLOTS(X, R) X(R, numberOfInputs) X(R, ambientMax) X(R, ambientMin) X(R, inputsListed) X(R, firstInput)
#define CALORIX_SENSOR_ERROR_SLOTS(X, R) X(R, serialNumber) X(R, code)
// An array call's element just converted, then the first batch's readings.
#define CALORIX_ARRAY_READ_SLOTS(X, R) X(R, element) X(R, firstReading)
// A device of a chunk: its numbers, then its texts' indices into the
// chunk's table of texts.
#define CALORIX_CHUNK_DEVICE_SLOTS(X, R) CALORIX_DEVICE_SLOTS(X, R) X(R, deviceName) X(R, libraryVersion)

#define CALORIX_LAYOUTS(X)                   \
  X(Reading, CALORIX_READING_SLOTS)          \
  X(Ambient, CALORIX_AMBIENT_SLOTS)          \
  X(Device, CALORIX_DEVICE_SLOTS)            \
  X(Input, CALORIX_INPUT_SLOTS)              \
  X(Details, CALORIX_DETAILS_SLOTS)          \
  X(SensorError, CALORIX_SENSOR_ERROR_SLOTS) \
  X(ArrayRead, CALORIX_ARRAY_READ_SLOTS)     \
  X(ChunkDevice, CALORIX_CHUNK_DEVICE_SLOTS)

// ReadingSlot_input, ..., ReadingSlot_count; and so on for each result.
#define CALORIX_SLOT_ENUMERATOR(Result, name) Result##Slot_##name,
#define CALORIX_SLOT_ENUM(Result, SLOTS) \
  enum Result##Slot : uint32_t{SLOTS(CALORIX_SLOT_ENUMERATOR, Result) Result##Slot_count};
CALORIX_LAYOUTS(CALORIX_SLOT_ENUM)
#undef CALORIX_SLOT_ENUM
#undef CALORIX_SLOT_ENUMERATOR

// Details' firstInput is where its inputs start, and an array read's
// firstReading where its readings do; neither is a slot of its own.
static constexpr uint32_t kDetailsFixedSlots = DetailsSlot_firstInput;
static constexpr uint32_t kArrayReadFixedSlots = ArrayReadSlot_firstReading;

// ---- Writers: one result's numbers at its base ---------------------------

// Index into the factories' table of type names; anything but 1..4 is UNKNOWN.
static double Thermocouple_index(CPhidgetTemperatureSensor_ThermocoupleType type) {
  return (type >= 1 && type <= 4) ? type : 0;
}

static void Reading_write(double *data, const Reading &reading) {
  data[ReadingSlot_input] = reading.input;
  data[ReadingSlot_temperature] = reading.temperature;
  data[ReadingSlot_code] = reading.code;
}

static void Device_write(double *data, const DeviceDetails &identity) {
  data[DeviceSlot_serialNumber] = identity.serialNumber;
  data[DeviceSlot_deviceId] = static_cast<uint32_t>(identity.deviceId);
  data[DeviceSlot_deviceClass] = static_cast<uint32_t>(identity.deviceClass);
  data[DeviceSlot_deviceVersion] = identity.deviceVersion;
}

static void Input_write(double *data, const InputDetails &input) {
  data[InputSlot_temperatureMax] = input.temperatureMax;
  data[InputSlot_temperatureMin] = input.temperatureMin;
  data[InputSlot_thermocoupleType] = Thermocouple_index(input.thermocoupleType);
}

static_assert(uint32_t{DetailsSlot_serialNumber} == uint32_t{DeviceSlot_serialNumber} &&
                  uint32_t{DetailsSlot_numberOfInputs} == uint32_t{DeviceSlot_count},
              "the details begin with the device's slots");
static_assert(uint32_t{ChunkDeviceSlot_serialNumber} == uint32_t{DeviceSlot_serialNumber} &&
                  uint32_t{ChunkDeviceSlot_deviceName} == uint32_t{DeviceSlot_count},
              "a chunk's device begins with the device's slots");

// ---- Factory source -----------------------------------------------------

// Inputs up to this count are listed by the literal of the details object;
// a board with more has its inputs added one by one.
static constexpr uint32_t kInputsInLiteral = 8;
// Results made by one call into script when an array of them is asked for.
static constexpr uint32_t kReadingsPerBatch = 8;
static constexpr uint32_t kDevicesPerBatch = 8;
// Devices appended by one call into script when many are made (a drained
// backlog, a long list): a whole chunk's numbers fit in the scratch.
static constexpr uint32_t kDevicesPerChunk = 512;
static constexpr uint32_t kScratchLength = 4096;
static_assert(kDevicesPerChunk * ChunkDeviceSlot_count <= kScratchLength, "a chunk fits in the scratch");
// A drained backlog's array is made with room for all its devices, up to
// this many; a longer one grows as its devices are stored.
static constexpr size_t kMostDevicesMadeAtOnce = size_t{1} << 24;

// The factories, in the order of the array the source returns.
#define CALORIX_FACTORIES(X) \
  X(Reading_toObject)        \
  X(Readings_toArray)        \
  X(Readings_ofInputs)       \
  X(Ambient_toObject)        \
  X(Devices_toArray)         \
  X(Devices_append)          \
  X(Input_toObject)          \
  X(Details_toObject)        \
  X(SensorError_toObject)

enum Factory {
#define CALORIX_FACTORY_ENUMERATOR(name) Factory_##name,
  CALORIX_FACTORIES(CALORIX_FACTORY_ENUMERATOR)
#undef CALORIX_FACTORY_ENUMERATOR
      kFactoryCount
};
static constexpr size_t kMostFactoryArguments = 1 + 2 * kDevicesPerBatch;

// Every result is an object or array literal, so that its keys and elements
// are own data properties whatever setters script has put on the prototypes;
// only Devices_append stores elements by index, and it is called only while
// no prototype an array meets has an indexed property (Arrays_arePlain).
// No script of the program runs while a factory runs, except what reading
// the elements of an array call's argument runs (getters, valueOf), as it
// would when the module read them itself. Strict mode: a factory's arguments
// (the scratch array among them) are out of reach of `caller` chains.
// Factories read only their arguments and readInput, never a global.
//
// Readings_ofInputs reads an array call's elements in script, where an
// indexed read costs a few nanoseconds instead of the C++ API's forty. Each
// element is converted as script arithmetic converts it, and readInput
// (native, Readings_readInput) reads that input from the library at once,
// before the next element is read, keeping every reading and writing the
// first ones back to the scratch; up to a batch of readings come back made,
// more are made by the caller from what readInput kept.
//
// Factory_source replaces each @mark: the slots of the layouts above, the
// device's keys (@Device.keys, in the order a device object shows them),
// the cases of the batch factories, made for every count up to their batch
// size, and the factory list.
static const char kFactorySource[] = R"JS(
(function (readInput) {
  'use strict';
  const thermocoupleTypes = ['UNKNOWN', 'K', 'J', 'E', 'T'];
  function Reading_toObject(s, b) {
    return s[b + @Reading.code] === 0
      ? { input: s[b + @Reading.input] | 0, temperature: s[b + @Reading.temperature] }
      : { input: s[b + @Reading.input] | 0, err: s[b + @Reading.code] | 0 };
  }
  function Readings_toArray(s, b, n) {
    switch (n) {
      @Readings.cases
      default: return [];
    }
  }
  function Readings_ofInputs(s, b, inputs) {
    let n = 0;
    for (; n < inputs.length; n++) {
      s[b + @ArrayRead.element] = +inputs[n];
      readInput();
    }
    return n <= @Readings.perBatch ? Readings_toArray(s, b + @ArrayRead.firstReading, n) : undefined;
  }
  function Ambient_toObject(s, b) {
    return s[b + @Ambient.code] === 0 ? { temperature: s[b + @Ambient.temperature] } : { err: s[b + @Ambient.code] | 0 };
  }
  function Device_toObject(s, b, deviceName, libraryVersion) {
    return { @Device.keys };
  }
  function Devices_toArray(s, b, n, @Devices.texts) {
    switch (n) {
      @Devices.cases
      default: return [];
    }
  }
  // Stores n devices into `devices` by index from `at` on. Only called while
  // nothing on an array's prototype chain has an indexed property, so that
  // each store defines a plain own element.
  function Devices_append(s, b, n, texts, devices, at) {
    for (let i = 0, k = at; i < n; i++, k++, b += @ChunkDevice.width) {
      const deviceName = texts[s[b + @ChunkDevice.deviceName]];
      const libraryVersion = texts[s[b + @ChunkDevice.libraryVersion]];
      devices[k] = { @Device.keys };
    }
  }
  function Input_toObject(s, b, k) {
    return {
      input: k,
      temperatureMax: s[b + @Input.temperatureMax],
      temperatureMin: s[b + @Input.temperatureMin],
      thermocoupleType: thermocoupleTypes[s[b + @Input.thermocoupleType]],
    };
  }
  function Inputs_toObject(s, b, n) {
    switch (n) {
      @Inputs.cases
      default: return {};
    }
  }
  // `list`: the inputs of a board with more than the literals list, or undefined.
  function Details_toObject(s, b, deviceName, libraryVersion, list) {
    return {
      @Device.keys,
      numberOfInputs: s[b + @Details.numberOfInputs] | 0,
      ambientMax: s[b + @Details.ambientMax],
      ambientMin: s[b + @Details.ambientMin],
      inputs: list === undefined ? Inputs_toObject(s, b + @Details.firstInput, s[b + @Details.inputsListed]) : list,
    };
  }
  function SensorError_toObject(s, b, description) {
    return { serialNumber: s[b + @SensorError.serialNumber] | 0, code: s[b + @SensorError.code] | 0, description };
  }
  return [@Factories];
})
)JS";

// The keys of a device object, in their order; the texts are arguments of
// the factory that lists them.
static const char kDeviceKeys[] =
    "serialNumber: s[b + @Device.serialNumber] | 0, deviceName, deviceId: s[b + @Device.deviceId] >>> 0, "
    "deviceClass: s[b + @Device.deviceClass] >>> 0, deviceVersion: s[b + @Device.deviceVersion] | 0, libraryVersion";

// Replaces every @mark of `marks` found in source; marks it does not know
// stay (and would not compile).
static std::string Source_substitute(const std::string &source, const std::map<std::string, std::string> &marks) {
  std::string out;
  size_t at = 0;
  for (size_t mark; (mark = source.find('@', at)) != std::string::npos;) {
    size_t end = source.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.", mark + 1);
    end = end == std::string::npos ? source.size() : end;
    auto found = marks.find(source.substr(mark + 1, end - mark - 1));
    out.append(source, at, mark - at);
    out += found != marks.end() ? found->second : source.substr(mark, end - mark);
    at = end;
  }
  return out.append(source, at, std::string::npos);
}

// "case 2: return [e0, e1];" and so on for every count up to `most`, in
// brackets `open` and `close`; `element` gives the text of element i.
template <typename Element>
static std::string Factory_cases(uint32_t most, const char *open, const char *close, Element element) {
  std::string cases;
  for (uint32_t n = 1; n <= most; n++) {
    cases += "case " + std::to_string(n) + ": return " + open;
    for (uint32_t i = 0; i < n; i++) {
      cases += (i == 0 ? "" : ", ") + element(i);
    }
    cases += std::string(close) + ";\n      ";
  }
  return cases;
}

// The base of element i of a batch whose elements are `width` slots each.
static std::string Slot_base(uint32_t i, uint32_t width) {
  return "b + " + std::to_string(i * width);
}

static std::map<std::string, std::string> Factory_fragments() {
  std::string texts, factories;
  for (uint32_t i = 0; i < kDevicesPerBatch; i++) {
    texts += (i == 0 ? "name" : ", name") + std::to_string(i) + ", library" + std::to_string(i);
  }
#define CALORIX_FACTORY_NAME(name) factories += (factories.empty() ? "" : ", ") + std::string(#name);
  CALORIX_FACTORIES(CALORIX_FACTORY_NAME)
#undef CALORIX_FACTORY_NAME
  return {
      {"Device.keys", kDeviceKeys},
      {"Devices.texts", texts},
      {"Factories", factories},
      {"Readings.perBatch", std::to_string(kReadingsPerBatch)},
      {"ChunkDevice.width", std::to_string(ChunkDeviceSlot_count)},
      {"Readings.cases",
       Factory_cases(kReadingsPerBatch, "[", "]",
                     [](uint32_t i) { return "Reading_toObject(s, " + Slot_base(i, ReadingSlot_count) + ")"; })},
      {"Devices.cases", Factory_cases(kDevicesPerBatch, "[", "]",
                                      [](uint32_t i) {
                                        std::string k = std::to_string(i);
                                        return "Device_toObject(s, " + Slot_base(i, DeviceSlot_count) + ", name" + k +
                                               ", library" + k + ")";
                                      })},
      {"Inputs.cases", Factory_cases(kInputsInLiteral, "{ ", " }",
                                     [](uint32_t i) {
                                       std::string k = std::to_string(i);
                                       return k + ": Input_toObject(s, " + Slot_base(i, InputSlot_count) + ", " + k +
                                              ")";
                                     })},
  };
}

static std::map<std::string, std::string> Factory_slots() {
  std::map<std::string, std::string> slots;
#define CALORIX_SLOT_MARK(Result, name) slots[#Result "." #name] = std::to_string(Result##Slot_##name);
#define CALORIX_LAYOUT_MARKS(Result, SLOTS) SLOTS(CALORIX_SLOT_MARK, Result)
  CALORIX_LAYOUTS(CALORIX_LAYOUT_MARKS)
#undef CALORIX_LAYOUT_MARKS
#undef CALORIX_SLOT_MARK
  return slots;
}

// The fragments first: they hold slot marks of their own.
static std::string Factory_source() {
  return Source_substitute(Source_substitute(kFactorySource, Factory_fragments()), Factory_slots());
}

struct FactorySet {
  v8::Global<v8::Function> functions[kFactoryCount];
  v8::Global<v8::Float64Array> scratch;
  // Held as well as the array: even if the array's buffer were ever
  // detached, the memory the module writes stays allocated.
  std::shared_ptr<v8::BackingStore> store;
  double *data = nullptr;
  uint32_t top = 0;  // the scratch below is taken by calls still running
};

// Made in the context of the first call, the main context: the module's
// functions are made there once, so every query and every drain of the
// host's loop runs in it. Never destroyed: persistent references reset by a
// static destructor after the engine has gone would crash the process.
static FactorySet *factorySet = nullptr;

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

// The array call whose elements Readings_ofInputs is reading, its numbers
// laid out as ArrayReadSlot says. Main thread only; a getter or valueOf of
// an element may make an array call of its own, which stands in for this
// one until it returns.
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

static void Readings_readInput(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {
  ArrayRead *read = currentArrayRead;
  if (read == nullptr) {
    return;
  }
  Reading reading = read->source.read(read->source.sensor, Input_fromNumber(read->data[ArrayReadSlot_element]));
  if (read->list.count < kReadingsPerBatch) {
    Reading_write(read->data + ArrayReadSlot_firstReading + ReadingSlot_count * read->list.count, reading);
  }
  ReadingList_add(read->list, reading);
}

// Returns null with the exception pending when the source cannot run
// (stack exhausted, execution terminating); the next call tries again.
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
      !v8::Function::New(context, Readings_readInput).ToLocal(&readInput)) {
    return nullptr;
  }
  v8::Local<v8::Value> argument = readInput;
  if (!outer.As<v8::Function>()->Call(context, v8::Undefined(isolate), 1, &argument).ToLocal(&list)) {
    return nullptr;
  }
  auto *set = new FactorySet();
  for (int i = 0; i < kFactoryCount; i++) {
    v8::Local<v8::Value> function = list.As<v8::Array>()->Get(context, i).ToLocalChecked();
    set->functions[i].Reset(isolate, function.As<v8::Function>());
  }
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, kScratchLength * sizeof(double));
  set->store = buffer->GetBackingStore();
  set->data = static_cast<double *>(set->store->Data());
  set->scratch.Reset(isolate, v8::Float64Array::New(buffer, 0, kScratchLength));
  return set;
}

static FactorySet *FactorySet_get(v8::Isolate *isolate) {
  if (factorySet == nullptr) {
    factorySet = FactorySet_make(isolate, isolate->GetCurrentContext());
  }
  return factorySet;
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

// The factories other than Devices_toArray take at most three more arguments.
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

// ---- The objects --------------------------------------------------------

v8::MaybeLocal<v8::Object> Reading_toObject(v8::Isolate *isolate, const Reading &reading) {
  FactorySet *set = FactorySet_get(isolate);
  if (set == nullptr) {
    return {};
  }
  Scratch scratch(isolate, set, ReadingSlot_count);
  Reading_write(scratch.data, reading);
  return Object_from(Factory_call(isolate, set, Factory_Reading_toObject, scratch, {}));
}

static v8::MaybeLocal<v8::Array> Readings_batch(v8::Isolate *isolate, FactorySet *set, const Reading *items,
                                                uint32_t count) {
  Scratch scratch(isolate, set, ReadingSlot_count * count);
  for (uint32_t i = 0; i < count; i++) {
    Reading_write(scratch.data + ReadingSlot_count * i, items[i]);
  }
  v8::Local<v8::Value> result;
  if (!Factory_call(isolate, set, Factory_Readings_toArray, scratch, {v8::Integer::NewFromUnsigned(isolate, count)})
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
  FactorySet *set = FactorySet_get(isolate);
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
v8::MaybeLocal<v8::Array> Readings_ofInputs(v8::Isolate *isolate, v8::Local<v8::Array> inputs, ReadingSource source) {
  FactorySet *set = FactorySet_get(isolate);
  if (set == nullptr) {
    return {};
  }
  Scratch scratch(isolate, set, kArrayReadFixedSlots + ReadingSlot_count * kReadingsPerBatch);
  ArrayRead read{source, scratch.data, {}};
  ArrayRead *outer = currentArrayRead;
  currentArrayRead = &read;
  v8::MaybeLocal<v8::Value> made = Factory_call(isolate, set, Factory_Readings_ofInputs, scratch, {inputs});
  currentArrayRead = outer;
  v8::Local<v8::Value> result;
  if (!made.ToLocal(&result)) {
    return {};
  }
  if (result->IsArray()) {
    return result.As<v8::Array>();
  }
  return Batches_join(isolate, ReadingList_data(read.list), read.list.count, kReadingsPerBatch, Readings_batch);
}

v8::MaybeLocal<v8::Object> Ambient_toObject(v8::Isolate *isolate, double temperature, int32_t code) {
  FactorySet *set = FactorySet_get(isolate);
  if (set == nullptr) {
    return {};
  }
  Scratch scratch(isolate, set, AmbientSlot_count);
  scratch.data[AmbientSlot_temperature] = temperature;
  scratch.data[AmbientSlot_code] = code;
  return Object_from(Factory_call(isolate, set, Factory_Ambient_toObject, scratch, {}));
}

static v8::MaybeLocal<v8::Array> Devices_batch(v8::Isolate *isolate, FactorySet *set, const DeviceDetails *records,
                                               uint32_t count) {
  Scratch scratch(isolate, set, DeviceSlot_count * count);
  v8::Local<v8::Value> more[kMostFactoryArguments];
  more[0] = v8::Integer::NewFromUnsigned(isolate, count);
  for (uint32_t i = 0; i < count; i++) {
    Device_write(scratch.data + DeviceSlot_count * i, records[i]);
    more[1 + 2 * i] = Text_toString(isolate, records[i].deviceName);
    more[2 + 2 * i] = Text_toString(isolate, records[i].libraryVersion);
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
  for (v8::Local<v8::Value> link = v8::Array::New(isolate)->GetPrototype(); link->IsObject();
       link = link.As<v8::Object>()->GetPrototype()) {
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
// device's two indices into them. A device's text at the address of the
// one before it is the same string: both are read now.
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
    const char *text[2] = {records[i].deviceName, records[i].libraryVersion};
    for (int t = 0; t < 2; t++) {
      if (i == 0 || text[t] != last[t]) {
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

// Boards with more inputs than the literal lists get them one by one, each
// an own data property as before.
static v8::MaybeLocal<v8::Object> Inputs_toObject(v8::Isolate *isolate, FactorySet *set, const InputDetails *inputs,
                                                  int32_t count) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> list = v8::Object::New(isolate);
  for (int32_t i = 0; i < count; i++) {
    Scratch scratch(isolate, set, InputSlot_count);
    Input_write(scratch.data, inputs[i]);
    v8::Local<v8::Value> input;
    if (!Factory_call(isolate, set, Factory_Input_toObject, scratch, {v8::Integer::New(isolate, i)}).ToLocal(&input) ||
        list->CreateDataProperty(context, static_cast<uint32_t>(i), input).IsNothing()) {
      return {};
    }
  }
  return list;
}

v8::MaybeLocal<v8::Object> Details_toObject(v8::Isolate *isolate, const SensorDetails &details,
                                            const InputDetails *inputs) {
  FactorySet *set = FactorySet_get(isolate);
  if (set == nullptr) {
    return {};
  }
  uint32_t count = details.numberOfInputs > 0 ? static_cast<uint32_t>(details.numberOfInputs) : 0;
  uint32_t listed = count <= kInputsInLiteral ? count : 0;
  v8::Local<v8::Value> list = v8::Undefined(isolate);
  if (count > kInputsInLiteral) {
    v8::Local<v8::Object> made;
    if (!Inputs_toObject(isolate, set, inputs, details.numberOfInputs).ToLocal(&made)) {
      return {};
    }
    list = made;
  }
  Scratch scratch(isolate, set, kDetailsFixedSlots + InputSlot_count * listed);
  Device_write(scratch.data, *details.identity);
  scratch.data[DetailsSlot_numberOfInputs] = details.numberOfInputs;
  scratch.data[DetailsSlot_ambientMax] = details.ambientMax;
  scratch.data[DetailsSlot_ambientMin] = details.ambientMin;
  scratch.data[DetailsSlot_inputsListed] = listed;
  for (uint32_t i = 0; i < listed; i++) {
    Input_write(scratch.data + DetailsSlot_firstInput + InputSlot_count * i, inputs[i]);
  }
  return Object_from(Factory_call(isolate, set, Factory_Details_toObject, scratch,
                                  {Text_toString(isolate, details.identity->deviceName),
                                   Text_toString(isolate, details.identity->libraryVersion), list}));
}

static v8::MaybeLocal<v8::Object> SensorError_toObject(v8::Isolate *isolate, FactorySet *set,
                                                       const SensorError &error) {
  v8::Local<v8::String> description;
  if (!v8::String::NewFromUtf8(isolate, error.description.c_str(), v8::NewStringType::kNormal,
                               static_cast<int>(error.description.size()))
           .ToLocal(&description)) {
    description = v8::String::Empty(isolate);
  }
  Scratch scratch(isolate, set, SensorErrorSlot_count);
  scratch.data[SensorErrorSlot_serialNumber] = error.serialNumber;
  scratch.data[SensorErrorSlot_code] = error.code;
  return Object_from(Factory_call(isolate, set, Factory_SensorError_toObject, scratch, {description}));
}

// Errors are rare: made one by one.
v8::Local<v8::Array> SensorErrors_toArray(v8::Isolate *isolate, const SensorErrors &errors) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> objects = v8::Array::New(isolate, static_cast<int>(errors.size()));
  FactorySet *set = FactorySet_get(isolate);
  for (size_t i = 0; set != nullptr && i < errors.size(); i++) {
    v8::Local<v8::Object> object;
    if (!SensorError_toObject(isolate, set, errors[i]).ToLocal(&object) ||
        objects->CreateDataProperty(context, static_cast<uint32_t>(i), object).IsNothing()) {
      break;
    }
  }
  return objects;
}

}  // namespace Calorix
