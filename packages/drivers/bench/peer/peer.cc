// Bench-only peers of the calorix add-on: the floors and baselines that the
// benchmark measures calorix against, in the same run. This file registers
// the V8 module (`peer`, a plain V8 module like calorix itself); its peers
// are in files of their own (peer.h lists them). The thread-safe-function
// baseline is the N-API module `peer_napi` (tsfn.cc).
#include <malloc.h>

#include "peer.h"

namespace Peer {

// The floor of a call into a native function.
static void Peer_empty(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {}

// Bytes the C heap has handed out and not taken back.
static void Peer_mallocInUse(const v8::FunctionCallbackInfo<v8::Value> &info) {
  struct mallinfo2 statistics = mallinfo2();
  info.GetReturnValue().Set(static_cast<double>(statistics.uordblks + statistics.hblkhd));
}

// Bytes the C heap holds free in its arenas (taken from the system, handed
// out to nobody): what glibc keeps for later allocations.
static void Peer_mallocFree(const v8::FunctionCallbackInfo<v8::Value> &info) {
  struct mallinfo2 statistics = mallinfo2();
  info.GetReturnValue().Set(static_cast<double>(statistics.fordblks));
}

// mallocTrim(): glibc gives the free pages of every arena back to the
// system (malloc_trim(0)), so that RSS counts what is in use, and what the
// allocator cannot give back, only.
static void Peer_mallocTrim(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {
  malloc_trim(0);
}

static void Object_setFunction(v8::Isolate *isolate, v8::Local<v8::Object> object, const char *key,
                               v8::FunctionCallback callback) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> function = v8::Function::New(context, callback).ToLocalChecked();
  object->Set(context, v8::String::NewFromUtf8(isolate, key).ToLocalChecked(), function).Check();
}

static void init(v8::Local<v8::Object> exports, v8::Local<v8::Value> /*module*/, void * /*priv*/) {
  v8::Isolate *isolate = v8::Isolate::GetCurrent();
  Object_setFunction(isolate, exports, "empty", Peer_empty);
  Object_setFunction(isolate, exports, "mallocInUse", Peer_mallocInUse);
  Object_setFunction(isolate, exports, "mallocFree", Peer_mallocFree);
  Object_setFunction(isolate, exports, "mallocTrim", Peer_mallocTrim);
  Object_setFunction(isolate, exports, "transport", Peer_transport);
  Object_setFunction(isolate, exports, "onRecords", Peer_onRecords);
  Object_setFunction(isolate, exports, "ping", Peer_ping);
  Object_setFunction(isolate, exports, "libraryOpen", Peer_libraryOpen);
  Object_setFunction(isolate, exports, "libraryRun", Peer_libraryRun);
  Object_setFunction(isolate, exports, "floor", Peer_floor);
  Object_setFunction(isolate, exports, "floorScript", Peer_floorScript);
  Object_setFunction(isolate, exports, "floorList", Peer_floorList);
  Object_setFunction(isolate, exports, "setFloorScript", Peer_setFloorScript);
  Object_setFunction(isolate, exports, "drainFloor", Peer_drainFloor);
  Object_setFunction(isolate, exports, "wakeMarkStart", Peer_wakeMarkStart);
  Object_setFunction(isolate, exports, "wakeMarkSend", Peer_wakeMarkSend);
  Object_setFunction(isolate, exports, "wakeMarkTime", Peer_wakeMarkTime);
  Object_setFunction(isolate, exports, "minimalHandlers", Peer_minimalHandlers);
  Object_setFunction(isolate, exports, "minimalHandlersReclaim", Peer_minimalHandlersReclaim);
}

}  // namespace Peer

NODE_MODULE(peer, Peer::init)
