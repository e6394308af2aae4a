// The control interface (simulator.h): world changes are queued to the
// dispatcher; the storm and the burst run on threads of their own.
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "world.h"

using namespace CalorixSim;

namespace {

constexpr int kMaxInputs = 1024;
constexpr int kMaxStormThreads = 1024;

bool Board_isValid(const CalorixSimBoard *board) {
  return board != nullptr && board->serialNumber > 0 && board->inputCount >= 0 && board->inputCount <= kMaxInputs &&
         (board->inputCount == 0 || board->inputs != nullptr);
}

struct Storm {
  std::mutex lock;
  std::condition_variable finished;
  int running = 0;
};

Storm &storm() {
  static Storm *instance = new Storm;
  return *instance;
}

__attribute__((constructor)) void Storm_makeState() {
  storm();
}

struct StormPlan {
  int thread;
  int boardsPerThread;
  int cycles;
  int serialBase;
  int deviceId;
  int errorEvery;
};

// A library thread: it runs the handlers of its boards itself.
void Storm_run(StormPlan plan) {
  Thread_markLibrary();
  int first = plan.serialBase + plan.thread * plan.boardsPerThread;
  std::vector<BoardInfo> boards;
  for (int k = 0; k < plan.boardsPerThread; k++) {
    boards.push_back(BoardInfo_default(first + k, plan.deviceId));
  }
  char text[96];
  for (int cycle = 1; cycle <= plan.cycles; cycle++) {
    for (int k = 0; k < plan.boardsPerThread; k++) {
      World_plug(first + k, boards[k]);
    }
    if (plan.errorEvery > 0 && cycle % plan.errorEvery == 0) {
      for (int k = 0; k < plan.boardsPerThread; k++) {
        std::snprintf(text, sizeof text, "simulated storm error %d on board %d", cycle, first + k);
        World_raiseError(first + k, CALORIX_SIM_DEVICE_ERROR, text);
      }
    }
    for (int k = 0; k < plan.boardsPerThread; k++) {
      World_unplug(first + k);
    }
  }
  Storm &s = storm();
  std::lock_guard<std::mutex> guard(s.lock);
  if (--s.running == 0) {
    s.finished.notify_all();
  }
}

struct Burst {
  std::mutex lock;
  std::condition_variable finished;
  int running = 0;
  std::atomic<long long> delivered{0};
};

Burst &burst() {
  static Burst *instance = new Burst;
  return *instance;
}

__attribute__((constructor)) void Burst_makeState() {
  burst();
}

// Thread t's share of the targets: every threads-th one from the t-th, or,
// with more threads than targets, the (t mod count)-th alone. Threads that
// went round all the targets would meet on the same boards, wait for each
// other's handlers and fall into step, taking turns instead of running side
// by side.
std::vector<BurstTarget> Burst_share(const std::vector<BurstTarget> &targets, int thread, int threads) {
  size_t count = targets.size();
  size_t step = static_cast<size_t>(threads);
  if (step > count) {
    return {targets[static_cast<size_t>(thread) % count]};
  }
  std::vector<BurstTarget> share;
  for (size_t i = static_cast<size_t>(thread); i < count; i += step) {
    share.push_back(targets[i]);
  }
  return share;
}

// A library thread: it runs the handlers itself. Each thread holds its own
// pin of every target.
void Burst_run(std::vector<BurstTarget> targets, int thread, int threads, int eventsPerThread) {
  Thread_markLibrary();
  std::vector<BurstTarget> share = Burst_share(targets, thread, threads);
  std::vector<bool> gone(share.size(), false);
  size_t live = share.size();
  size_t next = 0;
  int delivered = 0;
  while (delivered < eventsPerThread && live > 0) {
    if (!gone[next]) {
      if (Burst_deliverAttach(share[next])) {
        delivered++;
      } else {
        gone[next] = true;
        live--;
      }
    }
    next = next + 1 == share.size() ? 0 : next + 1;
  }
  Burst_unpinTargets(targets);
  Burst &b = burst();
  b.delivered.fetch_add(delivered, std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(b.lock);
  if (--b.running == 0) {
    b.finished.notify_all();
  }
}

}  // namespace

extern "C" {

PHIDGET_API int calorixSim_plug(const CalorixSimBoard *board) {
  if (!Board_isValid(board)) {
    return CALORIX_SIM_INVALID_ARG;
  }
  int serialNumber = board->serialNumber;
  BoardInfo info = BoardInfo_from(*board);
  Dispatcher_post([serialNumber, info] { World_plug(serialNumber, info); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_update(const CalorixSimBoard *patch, unsigned fields) {
  if (!Board_isValid(patch)) {
    return CALORIX_SIM_INVALID_ARG;
  }
  int serialNumber = patch->serialNumber;
  BoardInfo values = BoardInfo_from(*patch);
  Dispatcher_post([serialNumber, values, fields] { World_update(serialNumber, values, fields); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_unplug(int serialNumber) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Dispatcher_post([serialNumber] { World_unplug(serialNumber); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_setTemperature(int serialNumber, int input, double value) {
  if (serialNumber <= 0 || input < 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Dispatcher_post([serialNumber, input, value] { World_setTemperature(serialNumber, input, value); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_setAmbient(int serialNumber, double value) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Dispatcher_post([serialNumber, value] { World_setAmbient(serialNumber, value); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_raiseError(int serialNumber, int code, const char *text) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  bool hasText = text != nullptr;
  std::string copy = hasText ? text : "";
  Dispatcher_post(
      [serialNumber, code, hasText, copy] { World_raiseError(serialNumber, code, hasText ? copy.c_str() : nullptr); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_bounceOnOpen(int serialNumber) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  World_armBounce(serialNumber);
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_boards(int *serialNumbers, int capacity) {
  std::vector<int> serials = World_presentSerials();
  for (int i = 0; serialNumbers != nullptr && i < capacity && static_cast<size_t>(i) < serials.size(); i++) {
    serialNumbers[i] = serials[i];
  }
  return static_cast<int>(serials.size());
}

PHIDGET_API int calorixSim_fail(const char *op, int serialNumber, int input, int code, int times) {
  return Failure_arm(Op_find(op), serialNumber, input, code, times);
}

PHIDGET_API void calorixSim_clearFailures(void) {
  Failure_clear();
}

PHIDGET_API int calorixSim_settle(int timeoutMs) {
  return Dispatcher_settle(timeoutMs) ? 1 : 0;
}

PHIDGET_API void calorixSim_journalStart(void) {
  Journal_setOn(true);
}

PHIDGET_API void calorixSim_journalStop(void) {
  Journal_setOn(false);
}

PHIDGET_API void calorixSim_journalClear(void) {
  Journal_clear();
}

PHIDGET_API char *calorixSim_journalRead(size_t *length) {
  std::string text = Journal_text();
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) {
    return nullptr;
  }
  std::memcpy(copy, text.c_str(), text.size() + 1);
  if (length != nullptr) {
    *length = text.size();
  }
  return copy;
}

PHIDGET_API void calorixSim_freeText(char *text) {
  std::free(text);
}

PHIDGET_API int calorixSim_stormStart(int threads, int boardsPerThread, int cycles, int serialBase, int deviceId,
                                      int errorEvery) {
  long long lastSerial = static_cast<long long>(serialBase) + static_cast<long long>(threads) * boardsPerThread - 1;
  if (threads < 1 || threads > kMaxStormThreads || boardsPerThread < 1 || cycles < 0 || serialBase <= 0 ||
      errorEvery < 0 || lastSerial > INT_MAX) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Storm &s = storm();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.running > 0) {
    return CALORIX_SIM_BAD_STATE;
  }
  s.running = threads;
  for (int t = 0; t < threads; t++) {
    // Never joined: a storm may still run while the process exits.
    std::thread(Storm_run, StormPlan{t, boardsPerThread, cycles, serialBase, deviceId, errorEvery}).detach();
  }
  return CALORIX_SIM_OK;
}

PHIDGET_API void calorixSim_stormWait(void) {
  Storm &s = storm();
  std::unique_lock<std::mutex> lock(s.lock);
  s.finished.wait(lock, [&] { return s.running == 0; });
}

PHIDGET_API int calorixSim_stormDone(void) {
  Storm &s = storm();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.running == 0 ? 1 : 0;
}

PHIDGET_API int calorixSim_burstStart(int threads, int eventsPerThread) {
  if (threads < 1 || threads > kMaxStormThreads || eventsPerThread < 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Burst &b = burst();
  {
    std::lock_guard<std::mutex> guard(b.lock);
    if (b.running > 0) {
      return CALORIX_SIM_BAD_STATE;
    }
    b.running = threads;  // claimed before the targets are pinned
  }
  std::vector<BurstTarget> targets = Burst_pinTargets(threads);
  if (targets.empty()) {
    std::lock_guard<std::mutex> guard(b.lock);
    b.running = 0;
    b.finished.notify_all();
    return CALORIX_SIM_NOT_ATTACHED;
  }
  b.delivered.store(0, std::memory_order_relaxed);
  for (int t = 0; t < threads; t++) {
    // Never joined, like the storm's threads.
    std::thread(Burst_run, targets, t, threads, eventsPerThread).detach();
  }
  return CALORIX_SIM_OK;
}

PHIDGET_API void calorixSim_burstWait(void) {
  Burst &b = burst();
  std::unique_lock<std::mutex> lock(b.lock);
  b.finished.wait(lock, [&] { return b.running == 0; });
}

PHIDGET_API int calorixSim_burstDone(void) {
  Burst &b = burst();
  std::lock_guard<std::mutex> guard(b.lock);
  return b.running == 0 ? 1 : 0;
}

PHIDGET_API long long calorixSim_burstDelivered(void) {
  return burst().delivered.load(std::memory_order_relaxed);
}

PHIDGET_API void calorixSim_handlerStatsEnable(int on) {
  handlerStatsOn.store(on != 0, std::memory_order_relaxed);
}

PHIDGET_API void calorixSim_handlerStatsReset(void) {
  HandlerStats_reset();
}

PHIDGET_API void calorixSim_handlerStats(CalorixSimHandlerStats *stats) {
  if (stats != nullptr) {
    HandlerStats_read(stats);
  }
}

}  // extern "C"
