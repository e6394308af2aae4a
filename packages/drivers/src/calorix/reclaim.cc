// Closed sensors and the grace period before they are deleted.
//
// A sensor that detached is closed and out of the table, but a query or a
// library handler may still hold its handle: a query that found it just
// before, a handler of it still returning. Queries run on the main thread
// only, so any main-loop turn is a point where no query holds one. Library
// handlers count themselves in and out of a two-slot epoch: the main thread
// takes the sensors retired so far, flips both counters' epochs, and deletes
// those sensors once the slots of the old epochs are empty, since every
// handler that could still hold one entered before the flip. Until then the
// next detach drain, or a short timer, tries again. The teardown deletes
// whatever is left, once no handler runs at all.
#include <chrono>
#include <thread>

#include "calorix.h"

namespace Calorix {

// Never destroyed, like the queues: a library thread may still count
// itself out while the process exits.
RunningHandlers &managerHandlers = *new RunningHandlers();
RunningHandlers &sensorHandlers = *new RunningHandlers();

// A handler that read the epoch just as it flipped counts itself out of the
// old slot again and into the new one: it held no handle yet.
RunningHandler::RunningHandler(RunningHandlers &counter) : handlers(counter) {
  for (;;) {
    slot = handlers.epoch.load() & 1u;
    handlers.inSlot[slot].fetch_add(1);
    if ((handlers.epoch.load() & 1u) == slot) {
      return;
    }
    handlers.inSlot[slot].fetch_sub(1);
  }
}

RunningHandler::~RunningHandler() {
  handlers.inSlot[slot].fetch_sub(1);
}

// Returns the slot that handlers entered before the flip.
static uint32_t RunningHandlers_flip(RunningHandlers &handlers) {
  return handlers.epoch.fetch_add(1) & 1u;
}

static bool RunningHandlers_isDrained(const RunningHandlers &handlers, uint32_t slot) {
  return handlers.inSlot[slot].load() == 0;
}

// Library handlers never wait for the main thread, so they finish at once;
// the bound only keeps a misbehaving library from hanging the exit.
void Handlers_waitUntilNone(const RunningHandlers &handlers) {
  for (int i = 0; i < 2000 && !(RunningHandlers_isDrained(handlers, 0) && RunningHandlers_isDrained(handlers, 1));
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Retired on library threads, taken on the main thread.
static ShortLock &retiredSensorsLock = *new ShortLock();
static std::vector<CPhidgetTemperatureSensorHandle> &retiredSensors =
    *new std::vector<CPhidgetTemperatureSensorHandle>();

// Main thread only: the sensors of the current grace period and the slots
// it waits for.
static std::vector<CPhidgetTemperatureSensorHandle> &gracePeriodSensors =
    *new std::vector<CPhidgetTemperatureSensorHandle>();
static uint32_t gracePeriodManagerSlot = 0;
static uint32_t gracePeriodSensorSlot = 0;

static uv_timer_t retiredSensors_timer;
static constexpr uint64_t kRetryMs = 2;

void RetiredSensors_add(CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<ShortLock> guard(retiredSensorsLock);
  retiredSensors.push_back(sensor);
}

static bool RetiredSensors_isEmpty() {
  std::lock_guard<ShortLock> guard(retiredSensorsLock);
  return retiredSensors.empty();
}

static void RetiredSensors_startGracePeriod() {
  {
    std::lock_guard<ShortLock> guard(retiredSensorsLock);
    gracePeriodSensors.swap(retiredSensors);
  }
  if (!gracePeriodSensors.empty()) {
    gracePeriodManagerSlot = RunningHandlers_flip(managerHandlers);
    gracePeriodSensorSlot = RunningHandlers_flip(sensorHandlers);
  }
}

static bool RetiredSensors_isGracePeriodOver() {
  return RunningHandlers_isDrained(managerHandlers, gracePeriodManagerSlot) &&
         RunningHandlers_isDrained(sensorHandlers, gracePeriodSensorSlot);
}

static void RetiredSensors_deleteGracePeriod() {
  for (CPhidgetTemperatureSensorHandle sensor : gracePeriodSensors) {
    CPhidget_delete(reinterpret_cast<CPhidgetHandle>(sensor));
  }
  // Its storage goes too: a burst of detaches must not leave the list at the
  // size it grew to.
  std::vector<CPhidgetTemperatureSensorHandle>().swap(gracePeriodSensors);
}

static void RetiredSensors_handleTimer(uv_timer_t * /*timer*/) {
  RetiredSensors_reclaim();
}

void RetiredSensors_reclaim() {
  if (gracePeriodSensors.empty()) {
    RetiredSensors_startGracePeriod();
  }
  if (!gracePeriodSensors.empty() && RetiredSensors_isGracePeriodOver()) {
    RetiredSensors_deleteGracePeriod();
    RetiredSensors_startGracePeriod();
  }
  if (!gracePeriodSensors.empty() || !RetiredSensors_isEmpty()) {
    uv_timer_start(&retiredSensors_timer, RetiredSensors_handleTimer, kRetryMs, 0);
  }
}

// Unreferenced: a pending retry never keeps the loop alive by itself.
void RetiredSensors_startTimer() {
  uv_timer_init(uv_default_loop(), &retiredSensors_timer);
  uv_unref(reinterpret_cast<uv_handle_t *>(&retiredSensors_timer));
}

void RetiredSensors_deleteAll() {
  RetiredSensors_deleteGracePeriod();
  RetiredSensors_startGracePeriod();
  RetiredSensors_deleteGracePeriod();
}

}  // namespace Calorix
