// The one factory set, compiled from the factories' script: factories.js,
// made into kFactorySource at build time (scripts/factory-source.js).
#include "factories.h"

#include "calorix/factory_source.h"
#include "engine.h"

namespace Calorix {

FactorySet *factorySet = nullptr;

FactorySet *FactorySet_make(v8::Isolate *isolate, v8::Local<v8::Context> context) {
  // The module's own source, a few kilobytes: far below the engine's
  // largest string, so making it cannot fail.
  v8::Local<v8::String> source = v8::String::NewFromUtf8(isolate, kFactorySource, v8::NewStringType::kNormal,
                                                         static_cast<int>(sizeof(kFactorySource) - 1))
                                     .ToLocalChecked();
  v8::Local<v8::String> name =
      v8::String::NewFromUtf8Literal(isolate, kFactorySourceName, v8::NewStringType::kInternalized);
  v8::ScriptOrigin origin = ScriptOrigin_named(isolate, name);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> outer;
  v8::Local<v8::Value> list;
  v8::Local<v8::Function> readInput;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script) || !script->Run(context).ToLocal(&outer) ||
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
