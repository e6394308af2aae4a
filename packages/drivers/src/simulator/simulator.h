// The control interface of calorix's simulated sensor library: the world
// changes a user's script makes (plug, unplug, readings, board errors, a
// board's quirks), failure injection and the journal. Exported by
// libphidget21.so next to the sensor operations of sensor_library.h; called
// by the control add-on (control.cc). The instruments of tests and
// benchmarks (storms, bursts, handler timing) are in instruments.h.
//
// Calls of this interface are not journaled. Every change of the world
// (plug, unplug, readings, errors) is queued to the library's dispatcher
// thread and returns at once; calorixSim_settle waits for the queue.
#ifndef CALORIX_SIMULATOR_H
#define CALORIX_SIMULATOR_H

#include <stddef.h>

#include "sensor_library.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

// World changes, queued. Each returns 0, INVALID_ARG for a bad argument, or
// (all but the plug) NOT_ATTACHED for a serial no plug was ever asked for,
// whose change would otherwise be lost. Plugging a present board only
// updates its record.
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
// The next unplug of that serial while its board is present plugs it in
// again before the detach handlers of its sensors run: the managers are
// told of the new plug and the sensors opened on it attach, then the
// sensors of the old plug get their detach. The board stays present. This
// is the order a library with its threads running freely may deliver a
// quick re-plug in; once per arming.
PHIDGET_API int calorixSim_replugOnUnplug(int serialNumber);
// The managers report the board of that serial again while it stays
// attached, as a library may report one board twice: their attach handlers
// run once more for its device entry. A sensor opened from one of them
// does not attach while the board is held by the sensor opened before.
// Queued like a world change; ignored when the board is not present
// (NOT_ATTACHED when it never was plugged).
PHIDGET_API int calorixSim_reportAgain(int serialNumber);
// On (non-zero): a close returns without waiting for the handle's handlers
// running on other threads, every delivery pauses between choosing a
// handler and calling it, and a call from a handler now and then pauses
// before it reaches its handle, so that a handler may start, or go on,
// after the close of its handle (or its delete) has returned. Off by
// default.
PHIDGET_API void calorixSim_closeWithoutWaiting(int on);

// The board the control add-on fills a plug's missing fields from, and
// storm threads plug (with their own device id); serialNumber is 0.
PHIDGET_API const CalorixSimBoard *calorixSim_defaultBoard(void);

// Serials of the boards present now, ascending; writes at most capacity of
// them and returns how many there are.
PHIDGET_API int calorixSim_boards(int *serialNumbers, int capacity);

// Makes op (a name of sensor_library.h) fail with code. serialNumber 0
// matches every serial, input -1 every input (ops without an input never
// match an input filter). times > 0 firings, or -1 until cleared. Returns
// INVALID_ARG for an unknown op or bad count.
PHIDGET_API int calorixSim_fail(const char *op, int serialNumber, int input, int code, int times);
PHIDGET_API void calorixSim_clearFailures(void);

// Waits until the dispatcher's queue is empty and it runs no handler (the
// threads of instruments.h are not waited for). Returns 1 when settled, 0 on
// timeout or when called on the dispatcher thread.
PHIDGET_API int calorixSim_settle(int timeoutMs);

PHIDGET_API void calorixSim_journalStart(void);
PHIDGET_API void calorixSim_journalStop(void);
PHIDGET_API void calorixSim_journalClear(void);
// The in-memory journal as JSON lines, malloc'd, NUL-terminated; free it
// with calorixSim_freeText.
PHIDGET_API char *calorixSim_journalRead(size_t *length);
PHIDGET_API void calorixSim_freeText(char *text);

#ifdef __cplusplus
}
#endif

#endif  // CALORIX_SIMULATOR_H
