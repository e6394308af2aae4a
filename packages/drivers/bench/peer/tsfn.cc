// The N-API module of the bench's peers: one thread-safe-function call per
// record. A .node file registers exactly one module, and this baseline
// needs an napi_env while the native-call floor must be a plain V8
// function: so it is a module of its own (peer_napi).
#include <node_api.h>

#include <cstdint>
#include <thread>

#include "record.h"

namespace Peer {

// One thread-safe-function call per record: every record is its own call of
// the script function, with the record's serial number as its argument.
struct Run {
  napi_threadsafe_function function = nullptr;
  napi_ref done = nullptr;
  uint64_t delivered = 0;
  uint64_t expected = 0;
};

static void Run_callScript(napi_env env, napi_value callback, void *context, void *data) {
  auto *run = static_cast<Run *>(context);
  auto *record = static_cast<Record *>(data);
  int32_t serialNumber = record->serialNumber;
  delete record;
  if (env == nullptr) {
    return;  // the function is being torn down: the record is only freed
  }
  napi_value receiver;
  napi_value argument;
  napi_get_undefined(env, &receiver);
  napi_create_int32(env, serialNumber, &argument);
  napi_call_function(env, receiver, callback, 1, &argument, nullptr);
  if (++run->delivered == run->expected) {
    napi_value done;
    napi_value count;
    napi_get_reference_value(env, run->done, &done);
    napi_create_double(env, static_cast<double>(run->delivered), &count);
    napi_call_function(env, receiver, done, 1, &count, nullptr);
  }
}

static void Run_finalize(napi_env env, void *data, void * /*hint*/) {
  auto *run = static_cast<Run *>(data);
  napi_delete_reference(env, run->done);
  delete run;
}

static void Producer_run(napi_threadsafe_function function, int thread, int records) {
  for (int i = 0; i < records; i++) {
    napi_call_threadsafe_function(function, Record_new(thread * records + i + 1), napi_tsfn_nonblocking);
  }
  napi_release_threadsafe_function(function, napi_tsfn_release);
}

// tsfn(threads, recordsPerThread, onRecord, done)
static napi_value Peer_tsfn(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  int32_t threads = 1;
  int32_t records = 1;
  napi_get_value_int32(env, argv[0], &threads);
  napi_get_value_int32(env, argv[1], &records);
  auto *run = new Run();
  run->expected = static_cast<uint64_t>(threads) * static_cast<uint64_t>(records);
  napi_create_reference(env, argv[3], 1, &run->done);
  napi_value name;
  napi_create_string_utf8(env, "peer:tsfn", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, argv[2], nullptr, name, 0, static_cast<size_t>(threads), run, Run_finalize, run,
                                  Run_callScript, &run->function);
  for (int t = 0; t < threads; t++) {
    std::thread(Producer_run, run->function, t, records).detach();
  }
  return nullptr;
}

static napi_value init(napi_env env, napi_value exports) {
  napi_value function;
  napi_create_function(env, "tsfn", NAPI_AUTO_LENGTH, Peer_tsfn, nullptr, &function);
  napi_set_named_property(env, exports, "tsfn", function);
  return exports;
}

}  // namespace Peer

NAPI_MODULE(NODE_GYP_MODULE_NAME, Peer::init)
