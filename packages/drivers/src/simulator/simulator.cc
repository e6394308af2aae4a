// The control interface (simulator.h): world changes are queued to the
// dispatcher; the storm runs on threads of its own.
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
