// The engine operations whose names differ between the V8 versions that the
// supported Node.js majors ship, each behind one name of ours so that the
// code using them is written once.
#ifndef CALORIX_ENGINE_H
#define CALORIX_ENGINE_H

#include <v8.h>

namespace Calorix {

// V8 13 added GetPrototypeV2 and SetPrototypeV2 and deprecated the old
// pair, which V8 14 removed. They differ only on hidden prototypes, which
// global objects alone have.
inline v8::Local<v8::Value> Object_getPrototype(v8::Local<v8::Object> object) {
#if V8_MAJOR_VERSION >= 13
  return object->GetPrototypeV2();
#else
  return object->GetPrototype();
#endif
}

inline v8::Maybe<bool> Object_setPrototype(v8::Local<v8::Object> object, v8::Local<v8::Context> context,
                                           v8::Local<v8::Value> prototype) {
#if V8_MAJOR_VERSION >= 13
  return object->SetPrototypeV2(context, prototype);
#else
  return object->SetPrototype(context, prototype);
#endif
}

// V8 12 added a script origin made without the isolate and deprecated the
// old constructor, which V8 13 removed.
inline v8::ScriptOrigin ScriptOrigin_named(v8::Isolate *isolate, v8::Local<v8::Value> name) {
#if V8_MAJOR_VERSION >= 12
  static_cast<void>(isolate);
  return v8::ScriptOrigin(name);
#else
  return v8::ScriptOrigin(isolate, name);
#endif
}

}  // namespace Calorix

#endif
