// The instruments of instruments.h: storms (threads that plug, error and
// unplug boards of their own), bursts (threads that run the attach handlers
// of the sensors open now again) and handler timing. The storms' and
// bursts' threads are library threads: they run the handlers themselves.
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "instruments.h"
#include "world.h"

using namespace CalorixSim;

namespace {

constexpr int kMaxLoadThreads = 1024;

// The threads of a storm, or of a burst: one of each runs at a time.
struct LoadThreads {
  std::mutex lock;
  std::condition_variable finished;
  int running = 0;
};

// False while threads of that load still run; else counts `threads` in.
bool LoadThreads_claim(LoadThreads &load, int threads) {
  std::lock_guard<std::mutex> guard(load.lock);
  if (load.running > 0) {
    return false;
  }
  load.running = threads;
  return true;
}

void LoadThreads_finish(LoadThreads &load, int threads) {
  std::lock_guard<std::mutex> guard(load.lock);
  load.running -= threads;
  if (load.running == 0) {
    load.finished.notify_all();
  }
}

void LoadThreads_wait(LoadThreads &load) {
  std::unique_lock<std::mutex> lock(load.lock);
  load.finished.wait(lock, [&] { return load.running == 0; });
}

bool LoadThreads_isDone(LoadThreads &load) {
  std::lock_guard<std::mutex> guard(load.lock);
  return load.running == 0;
}

// ---- Storms -------------------------------------------------------------

LoadThreads &storm() {
  static LoadThreads *instance = new LoadThreads;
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
  int replugEvery;
};

// A library thread: it runs the handlers of its boards itself.
void Storm_run(StormPlan plan) {
  Thread_markLibrary();
  int first = plan.serialBase + plan.thread * plan.boardsPerThread;
  std::vector<BoardInfo> boards;
  for (int k = 0; k < plan.boardsPerThread; k++) {
    boards.push_back(BoardInfo_default(plan.deviceId));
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
    bool isReplug = plan.replugEvery > 0 && cycle % plan.replugEvery == 0 && cycle < plan.cycles;
    for (int k = 0; k < plan.boardsPerThread; k++) {
      if (isReplug) {
        World_armReplug(first + k);
      }
      World_unplug(first + k);
    }
  }
  LoadThreads_finish(storm(), 1);
}

// ---- Bursts -------------------------------------------------------------

// A sensor a burst delivers to, with the board it was attached to when the
// burst started.
struct BurstTarget {
  Handle *sensor;
  Board *board;
  // Its attach handler when the burst started.
  CPhidget_AttachHandler handler;
  void *userPtr;
};

// The open, attached sensors that have an attach handler, by ascending
// serial then open order, each pinned `pins` times.
std::vector<BurstTarget> Burst_pinTargets(int pins) {
  std::vector<BurstTarget> targets;
  for (Board *board : World_boards()) {
    std::lock_guard<std::mutex> guard(board->lock);
    for (Handle *sensor : board->sensors) {
      std::lock_guard<std::mutex> state(sensor->stateLock);
      std::lock_guard<std::mutex> handlers(sensor->handlersLock);
      if (sensor->open && sensor->attached && sensor->board == board && sensor->onAttach != nullptr) {
        sensor->refs.fetch_add(pins);
        targets.push_back({sensor, board, sensor->onAttach, sensor->onAttachPtr});
      }
    }
  }
  return targets;
}

void Burst_unpinTargets(const std::vector<BurstTarget> &targets) {
  for (const BurstTarget &target : targets) {
    Handle_unpin(target.sensor);
  }
}

// Runs the sensor's attach handler once more, on this thread, under its
// board's delivery lock. False, and no handler, once the sensor is closed,
// detached or opened on another board.
//
// The delivery lock keeps one handle's handlers from overlapping and orders
// them against the board's plug and unplug deliveries; under it, the sensor
// shows its burst board exactly while it is open and attached to it (no
// detach handler of that board can be running). The check takes no world
// lock, so that burst threads on different boards share none: burstRunning
// is raised before shownBoard is read, and a close clears shownBoard before
// it reads burstRunning (both sequentially consistent), so either the
// close waits for this handler or this check sees the close. A close
// already waiting is woken under the close lock, which its wait holds.
bool Burst_deliverAttach(const BurstTarget &target) {
  std::lock_guard<std::recursive_mutex> delivery(target.board->deliveryLock);
  Handle *sensor = target.sensor;
  sensor->burstRunning.fetch_add(1);
  bool isAttached = sensor->shownBoard.load() == target.board;
  if (isAttached) {
    Handler_callTracked(sensor, [&] { target.handler(Handle_asDevice(sensor), target.userPtr); });
  }
  sensor->burstRunning.fetch_sub(1);
  if (sensor->closeWaiters.load() > 0) {
    std::lock_guard<std::mutex> guard(World_state().closeLock);
    World_state().handlerFinished.notify_all();
  }
  return isAttached;
}

struct Burst {
  LoadThreads threads;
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
  LoadThreads_finish(b.threads, 1);
}

}  // namespace

extern "C" {

PHIDGET_API int calorixSim_stormStart(int threads, int boardsPerThread, int cycles, int serialBase, int deviceId,
                                      int errorEvery, int replugEvery) {
  long long lastSerial = static_cast<long long>(serialBase) + static_cast<long long>(threads) * boardsPerThread - 1;
  if (threads < 1 || threads > kMaxLoadThreads || boardsPerThread < 1 || cycles < 0 || serialBase <= 0 ||
      errorEvery < 0 || replugEvery < 0 || lastSerial > INT_MAX) {
    return CALORIX_SIM_INVALID_ARG;
  }
  if (!LoadThreads_claim(storm(), threads)) {
    return CALORIX_SIM_BAD_STATE;
  }
  for (int t = 0; t < threads; t++) {
    // Never joined: a storm may still run while the process exits.
    std::thread(Storm_run, StormPlan{t, boardsPerThread, cycles, serialBase, deviceId, errorEvery, replugEvery})
        .detach();
  }
  return CALORIX_SIM_OK;
}

PHIDGET_API void calorixSim_stormWait(void) {
  LoadThreads_wait(storm());
}

PHIDGET_API int calorixSim_stormDone(void) {
  return LoadThreads_isDone(storm()) ? 1 : 0;
}

PHIDGET_API int calorixSim_burstStart(int threads, int eventsPerThread) {
  if (threads < 1 || threads > kMaxLoadThreads || eventsPerThread < 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Burst &b = burst();
  if (!LoadThreads_claim(b.threads, threads)) {  // claimed before the targets are pinned
    return CALORIX_SIM_BAD_STATE;
  }
  std::vector<BurstTarget> targets = Burst_pinTargets(threads);
  if (targets.empty()) {
    LoadThreads_finish(b.threads, threads);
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
  LoadThreads_wait(burst().threads);
}

PHIDGET_API int calorixSim_burstDone(void) {
  return LoadThreads_isDone(burst().threads) ? 1 : 0;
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
