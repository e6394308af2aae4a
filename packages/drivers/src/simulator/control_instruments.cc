// The control add-on's bindings of the instruments (instruments.h): storms,
// bursts and handler timing. lib/simulator.js
// gathers them under its `instruments` namespace.
#include "control_instruments.h"

#include "instruments.h"
#include "napi.h"

namespace CalorixControl {
namespace {

// Returns once the threads are launched, without waiting for their work. Each thread plugs serials
// of its own: with threads 2, boardsPerThread 3 and serialBase 100, the first takes 100 to 102 and
// the second 103 to 105.
napi_value Control_stormStart(napi_env env, napi_callback_info info) {
  Args args;
  int values[7];
  // Same order as the parameters of calorixSim_stormStart, because the values are handed on by
  // index. All are ints, so a swapped pair would still compile.
  const char *names[7] = {"threads",  "boardsPerThread", "cycles",     "serialBase",
                          "deviceId", "errorEvery",      "replugEvery"};
  if (!getArgs(env, info, &args)) {
    return nullptr;
  }
  for (int i = 0; i < 7; i++) {
    if (!toInt(env, args.argv[i], names[i], &values[i])) {
      return nullptr;
    }
  }
  // Ranges are checked in the call itself, which also refuses a second storm while one is running.
  return result(env, "storm",
                calorixSim_stormStart(values[0], values[1], values[2], values[3], values[4], values[5], values[6]));
}

// Blocks the JavaScript thread until the last storm thread has finished; with no storm running it
// returns at once. stormDone polls instead.
napi_value Control_stormWait(napi_env env, napi_callback_info /*info*/) {
  calorixSim_stormWait();
  return undefined(env);
}

napi_value Control_stormDone(napi_env env, napi_callback_info /*info*/) {
  return makeBool(env, calorixSim_stormDone() != 0);
}

// eventsPerThread counts for each thread: 4 threads with 100 events deliver up to 400, fewer if
// sensors close or detach meanwhile.
napi_value Control_burstStart(napi_env env, napi_callback_info info) {
  Args args;
  int threads, eventsPerThread;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "threads", &threads) ||
      !toInt(env, args.argv[1], "eventsPerThread", &eventsPerThread)) {
    return nullptr;
  }
  return result(env, "burst", calorixSim_burstStart(threads, eventsPerThread));
}

// Blocks until the burst's threads end; the attach handlers they delivered.
napi_value Control_burstWait(napi_env env, napi_callback_info /*info*/) {
  // Wait first, then read: each thread adds its count before it reports itself finished, so only
  // then is the total complete.
  calorixSim_burstWait();
  napi_value value;
  napi_create_double(env, static_cast<double>(calorixSim_burstDelivered()), &value);
  return value;
}

// True also before the first burst, as it only tests that no burst thread is running.
napi_value Control_burstDone(napi_env env, napi_callback_info /*info*/) {
  return makeBool(env, calorixSim_burstDone() != 0);
}

napi_value Control_handlerStatsEnable(napi_env env, napi_callback_info info) {
  return callSwitch(env, info, "enable", calorixSim_handlerStatsEnable);
}

napi_value Control_handlerStatsReset(napi_env env, napi_callback_info /*info*/) {
  calorixSim_handlerStatsReset();
  return undefined(env);
}

napi_value Control_handlerStats(napi_env env, napi_callback_info /*info*/) {
  CalorixSimHandlerStats stats{};
  calorixSim_handlerStats(&stats);
  napi_value object;
  napi_create_object(env, &object);
  set(env, object, "count", makeInt(env, static_cast<long long>(stats.count)));
  set(env, object, "p50Ns", makeInt(env, static_cast<long long>(stats.p50Ns)));
  set(env, object, "p99Ns", makeInt(env, static_cast<long long>(stats.p99Ns)));
  set(env, object, "maxNs", makeInt(env, static_cast<long long>(stats.maxNs)));
  return object;
}

}  // namespace

// A new binding has to be listed here too: the functions above are local to this source.
bool Instruments_define(napi_env env, napi_value exports) {
  const Function functions[] = {
      {"stormStart", Control_stormStart},
      {"stormWait", Control_stormWait},
      {"stormDone", Control_stormDone},
      {"burstStart", Control_burstStart},
      {"burstWait", Control_burstWait},
      {"burstDone", Control_burstDone},
      {"handlerStatsEnable", Control_handlerStatsEnable},
      {"handlerStatsReset", Control_handlerStatsReset},
      {"handlerStats", Control_handlerStats},
  };
  return Exports_define(env, exports, functions);
}

}  // namespace CalorixControl
