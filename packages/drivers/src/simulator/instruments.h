// The instruments of calorix's simulated sensor library that tests and
// benchmarks use: storms and bursts of events on the library's own threads,
// the time spent in handlers, and how error texts are retired. Exported by
// libphidget21.so beside simulator.h; implemented in instruments.cc.
#ifndef CALORIX_SIMULATOR_INSTRUMENTS_H
#define CALORIX_SIMULATOR_INSTRUMENTS_H

#include "sensor_library.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts `threads` storm threads; thread t plugs, optionally errors, and
// unplugs serials serialBase + t * boardsPerThread + k for `cycles` cycles,
// running the handlers itself. With replugEvery > 0, the unplugs of every
// replugEvery-th cycle but the last re-plug as calorixSim_replugOnUnplug
// does, and the next cycle's plugs find the boards present: each queue
// still sees the same events in the same order. Returns BAD_STATE while a
// storm runs.
PHIDGET_API int calorixSim_stormStart(int threads, int boardsPerThread, int cycles, int serialBase, int deviceId,
                                      int errorEvery, int replugEvery);
PHIDGET_API void calorixSim_stormWait(void);
PHIDGET_API int calorixSim_stormDone(void);

// Starts `threads` burst threads that run the attach handler of the sensors
// open and attached now (ascending serial, then open order) again, on
// themselves: the handler each sensor has now, with its user pointer.
// Thread t takes every threads-th of them from the t-th (with more threads
// than sensors, the (t mod count)-th alone) and delivers to those
// round-robin until it has delivered eventsPerThread. A sensor closed,
// detached or reopened elsewhere meanwhile gets no more; a thread whose
// sensors are all gone ends early. Nothing else changes: no plug, no manager
// handler. Returns NOT_ATTACHED when no sensor is open and attached,
// BAD_STATE while a burst runs.
PHIDGET_API int calorixSim_burstStart(int threads, int eventsPerThread);
PHIDGET_API void calorixSim_burstWait(void);
PHIDGET_API int calorixSim_burstDone(void);
// The attach handlers the last burst delivered, counted as its threads end.
PHIDGET_API long long calorixSim_burstDelivered(void);

PHIDGET_API void calorixSim_handlerStatsEnable(int on);
PHIDGET_API void calorixSim_handlerStatsReset(void);
PHIDGET_API void calorixSim_handlerStats(CalorixSimHandlerStats *stats);

// 1 when an error text stays allocated (overwritten) for a while after its
// handler returns, 0 when it is freed at once (address-sanitizer builds).
PHIDGET_API int calorixSim_errorTextsKept(void);

#ifdef __cplusplus
}
#endif

#endif  // CALORIX_SIMULATOR_INSTRUMENTS_H
