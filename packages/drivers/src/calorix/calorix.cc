// Module entry: registration with the host, the exported initialiser and
// the API object it returns.
#include "calorix.h"

namespace Calorix {

// Never destroyed, as all of the module's state (calorix.h): a library
// thread may read isStopping while the process exits.
ModuleLifecycle &moduleLifecycle = *new ModuleLifecycle();

// Only for the module's own short constant texts: making one fails only for
// a text longer than the engine's largest string, so it cannot fail here.
static v8::Local<v8::String> String_new(v8::Isolate *isolate, const char *text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kInternalized).ToLocalChecked();
}

// Defining an own data property on an object the module has just made, which
// script has not seen: the object is extensible and has no such property,
// and the definition reaches no setter, proxy or getter, so it cannot fail.
static void Object_defineNew(v8::Local<v8::Context> context, v8::Local<v8::Object> object, v8::Local<v8::Name> key,
                             v8::Local<v8::Value> value) {
  object->CreateDataProperty(context, key, value).Check();
}

// The error carries its name as `code` too, as Node's own errors do. It is
// defined, not assigned: a setter for `code` on Object.prototype never runs.
static void Script_throwWithCode(v8::Isolate *isolate, v8::Local<v8::Value> error, v8::Local<v8::String> name) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (error.As<v8::Object>()->CreateDataProperty(context, String_new(isolate, "code"), name).IsNothing()) {
    return;  // an exception is already pending: it stands
  }
  isolate->ThrowException(error);
}

void Script_throwTypeError(v8::Isolate *isolate, const char *name) {
  v8::Local<v8::String> text = String_new(isolate, name);
  Script_throwWithCode(isolate, v8::Exception::TypeError(text), text);
}

void Script_throwError(v8::Isolate *isolate, const char *name) {
  v8::Local<v8::String> text = String_new(isolate, name);
  Script_throwWithCode(isolate, v8::Exception::Error(text), text);
}

// The module's state is process-wide and its wake-ups live on the main
// thread's loop: a worker thread may load the module but not start it.
static bool isMainThread(v8::Isolate *isolate) {
  return node::GetCurrentEventLoop(isolate) == uv_default_loop();
}

// Requires a function under the key: on false a script exception is
// pending, the TypeError, or the exception that looking the property up
// raised.
static bool Options_requireCallback(v8::Isolate *isolate, v8::Local<v8::Object> options, const char *key) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::String> name = String_new(isolate, key);
  bool isPresent = false;
  if (!options->Has(context, name).To(&isPresent)) {
    return false;
  }
  v8::Local<v8::Value> value;
  if (isPresent && !options->Get(context, name).ToLocal(&value)) {
    return false;
  }
  if (!isPresent || !value->IsFunction()) {
    Script_throwTypeError(isolate, "MISSING_EVENT_CALLBACK");
    return false;
  }
  return true;
}

// Reads the property again, as the value to keep: on false the read threw,
// or it yielded no function (TypeError), and the exception is pending.
static bool Initialize_readCallback(v8::Isolate *isolate, v8::Local<v8::Object> options, const char *key,
                                    v8::Local<v8::Value> *value) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (!options->Get(context, String_new(isolate, key)).ToLocal(value)) {
    return false;
  }
  if (!(*value)->IsFunction()) {
    Script_throwTypeError(isolate, "MISSING_EVENT_CALLBACK");
    return false;
  }
  return true;
}

// All three values are read and checked before any reference changes, so
// that a call failing half-way keeps the callbacks that events reach now.
static bool Initialize_storeCallbacks(v8::Isolate *isolate, v8::Local<v8::Object> options) {
  v8::Local<v8::Value> attached;
  v8::Local<v8::Value> detached;
  v8::Local<v8::Value> error;
  if (!Initialize_readCallback(isolate, options, "onAttached", &attached) ||
      !Initialize_readCallback(isolate, options, "onDetached", &detached) ||
      !Initialize_readCallback(isolate, options, "onError", &error)) {
    return false;
  }
  attachedChannel.callback.Reset(isolate, attached);
  detachedChannel.callback.Reset(isolate, detached);
  errorChannel.callback.Reset(isolate, error);
  return true;
}

// On false a script exception is pending (the engine may refuse to make a
// function, as when execution is being terminated).
static bool Object_setFunction(v8::Isolate *isolate, v8::Local<v8::Object> object, const char *key,
                               v8::FunctionCallback callback) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> function;
  if (!v8::Function::New(context, callback).ToLocal(&function)) {
    return false;
  }
  Object_defineNew(context, object, String_new(isolate, key), function);
  return true;
}

// Own data properties: setters that script put on Object.prototype cannot
// intercept or drop them. Empty with the exception pending when a function
// could not be made.
static v8::MaybeLocal<v8::Object> Initialize_apiObject(v8::Isolate *isolate) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> managerObject = v8::Object::New(isolate);
  v8::Local<v8::Object> sensorObject = v8::Object::New(isolate);
  if (!Object_setFunction(isolate, managerObject, "listDevices", Manager_listDevices) ||
      !Object_setFunction(isolate, sensorObject, "getTemperature", TemperatureSensor_getTemperature) ||
      !Object_setFunction(isolate, sensorObject, "getAmbient", TemperatureSensor_getAmbient) ||
      !Object_setFunction(isolate, sensorObject, "getDetails", TemperatureSensor_getDetails)) {
    return {};
  }
  v8::Local<v8::Object> api = v8::Object::New(isolate);
  Object_defineNew(context, api, String_new(isolate, "version"), String_new(isolate, "1"));
  Object_defineNew(context, api, String_new(isolate, "Manager"), managerObject);
  Object_defineNew(context, api, String_new(isolate, "TemperatureSensor"), sensorObject);
  return api;
}

// A second call after a successful one replaces the callbacks and returns
// a new API object; it starts nothing again.
static void Initialize(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  if (!isMainThread(isolate)) {
    Script_throwError(isolate, "NOT_MAIN_THREAD");
    return;
  }
  v8::Local<v8::Value> value = info[0];
  if (!value->IsObject()) {
    Script_throwTypeError(isolate, "MISSING_EVENT_CALLBACK");
    return;
  }
  v8::Local<v8::Object> options = value.As<v8::Object>();
  if (!Options_requireCallback(isolate, options, "onAttached") ||
      !Options_requireCallback(isolate, options, "onDetached") ||
      !Options_requireCallback(isolate, options, "onError")) {
    return;
  }
  // The API object first: a call that fails on it keeps the callbacks.
  v8::Local<v8::Object> api;
  if (!Initialize_apiObject(isolate).ToLocal(&api) || !Initialize_storeCallbacks(isolate, options)) {
    return;
  }
  info.GetReturnValue().Set(api);
  if (!moduleLifecycle.isStarted) {
    moduleLifecycle.isStarted = true;
    TemperatureSensor_startSync(isolate);
    Manager_start();
  }
}

// Runs once per load of the module file in a thread: the main thread's
// first load, a worker's, and each load after the require cache was cleared.
// Every load gets its own exported function over the one process-wide
// state. Only the main thread's environment gets the teardown, once: a
// worker that merely loaded the module owns nothing, and its exit must not
// stop the sensors.
static void init(v8::Local<v8::Object> /*exports*/, v8::Local<v8::Value> module, void * /*priv*/) {
  v8::Isolate *isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // A function without a template of its own: the engine caches every
  // template's function for the context's life, so each reload would keep
  // one more.
  v8::Local<v8::Function> exported;
  if (!v8::Function::New(context, Initialize).ToLocal(&exported)) {
    return;  // out of stack or memory: the exception is pending for the loader
  }
  exported->SetName(String_new(isolate, "exports"));
  if (!SensorLibrary_defineProperties(isolate, context, isMainThread(isolate), exported)) {
    return;
  }
  // The module object is script's (process.dlopen takes any object): its
  // setter may throw, and the exception then reaches dlopen's caller.
  if (module.As<v8::Object>()->Set(context, String_new(isolate, "exports"), exported).IsNothing()) {
    return;
  }
  if (isMainThread(isolate) && !moduleLifecycle.hasTeardown) {
    moduleLifecycle.hasTeardown = true;
    node::AtExit(node::GetCurrentEnvironment(context), handle_atExit, nullptr);
  }
}

// The registration record reaches the host only while the file is first
// mapped, and only the thread that mapped it can use it.
static node::node_module _module = {
    NODE_MODULE_VERSION,  // the module ABI of the headers built against
    0,                    // flags
    nullptr,              // shared-object handle
    __FILE__,             // source file
    init,                 // registration function
    nullptr,              // context-aware registration function
    "calorix",            // module name
    nullptr,              // private data
    nullptr,              // link, for the host's own use
};

}  // namespace Calorix

NODE_C_CTOR(_register_calorix) {
  node_module_register(&Calorix::_module);
}

// Every later load of the mapped file, in any thread, finds no new record:
// the host then looks up this initialiser by its well-known name.
extern "C" NODE_MODULE_EXPORT void NODE_MODULE_INITIALIZER(v8::Local<v8::Object> exports, v8::Local<v8::Value> module,
                                                           v8::Local<v8::Context> /*context*/) {
  Calorix::init(exports, module, nullptr);
}
