// The result objects of the queries and of the sensors' errors, each made
// by one call into its factory (factories.h); the device arrays of the
// drains and listDevices are made in device_arrays.cc.
#include <cmath>
#include <cstdint>
#include <vector>

#include "factories.h"
#include "objects.h"

namespace Calorix {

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

void Readings_readInput(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {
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

// One call into script reads every element and makes up to a batch of
// readings; a longer array's readings are made from what readInput kept.
v8::MaybeLocal<v8::Array> Readings_ofInputs(v8::Isolate *isolate, v8::Local<v8::Array> inputs, ReadingSource source) {
  FactorySet *set = FactorySet_get(isolate);
  if (set == nullptr) {
    return {};
  }
  Scratch scratch(isolate, set, kArrayReadFixedSlots + ReadingSlot_count * kReadingsPerBatch);
  // Default-initialized, not value-initialized (`read{..., {}}`), which
  // would clear the readings on the stack (some 300 bytes) on every call.
  ArrayRead read;
  read.source = source;
  read.data = scratch.data;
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
                                  {Text_toString(isolate, OwnedText_get(details.identity->deviceName)),
                                   Text_toString(isolate, OwnedText_get(details.identity->libraryVersion)), list}));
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
