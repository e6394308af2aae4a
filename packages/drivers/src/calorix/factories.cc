// The factories' source, its marks replaced from the slot layouts and batch
// sizes, and the one factory set compiled from it.
#include <map>
#include <string>

#include "factories.h"

namespace Calorix {

// Every result is an object or array literal, so that its keys and elements
// are own data properties whatever setters script has put on the prototypes;
// only Devices_make stores elements by index, and it is called only while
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
  // Stores n devices into `devices` by index, their numbers in `s` (an
  // Int32Array), their texts by index into `texts`. Only called while
  // every link of an array's prototype chain passes an indexed store
  // through and has no indexed property, so that each store defines a
  // plain own element.
  function Devices_make(s, n, texts, devices) {
    for (let i = 0, b = 0; i < n; i++, b += @ManyDevice.width) {
      const deviceName = texts[s[b + @ManyDevice.deviceName]];
      const libraryVersion = texts[s[b + @ManyDevice.libraryVersion]];
      devices[i] = { @Device.keys };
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
      {"ManyDevice.width", std::to_string(ManyDeviceSlot_count)},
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

FactorySet *factorySet = nullptr;

FactorySet *FactorySet_make(v8::Isolate *isolate, v8::Local<v8::Context> context) {
  std::string text = Factory_source();
  // The module's own source, a few kilobytes: far below the engine's
  // largest string, so making it cannot fail.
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
    // The source returns an array literal of its functions: each index read
    // is an own element, found without the prototype chain, a getter or a
    // proxy, so it cannot fail.
    v8::Local<v8::Value> function = list.As<v8::Array>()->Get(context, i).ToLocalChecked();
    set->functions[i].Reset(isolate, function.As<v8::Function>());
  }
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, kScratchLength * sizeof(double));
  set->store = buffer->GetBackingStore();
  set->data = static_cast<double *>(set->store->Data());
  set->scratch.Reset(isolate, v8::Float64Array::New(buffer, 0, kScratchLength));
  return set;
}

}  // namespace Calorix
