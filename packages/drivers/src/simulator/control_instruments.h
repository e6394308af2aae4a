// The control add-on's bindings of the instruments of instruments.h.
#ifndef CALORIX_SIMULATOR_CONTROL_INSTRUMENTS_H
#define CALORIX_SIMULATOR_CONTROL_INSTRUMENTS_H

#include <node_api.h>

namespace CalorixControl {

// Sets stormStart, burstStart, handlerStats, ... on exports.
bool Instruments_define(napi_env env, napi_value exports);

}  // namespace CalorixControl

#endif  // CALORIX_SIMULATOR_CONTROL_INSTRUMENTS_H
