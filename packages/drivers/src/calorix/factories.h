// The factories: small script functions, compiled once on the main thread
// from factories.js (made into kFactorySource at build time), that make the
// result objects; the scratch numbers they read; the calls into them. The
// Factory enum (Factory_Reading_toObject, ...) follows result_slots.js's
// list. Main thread only.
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
#ifndef CALORIX_FACTORIES_H
#define CALORIX_FACTORIES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "result_slots.h"

namespace Calorix {

static constexpr size_t kMostFactoryArguments = 1 + 2 * kDevicesPerBatch;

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
extern FactorySet *factorySet;

// Returns null with the exception pending when the source cannot run
// (stack exhausted, execution terminating); the next call tries again.
FactorySet *FactorySet_make(v8::Isolate *isolate, v8::Local<v8::Context> context);

inline FactorySet *FactorySet_get(v8::Isolate *isolate) {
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
inline v8::MaybeLocal<v8::Value> Factory_callWith(v8::Isolate *isolate, FactorySet *set, Factory factory,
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

inline v8::MaybeLocal<v8::Value> Factory_call(v8::Isolate *isolate, FactorySet *set, Factory factory,
                                              const Scratch &scratch, const v8::Local<v8::Value> *more,
                                              size_t moreCount) {
  return Factory_callWith<kMostFactoryArguments>(isolate, set, factory, scratch, more, moreCount);
}

// The factories other than Devices_toArray take at most three more arguments.
static constexpr size_t kMostListedArguments = 3;

inline v8::MaybeLocal<v8::Value> Factory_call(v8::Isolate *isolate, FactorySet *set, Factory factory,
                                              const Scratch &scratch,
                                              std::initializer_list<v8::Local<v8::Value>> more) {
  if (more.size() > kMostListedArguments) {
    return Factory_call(isolate, set, factory, scratch, more.begin(), more.size());
  }
  return Factory_callWith<kMostListedArguments>(isolate, set, factory, scratch, more.begin(), more.size());
}

inline v8::MaybeLocal<v8::Object> Object_from(v8::MaybeLocal<v8::Value> value) {
  v8::Local<v8::Value> result;
  if (!value.ToLocal(&result)) {
    return {};
  }
  return result.As<v8::Object>();
}

// Makes `count` elements, `perBatch` of them per call into script, as one
// array: a single batch is the array its factory made; past one, the
// batches' elements are read back and defined on one new array.
template <typename Item, typename MakeBatch>
v8::MaybeLocal<v8::Array> Batches_join(v8::Isolate *isolate, const Item *items, size_t count, uint32_t perBatch,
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

// The array call's readInput (objects.cc), handed to the factory source.
void Readings_readInput(const v8::FunctionCallbackInfo<v8::Value> &info);

// A library text as a string (texts.cc): a null text shows as "", as does
// one the engine cannot take.
v8::Local<v8::String> Text_toString(v8::Isolate *isolate, const char *text);
// A record's text as a string: an interned one by its entry.
v8::Local<v8::String> OwnedText_toString(v8::Isolate *isolate, const OwnedText &text);

}  // namespace Calorix

#endif  // CALORIX_FACTORIES_H
