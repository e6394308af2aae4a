// The control interface of calorix's simulated sensor library: what tests,
// benchmarks and the demo use to plug boards, inject failures and read the
// journal. Exported by libphidget21.so next to the sensor operations of
// sensor_library.h; called by the control add-on (control.cc).
//
// Calls of this interface are not journaled. Every change of the world
// (plug, unplug, readings, errors) is queued to the library's dispatcher
// thread and returns at once; calorixSim_settle waits for the queue.
#ifndef CALORIX_SIMULATOR_H
#define CALORIX_SIMULATOR_H

#include <stddef.h>

#include "sensor_library.h"

// The library's failure codes, in the one place they are defined. The
// control add-on hands this table to scripts as errorCodes.
#define CALORIX_SIM_ERROR_CODES(X)                                                \
  X(NOT_ATTACHED, 101, "the handle's board is not attached")                      \
  X(OUT_OF_BOUNDS, 102, "the board has no such input")                            \
  X(INVALID_ARG, 103, "a null pointer or an invalid value was passed")            \
  X(WRONG_HANDLE, 104, "the handle is of another kind than the operation takes")  \
  X(BAD_STATE, 105, "the handle is already open, or the simulator is busy")       \
  X(UNKNOWN_VALUE, 106, "the input has no reading")                               \
  X(NO_MEMORY, 107, "out of memory")                                              \
  X(UNEXPECTED, 108, "an injected failure (the default code of calorixSim_fail)") \
  X(DEVICE_ERROR, 109, "a board error (the default code of raised errors)")

enum {
  CALORIX_SIM_OK = 0,
#define CALORIX_SIM_ERROR_ENUM(name, value, text) CALORIX_SIM_##name = value,
  CALORIX_SIM_ERROR_CODES(CALORIX_SIM_ERROR_ENUM)
#undef CALORIX_SIM_ERROR_ENUM
};

// The device class code of simulated temperature boards, and their device id
// unless one is given.
#define CALORIX_SIM_CLASS_TEMPERATURE_SENSOR 32
#define CALORIX_SIM_DEFAULT_DEVICE_ID 50

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CalorixSimInput {
  double temperature;  // NaN: the input reports UNKNOWN_VALUE
  double temperatureMax;
  double temperatureMin;
  int thermocoupleType;  // 1..4 for K, J, E, T
} CalorixSimInput;

typedef struct CalorixSimBoard {
  int serialNumber;  // > 0
  int deviceId;
  int deviceClass;
  int deviceVersion;
  const char *deviceName;  // copied; NULL: the board reports a null name
  int inputCount;
  const CalorixSimInput *inputs;  // copied
  double ambient;
  double ambientMax;
  double ambientMin;
} CalorixSimBoard;

// Fields of calorixSim_update.
#define CALORIX_SIM_FIELD_DEVICE_ID 0x01u
#define CALORIX_SIM_FIELD_DEVICE_CLASS 0x02u
#define CALORIX_SIM_FIELD_DEVICE_NAME 0x04u
#define CALORIX_SIM_FIELD_DEVICE_VERSION 0x08u
#define CALORIX_SIM_FIELD_INPUTS 0x10u
#define CALORIX_SIM_FIELD_AMBIENT 0x20u
#define CALORIX_SIM_FIELD_AMBIENT_MAX 0x40u
#define CALORIX_SIM_FIELD_AMBIENT_MIN 0x80u

typedef struct CalorixSimHandlerStats {
  unsigned long long count;
  unsigned long long p50Ns;
  unsigned long long p99Ns;
  unsigned long long maxNs;
} CalorixSimHandlerStats;

// World changes, queued. Each returns 0, or INVALID_ARG for a bad argument.
// Plugging a present board only updates its record. Changes of a serial
// never plugged are ignored.
PHIDGET_API int calorixSim_plug(const CalorixSimBoard *board);
PHIDGET_API int calorixSim_update(const CalorixSimBoard *patch, unsigned fields);
PHIDGET_API int calorixSim_unplug(int serialNumber);
PHIDGET_API int calorixSim_setTemperature(int serialNumber, int input, double value);
PHIDGET_API int calorixSim_setAmbient(int serialNumber, double value);
// Calls the error handler of every open sensor of that serial; text may be NULL.
PHIDGET_API int calorixSim_raiseError(int serialNumber, int code, const char *text);
// The next CPhidget_open of that serial while its board is present delivers
// the sensor's attach, then unplugs the board (its detach handlers run)
// before CPhidget_open returns. On a library thread this runs inline in
// CPhidget_open; on any other thread CPhidget_open waits for the dispatcher
// to run it.
PHIDGET_API int calorixSim_bounceOnOpen(int serialNumber);

// Serials of the boards present now, ascending; writes at most capacity of
// them and returns how many there are.
PHIDGET_API int calorixSim_boards(int *serialNumbers, int capacity);

// Makes op (a name of sensor_library.h) fail with code. serialNumber 0
// matches every serial, input -1 every input (ops without an input never
// match an input filter). times > 0 firings, or -1 until cleared. Returns
// INVALID_ARG for an unknown op or bad count.
PHIDGET_API int calorixSim_fail(const char *op, int serialNumber, int input, int code, int times);
PHIDGET_API void calorixSim_clearFailures(void);

// Waits until the dispatcher's queue is empty and it runs no handler (storm
// and burst threads are not waited for). Returns 1 when settled, 0 on
// timeout or when called on the dispatcher thread.
PHIDGET_API int calorixSim_settle(int timeoutMs);

PHIDGET_API void calorixSim_journalStart(void);
PHIDGET_API void calorixSim_journalStop(void);
PHIDGET_API void calorixSim_journalClear(void);
// The in-memory journal as JSON lines, malloc'd, NUL-terminated; free it
// with calorixSim_freeText.
PHIDGET_API char *calorixSim_journalRead(size_t *length);
PHIDGET_API void calorixSim_freeText(char *text);

// Starts `threads` storm threads; thread t plugs, optionally errors, and
// unplugs serials serialBase + t * boardsPerThread + k for `cycles` cycles,
// running the handlers itself. Returns BAD_STATE while a storm runs.
PHIDGET_API int calorixSim_stormStart(int threads, int boardsPerThread, int cycles, int serialBase, int deviceId,
                                      int errorEvery);
PHIDGET_API void calorixSim_stormWait(void);
PHIDGET_API int calorixSim_stormDone(void);

// Starts `threads` burst threads that run the attach handler of the sensors
// open and attached now (ascending serial, then open order) again, on
// themselves. Thread t takes every threads-th of them from the t-th (with
// more threads than sensors, the (t mod count)-th alone) and delivers to
// those round-robin until it has delivered eventsPerThread. A sensor closed,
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

#endif  // CALORIX_SIMULATOR_H
