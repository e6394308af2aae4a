// The simulated world: its boards, the pins and tracking of handles, and
// the delivery of handlers when boards are plugged, unplugged or raise
// errors.
//
// Delivery: every plug, unplug, error and attach check of a board holds that
// board's delivery lock across its handler calls, so one handle's handlers
// never overlap and a handle sees its attach before its detach. The board's
// lock and the world lock are only held to read or change state, never
// across a handler: a handler may call any operation of the library, from
// any thread.
//
// Library threads that hold a handle pointer across an unlocked stretch pin
// it (refs); a deleted handle is freed when its last pin goes.
#include <algorithm>
#include <chrono>
#include <thread>

#include "world.h"

namespace CalorixSim {
namespace {

// Plain thread-locals only: nothing to destroy when a thread ends.
constexpr int kMaxNesting = 32;
CALORIX_SIM_THREAD_LOCAL Handle *tlsRunning[kMaxNesting];
CALORIX_SIM_THREAD_LOCAL int tlsRunningDepth = 0;
// The board whose plug this thread is delivering to the managers now.
CALORIX_SIM_THREAD_LOCAL const Board *tlsPlugging = nullptr;
// How many serials have a re-plug armed, so that unplugs without one take
// no world lock.
std::atomic<int> replugsArmed{0};
CALORIX_SIM_THREAD_LOCAL unsigned tlsPauses = 0;

std::vector<Handle *> pinManagers() {
  std::lock_guard<std::mutex> guard(World_state().lock);
  return Handles_pin(World_state().managers);
}

// The managers' handlers of a plug; the caller delivers the sensors'
// attaches after them.
void deliverManagerAttaches(Board *board) {
  std::vector<Handle *> managers = pinManagers();
  const Board *outer = tlsPlugging;
  tlsPlugging = board;
  for (Handle *manager : managers) {
    Manager_deliverAttach(manager, board);
  }
  tlsPlugging = outer;
  Handles_unpin(managers);
}

void deliverSensorAttaches(Board *board) {
  std::unique_lock<std::mutex> lock(board->lock);
  std::vector<Handle *> sensors = Handles_pin(board->sensors);
  for (Handle *sensor : sensors) {
    Sensor_attachLocked(lock, sensor, board);
  }
  lock.unlock();
  Handles_unpin(sensors);
}

void deliverNewSensorAttaches(Board *board, const std::vector<Handle *> &old) {
  std::unique_lock<std::mutex> lock(board->lock);
  std::vector<Handle *> sensors;
  for (Handle *sensor : board->sensors) {
    if (std::find(old.begin(), old.end(), sensor) == old.end()) {
      sensors.push_back(sensor);
    }
  }
  Handles_pin(sensors);
  for (Handle *sensor : sensors) {
    Sensor_attachLocked(lock, sensor, board);
  }
  lock.unlock();
  Handles_unpin(sensors);
}

// Under the board's lock and the sensor's state lock: whether the sensor,
// open on that board, has a handler for this event. If so it is copied out
// and counted in as running under the same locks, so that a close either
// sees it running or comes before this check.
template <typename Handler>
bool Sensor_claim(Handle *sensor, Board *board, Handler Handle::*field, void *Handle::*userField, Handler *handler,
                  void **userPtr) {
  if (!sensor->open || sensor->board != board) {
    return false;
  }
  {
    std::lock_guard<std::mutex> handlers(sensor->handlersLock);
    *handler = sensor->*field;
    *userPtr = sensor->*userField;
  }
  if (*handler == nullptr) {
    return false;
  }
  sensor->running++;
  return true;
}

// The state is made while the library loads, on one thread, so that no two
// threads ever race to make it first.
__attribute__((constructor)) void World_makeState() {
  World_state();
}

}  // namespace

World &World_state() {
  static World *instance = new World;
  return *instance;
}

std::mutex &World_mutex() {
  return World_state().lock;
}

std::atomic<bool> closeWithoutWaiting{false};

// Mostly a yield, every fourth time a sleep long enough for a close (and a
// delete) on another thread to come first.
void Handler_pauseBeforeCall() {
  if (++tlsPauses % 4 == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  } else {
    std::this_thread::yield();
  }
}

void Handler_pauseInCall() {
  if (++tlsPauses % 8 == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// ---- Handles: pins and the handlers running now --------------------------

// How many of the handlers now running on this thread are the handle's.
int Handler_runningHere(const Handle *handle) {
  int count = 0;
  for (int i = 0; i < std::min(tlsRunningDepth, kMaxNesting); i++) {
    count += tlsRunning[i] == handle ? 1 : 0;
  }
  return count;
}

void Handle_pin(Handle *handle) {
  handle->refs.fetch_add(1);
}

void Handle_unpin(Handle *handle) {
  if (handle->refs.fetch_sub(1) == 1) {
    handle->magic = 0;
    delete handle;
  }
}

std::vector<Handle *> Handles_pin(const std::vector<Handle *> &handles) {
  for (Handle *handle : handles) {
    Handle_pin(handle);
  }
  return handles;
}

void Handles_unpin(const std::vector<Handle *> &handles) {
  for (Handle *handle : handles) {
    Handle_unpin(handle);
  }
}

void Handler_enter(Handle *handle) {
  int depth = tlsRunningDepth++;
  if (depth < kMaxNesting) {
    tlsRunning[depth] = handle;
  }
}

void Handler_leave() {
  tlsRunningDepth--;
}

// Sequentially consistent with the close's raise of closeWaiters and its
// read of running: either the close sees this handler gone, or this sees
// the close waiting and wakes it under the close lock.
void Handler_finish(Handle *handle) {
  handle->running.fetch_sub(1);
  if (handle->closeWaiters.load() > 0) {
    std::lock_guard<std::mutex> guard(World_state().closeLock);
    World_state().handlerFinished.notify_all();
  }
}

Board *World_existingBoard(int serialNumber) {
  World &w = World_state();
  std::shared_lock<std::shared_mutex> guard(w.boardsLock);
  auto found = w.boards.find(serialNumber);
  return found == w.boards.end() ? nullptr : found->second;
}

Board *World_board(int serialNumber) {
  if (Board *board = World_existingBoard(serialNumber)) {
    return board;
  }
  World &w = World_state();
  std::unique_lock<std::shared_mutex> guard(w.boardsLock);
  auto found = w.boards.find(serialNumber);
  if (found != w.boards.end()) {
    return found->second;
  }
  auto *board = new Board(serialNumber);
  Handle *entry = Handle_create(HandleKind::Entry);
  entry->serial.store(serialNumber, std::memory_order_relaxed);
  entry->board = board;
  Handle_showIdentity(entry);
  board->entry = entry;
  w.boards.emplace(serialNumber, board);
  return board;
}

std::vector<Board *> World_boards() {
  World &w = World_state();
  std::vector<Board *> boards;
  std::shared_lock<std::shared_mutex> guard(w.boardsLock);
  for (const auto &entry : w.boards) {
    boards.push_back(entry.second);
  }
  return boards;
}

// ---- Deliveries: the board's delivery lock is held ----------------------

bool Plug_isDelivering(const Board *board) {
  return tlsPlugging == board;
}

// The board's present and plugCount do not change while its delivery lock
// is held.
void Manager_deliverAttach(Handle *manager, Board *board) {
  bool isPresent;
  uint64_t plugCount;
  {
    std::lock_guard<std::mutex> guard(board->lock);
    isPresent = board->present;
    plugCount = board->plugCount;
  }
  std::unique_lock<std::mutex> lock(World_state().lock);
  if (!manager->open || !isPresent) {
    return;
  }
  uint64_t &reported = manager->reported[board->serial];
  if (reported == plugCount) {
    return;
  }
  reported = plugCount;
  CPhidgetManager_AttachHandler handler;
  void *userPtr;
  {
    std::lock_guard<std::mutex> handlers(manager->handlersLock);
    handler = manager->onManagerAttach;
    userPtr = manager->onManagerAttachPtr;
  }
  if (handler == nullptr) {
    return;
  }
  manager->running++;
  lock.unlock();
  CPhidgetHandle entry = Handle_asDevice(board->entry);
  Handler_callTracked(manager, [&] { handler(entry, userPtr); });
  Handler_finish(manager);
}

// Under the board's lock; the sensor pinned.
void Sensor_attachLocked(std::unique_lock<std::mutex> &lock, Handle *sensor, Board *board) {
  if (!board->present) {
    return;
  }
  CPhidget_AttachHandler handler = nullptr;
  void *userPtr = nullptr;
  {
    std::lock_guard<std::mutex> state(sensor->stateLock);
    if (!sensor->open || sensor->board != board || sensor->attached) {
      return;
    }
    sensor->attached = true;
    Handle_showIdentity(sensor);
    if (!Sensor_claim(sensor, board, &Handle::onAttach, &Handle::onAttachPtr, &handler, &userPtr)) {
      return;
    }
  }
  Handler_run(lock, sensor, [&] { handler(Handle_asDevice(sensor), userPtr); });
}

// An armed re-plug, inside an unplug: the board is present again, and the
// managers and the sensors opened on it hear of that, before the sensors of
// the old plug get their detach. Called and returns with the board's lock
// held in `lock`.
void Board_replugHeld(std::unique_lock<std::mutex> &lock, Board *board) {
  board->present = true;
  board->plugCount++;
  lock.unlock();
  deliverManagerAttaches(board);
  deliverSensorAttaches(board);
  lock.lock();
}

namespace {

// Under the board's lock: the sensor's detach handler, with its running
// count raised and the sensor marked as detaching, or null.
CPhidget_DetachHandler Sensor_claimDetach(Handle *sensor, Board *board, void **userPtr) {
  std::lock_guard<std::mutex> state(sensor->stateLock);
  if (!sensor->open || sensor->board != board || !sensor->attached) {
    return nullptr;
  }
  sensor->attached = false;
  CPhidget_DetachHandler handler = nullptr;
  if (Sensor_claim(sensor, board, &Handle::onDetach, &Handle::onDetachPtr, &handler, userPtr)) {
    sensor->detaching = true;
  }
  Handle_showIdentity(sensor);
  return handler;
}

// An armed re-plug is taken before the board's lock: the world lock is
// never held together with it, and present does not change meanwhile.
bool Board_takeReplug(Board *board) {
  if (replugsArmed.load(std::memory_order_relaxed) == 0 || !board->present) {
    return false;
  }
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.lock);
  bool isArmed = w.replug.erase(board->serial) > 0;
  replugsArmed.store(static_cast<int>(w.replug.size()), std::memory_order_relaxed);
  return isArmed;
}

}  // namespace

void Board_unplugHeld(Board *board) {
  bool isReplug = Board_takeReplug(board);
  std::unique_lock<std::mutex> lock(board->lock);
  if (!board->present) {
    return;
  }
  board->present = false;
  std::vector<Handle *> sensors = Handles_pin(board->sensors);
  if (isReplug) {
    Board_replugHeld(lock, board);
  }
  for (Handle *sensor : sensors) {
    void *userPtr = nullptr;
    CPhidget_DetachHandler handler = Sensor_claimDetach(sensor, board, &userPtr);
    if (handler == nullptr) {
      continue;
    }
    Handler_run(lock, sensor, [&] { handler(Handle_asDevice(sensor), userPtr); });
    std::lock_guard<std::mutex> state(sensor->stateLock);
    sensor->detaching = false;
    Handle_showIdentity(sensor);
  }
  lock.unlock();
  // The board is there again: a sensor opened on it by those detach
  // handlers attaches before this delivery ends, as one the managers'
  // handlers open attaches in the plug's. The old sensors stay detached.
  if (isReplug) {
    deliverNewSensorAttaches(board, sensors);
  }
  Handles_unpin(sensors);
}

// ---- World changes ----------------------------------------------------

// Managers first, in open order, then the sensors opened on that serial
// (including those the manager handlers just opened).
void World_plug(int serialNumber, const BoardInfo &info) {
  World_notePlugged(serialNumber);
  Board *board = World_board(serialNumber);
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  {
    std::lock_guard<std::mutex> guard(board->lock);
    {
      std::lock_guard<std::mutex> identity(board->identityLock);
      board->info = info;
    }
    if (board->present) {
      return;
    }
    board->present = true;
    board->plugCount++;
  }
  deliverManagerAttaches(board);
  deliverSensorAttaches(board);
}

void World_armReplug(int serialNumber) {
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.lock);
  w.replug.insert(serialNumber);
  replugsArmed.store(static_cast<int>(w.replug.size()), std::memory_order_relaxed);
}

// The reported plug count is forgotten, so that each manager's handler
// runs again; no sensor attach follows (tlsPlugging stays set across them,
// so a sensor they open waits for a plug of its own).
void World_reportAgain(int serialNumber) {
  Board *board = World_existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  {
    std::lock_guard<std::mutex> guard(board->lock);
    if (!board->present) {
      return;
    }
  }
  std::vector<Handle *> managers = pinManagers();
  const Board *outer = tlsPlugging;
  tlsPlugging = board;
  for (Handle *manager : managers) {
    {
      std::lock_guard<std::mutex> guard(World_state().lock);
      manager->reported.erase(board->serial);
    }
    Manager_deliverAttach(manager, board);
  }
  tlsPlugging = outer;
  Handles_unpin(managers);
}

void World_unplug(int serialNumber) {
  Board *board = World_existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  Board_unplugHeld(board);
}

void World_raiseError(int serialNumber, int code, const char *text) {
  Board *board = World_existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  std::unique_lock<std::mutex> lock(board->lock);
  std::vector<Handle *> sensors = Handles_pin(board->sensors);
  for (Handle *sensor : sensors) {
    CPhidget_ErrorHandler handler = nullptr;
    void *userPtr = nullptr;
    {
      std::lock_guard<std::mutex> state(sensor->stateLock);
      if (!Sensor_claim(sensor, board, &Handle::onError, &Handle::onErrorPtr, &handler, &userPtr)) {
        continue;
      }
    }
    Handler_run(lock, sensor, [&] {
      char *copy = ErrorText_copy(text);
      handler(Handle_asDevice(sensor), userPtr, code, copy);
      ErrorText_retire(copy);
    });
  }
  lock.unlock();
  Handles_unpin(sensors);
}

}  // namespace CalorixSim
