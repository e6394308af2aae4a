// Closed sensors and the grace period before they are deleted.
//
// A sensor that detached is closed and out of the table, but a query or a
// library handler may still hold its handle: a query that found it just
// before, the manager's handler that opened it, a handler of its own that
// the library called but that has not returned (a library's close may
// return before such a handler has even started). Queries run on the main
// thread only, so any main-loop turn is a point where no query holds one.
// The manager's handlers count themselves in and out of a two-slot epoch:
// the main thread takes the sensors retired so far, flips the epoch, and
// once the old slot is empty no manager handler holds one of them, since
// manager handlers take sensors only from the table. A sensor's own
// handlers are counted on the sensor (SensorUses): it is deleted only once
// none of them runs, and it is forgotten in the same step, so that a
// handler the library starts later finds it gone and does not touch the
// handle. Until then the next drain, or a short timer, tries again. The
// teardown deletes whatever is left the same way.
#include <algorithm>
#include <chrono>
#include <thread>

#include "calorix.h"

namespace Calorix {

// Sensors created and not yet deleted, each with the id its handlers are
// set with and how many of its handlers run now. A handler is found by its
// handle and confirmed by the id, so that a handle whose address a deleted
// one had is never taken for it.
// running is raised under the lock and lowered without it: a use is
// forgotten (its node freed) only under the lock once it is 0, and a
// handler touches its node for the last time when it lowers it.
struct SensorUse {
  uintptr_t id;
  std::atomic<int> running{0};
};

// The reclamation's state. Never destroyed (calorix.h): a library thread
// may still count itself out, or retire a sensor, while the process exits.
struct Reclamation {
  // The manager's handlers now running, by epoch.
  RunningHandlers managerHandlers;
  // Every sensor not yet deleted, by handle; its lock guards the map and
  // nextUseId.
  ShortLock sensorUsesLock;
  std::map<CPhidgetTemperatureSensorHandle, SensorUse> sensorUses;
  uintptr_t nextUseId = 1;
  // Closed and out of the table: retired on library threads, taken on the
  // main thread, under its lock.
  ShortLock retiredSensorsLock;
  std::vector<CPhidgetTemperatureSensorHandle> retiredSensors;
  // Main thread only: the sensors of the current grace period, the slot of
  // the manager's handlers it waits for, and the timer of its retries.
  std::vector<CPhidgetTemperatureSensorHandle> gracePeriodSensors;
  uint32_t gracePeriodManagerSlot = 0;
  uv_timer_t retryTimer{};
};
static Reclamation &reclamation = *new Reclamation();

void *SensorUses_add(CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<ShortLock> guard(reclamation.sensorUsesLock);
  uintptr_t id = reclamation.nextUseId++;
  reclamation.sensorUses[sensor].id = id;
  return reinterpret_cast<void *>(id);
}

// The sensor's use, counted in, or null.
static SensorUse *SensorUses_enter(CPhidgetHandle device, void *userPtr) {
  std::lock_guard<ShortLock> guard(reclamation.sensorUsesLock);
  auto use = reclamation.sensorUses.find(reinterpret_cast<CPhidgetTemperatureSensorHandle>(device));
  if (use == reclamation.sensorUses.end() || use->second.id != reinterpret_cast<uintptr_t>(userPtr)) {
    return nullptr;
  }
  use->second.running.fetch_add(1);
  return &use->second;
}

// True, and the sensor forgotten, when none of its handlers runs: it may
// then be deleted.
static bool SensorUses_forgetIfIdle(CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<ShortLock> guard(reclamation.sensorUsesLock);
  auto use = reclamation.sensorUses.find(sensor);
  if (use == reclamation.sensorUses.end()) {
    return true;
  }
  if (use->second.running.load() > 0) {
    return false;
  }
  reclamation.sensorUses.erase(use);
  return true;
}

SensorHandler::SensorHandler(CPhidgetHandle device, void *userPtr)
    : use(SensorUses_enter(device, userPtr)), isLive(use != nullptr) {}

SensorHandler::~SensorHandler() {
  if (use != nullptr) {
    use->running.fetch_sub(1);
  }
}

static bool SensorUses_isIdle() {
  std::lock_guard<ShortLock> guard(reclamation.sensorUsesLock);
  return std::all_of(reclamation.sensorUses.begin(), reclamation.sensorUses.end(),
                     [](const auto &use) { return use.second.running.load() == 0; });
}

// Library handlers never wait for the main thread, so they finish at once;
// the bound only keeps a misbehaving library from hanging the exit.
void SensorUses_waitUntilIdle() {
  for (int i = 0; i < 2000 && !SensorUses_isIdle(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Sensor_deleteWhenIdle(CPhidgetTemperatureSensorHandle sensor) {
  for (int i = 0; i < 2000 && !SensorUses_forgetIfIdle(sensor); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CPhidget_delete(reinterpret_cast<CPhidgetHandle>(sensor));
}

// A handler that read the epoch just as it flipped counts itself out of the
// old slot again and into the new one: it held no handle yet.
RunningHandler::RunningHandler() {
  RunningHandlers &handlers = reclamation.managerHandlers;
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
  reclamation.managerHandlers.inSlot[slot].fetch_sub(1);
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
void ManagerHandlers_waitUntilNone() {
  const RunningHandlers &handlers = reclamation.managerHandlers;
  for (int i = 0; i < 2000 && !(RunningHandlers_isDrained(handlers, 0) && RunningHandlers_isDrained(handlers, 1));
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

static constexpr uint64_t kRetryMs = 2;

void RetiredSensors_add(CPhidgetTemperatureSensorHandle sensor) {
  std::lock_guard<ShortLock> guard(reclamation.retiredSensorsLock);
  reclamation.retiredSensors.push_back(sensor);
}

static bool RetiredSensors_isEmpty() {
  std::lock_guard<ShortLock> guard(reclamation.retiredSensorsLock);
  return reclamation.retiredSensors.empty();
}

static void RetiredSensors_startGracePeriod() {
  {
    std::lock_guard<ShortLock> guard(reclamation.retiredSensorsLock);
    reclamation.gracePeriodSensors.swap(reclamation.retiredSensors);
  }
  if (!reclamation.gracePeriodSensors.empty()) {
    reclamation.gracePeriodManagerSlot = RunningHandlers_flip(reclamation.managerHandlers);
  }
}

static bool RetiredSensors_isGracePeriodOver() {
  return RunningHandlers_isDrained(reclamation.managerHandlers, reclamation.gracePeriodManagerSlot);
}

// Deletes the sensors of the grace period that none of their handlers
// uses; those still in use wait for the next try. The manager's slot stays
// drained meanwhile: the epoch flips only once the list is empty.
static void RetiredSensors_deleteIdle() {
  size_t kept = 0;
  for (CPhidgetTemperatureSensorHandle sensor : reclamation.gracePeriodSensors) {
    if (SensorUses_forgetIfIdle(sensor)) {
      CPhidget_delete(reinterpret_cast<CPhidgetHandle>(sensor));
    } else {
      reclamation.gracePeriodSensors[kept++] = sensor;
    }
  }
  reclamation.gracePeriodSensors.resize(kept);
  if (kept == 0) {
    // Its storage goes too: a burst of detaches must not leave the list at
    // the size it grew to.
    std::vector<CPhidgetTemperatureSensorHandle>().swap(reclamation.gracePeriodSensors);
  }
}

static void RetiredSensors_handleTimer(uv_timer_t * /*timer*/) {
  RetiredSensors_reclaim();
}

void RetiredSensors_reclaim() {
  if (reclamation.gracePeriodSensors.empty()) {
    RetiredSensors_startGracePeriod();
  }
  if (!reclamation.gracePeriodSensors.empty() && RetiredSensors_isGracePeriodOver()) {
    RetiredSensors_deleteIdle();
    if (reclamation.gracePeriodSensors.empty()) {
      RetiredSensors_startGracePeriod();
    }
  }
  if (!reclamation.gracePeriodSensors.empty() || !RetiredSensors_isEmpty()) {
    uv_timer_start(&reclamation.retryTimer, RetiredSensors_handleTimer, kRetryMs, 0);
  }
}

// Unreferenced: a pending retry never keeps the loop alive by itself.
void RetiredSensors_startTimer() {
  uv_timer_init(uv_default_loop(), &reclamation.retryTimer);
  uv_unref(reinterpret_cast<uv_handle_t *>(&reclamation.retryTimer));
}

// No manager handler runs any more: each sensor goes once its own
// handlers have returned.
void RetiredSensors_deleteAll() {
  RetiredSensors_startGracePeriod();
  for (;;) {
    for (CPhidgetTemperatureSensorHandle sensor : reclamation.gracePeriodSensors) {
      Sensor_deleteWhenIdle(sensor);
    }
    std::vector<CPhidgetTemperatureSensorHandle>().swap(reclamation.gracePeriodSensors);
    {
      std::lock_guard<ShortLock> guard(reclamation.retiredSensorsLock);
      if (reclamation.retiredSensors.empty()) {
        return;
      }
      reclamation.gracePeriodSensors.swap(reclamation.retiredSensors);
    }
  }
}

}  // namespace Calorix
