// The control add-on's test-only probe: a small C client of the sensor
// operations whose handlers record where and when they ran, so that the
// simulator's own tests need no other add-on.
#ifndef CALORIX_SIMULATOR_PROBE_H
#define CALORIX_SIMULATOR_PROBE_H

#include <node_api.h>

namespace CalorixControl {

// Sets the probe's functions (probeOpen, probeEvents, ...) on exports. Called
// on the main thread, which the probe's events tell apart.
bool Probe_define(napi_env env, napi_value exports);

}  // namespace CalorixControl

#endif  // CALORIX_SIMULATOR_PROBE_H
