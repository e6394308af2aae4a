// The simulated world: its boards, the pins and tracking of handles, and
// the delivery of handlers when boards are plugged, unplugged or raise
// errors.
//
// Delivery: every plug, unplug, error and attach check of a board holds that
// board's delivery lock across its handler calls, so one handle's handlers
// never overlap and a handle sees its attach before its detach. The world
// lock is only held to read or change state, never across a handler: a
// handler may call any operation of the library, from any thread.
//
// Library threads that hold a handle pointer across an unlocked stretch pin
// it (refs); a deleted handle is freed when its last pin goes.
#include <algorithm>

#include "world.h"

namespace CalorixSim {
namespace {

// Plain thread-locals only: nothing to destroy when a thread ends.
constexpr int kMaxNesting = 32;
CALORIX_SIM_THREAD_LOCAL Handle *tlsRunning[kMaxNesting];
CALORIX_SIM_THREAD_LOCAL int tlsRunningDepth = 0;
// The board whose plug this thread is delivering to the managers now.
CALORIX_SIM_THREAD_LOCAL const Board *tlsPlugging = nullptr;

Board *existingBoard(int serialNumber) {
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.lock);
  auto found = w.boards.find(serialNumber);
  return found == w.boards.end() ? nullptr : found->second;
}

// The managers' handlers of a plug; the caller delivers the sensors'
// attaches after them.
void deliverManagerAttaches(const std::vector<Handle *> &managers, Board *board) {
  const Board *outer = tlsPlugging;
  tlsPlugging = board;
  for (Handle *manager : managers) {
    Manager_deliverAttach(manager, board);
  }
  tlsPlugging = outer;
}

void deliverSensorAttaches(Board *board) {
  std::unique_lock<std::mutex> lock(World_state().lock);
  std::vector<Handle *> sensors = World_pinSensorsOf(board->serial);
  for (Handle *sensor : sensors) {
    Sensor_attachLocked(lock, sensor, board);
  }
  Handles_unpin(sensors);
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

// ---- Handles: pins and the handlers running now --------------------------

// How many of the handlers now running on this thread are the handle's.
int Handler_runningHere(const Handle *handle) {
  int count = 0;
  for (int i = 0; i < std::min(tlsRunningDepth, kMaxNesting); i++) {
    count += tlsRunning[i] == handle ? 1 : 0;
  }
  return count;
}

// Under the world lock.
void Handle_pin(Handle *handle) {
  handle->refs++;
}

void Handle_unpin(Handle *handle) {
  if (--handle->refs == 0 && handle->deleted) {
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

std::vector<Handle *> World_pinSensorsOf(int serialNumber) {
  World &w = World_state();
  auto found = w.sensors.find(serialNumber);
  if (found == w.sensors.end()) {
    return {};
  }
  return Handles_pin(found->second);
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

Board *World_boardLocked(int serialNumber) {
  World &w = World_state();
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

// ---- Deliveries: the board's delivery lock is held ----------------------

bool Plug_isDelivering(const Board *board) {
  return tlsPlugging == board;
}

void Manager_deliverAttach(Handle *manager, Board *board) {
  World &w = World_state();
  std::unique_lock<std::mutex> lock(w.lock);
  if (!manager->open || !board->present) {
    return;
  }
  uint64_t &reported = manager->reported[board->serial];
  if (reported == board->plugCount) {
    return;
  }
  reported = board->plugCount;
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
  CPhidgetHandle entry = Handle_asDevice(board->entry);
  Handler_run(lock, manager, [&] { handler(entry, userPtr); });
}

// Under the world lock; the sensor pinned.
void Sensor_attachLocked(std::unique_lock<std::mutex> &lock, Handle *sensor, Board *board) {
  if (!sensor->open || sensor->board != board || sensor->attached || !board->present) {
    return;
  }
  sensor->attached = true;
  Handle_showIdentity(sensor);
  CPhidget_AttachHandler handler;
  void *userPtr;
  {
    std::lock_guard<std::mutex> handlers(sensor->handlersLock);
    handler = sensor->onAttach;
    userPtr = sensor->onAttachPtr;
  }
  if (handler != nullptr) {
    Handler_run(lock, sensor, [&] { handler(Handle_asDevice(sensor), userPtr); });
  }
}

// An armed re-plug, inside an unplug: the board is present again, and the
// managers and the sensors opened on it hear of that, before the sensors of
// the old plug get their detach. Called and returns with the world lock
// held in `lock`.
void Board_replugHeld(std::unique_lock<std::mutex> &lock, Board *board) {
  World &w = World_state();
  board->present = true;
  board->plugCount++;
  std::vector<Handle *> managers = Handles_pin(w.managers);
  lock.unlock();
  deliverManagerAttaches(managers, board);
  deliverSensorAttaches(board);
  lock.lock();
  Handles_unpin(managers);
}

void Board_unplugHeld(Board *board) {
  std::unique_lock<std::mutex> lock(World_state().lock);
  if (!board->present) {
    return;
  }
  board->present = false;
  std::vector<Handle *> sensors = World_pinSensorsOf(board->serial);
  if (World_state().replug.erase(board->serial) > 0) {
    Board_replugHeld(lock, board);
  }
  for (Handle *sensor : sensors) {
    if (!sensor->open || sensor->board != board || !sensor->attached) {
      continue;
    }
    sensor->attached = false;
    CPhidget_DetachHandler handler;
    void *userPtr;
    {
      std::lock_guard<std::mutex> handlers(sensor->handlersLock);
      handler = sensor->onDetach;
      userPtr = sensor->onDetachPtr;
    }
    if (handler != nullptr) {
      sensor->detaching = true;
      Handler_run(lock, sensor, [&] { handler(Handle_asDevice(sensor), userPtr); });
      sensor->detaching = false;
    }
    Handle_showIdentity(sensor);
  }
  Handles_unpin(sensors);
}

// ---- World changes ----------------------------------------------------

Board *World_board(int serialNumber) {
  std::lock_guard<std::mutex> guard(World_state().lock);
  return World_boardLocked(serialNumber);
}

// Managers first, in open order, then the sensors opened on that serial
// (including those the manager handlers just opened).
void World_plug(int serialNumber, const BoardInfo &info) {
  Board *board = World_board(serialNumber);
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  std::vector<Handle *> managers;
  {
    std::lock_guard<std::mutex> guard(World_state().lock);
    {
      std::lock_guard<std::mutex> identity(board->identityLock);
      board->info = info;
    }
    if (board->present) {
      return;
    }
    board->present = true;
    board->plugCount++;
    managers = Handles_pin(World_state().managers);
  }
  deliverManagerAttaches(managers, board);
  {
    std::lock_guard<std::mutex> guard(World_state().lock);
    Handles_unpin(managers);
  }
  deliverSensorAttaches(board);
}

void World_armReplug(int serialNumber) {
  std::lock_guard<std::mutex> guard(World_state().lock);
  World_state().replug.insert(serialNumber);
}

void World_unplug(int serialNumber) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  Board_unplugHeld(board);
}

void World_raiseError(int serialNumber, int code, const char *text) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  std::unique_lock<std::mutex> lock(World_state().lock);
  std::vector<Handle *> sensors = World_pinSensorsOf(serialNumber);
  for (Handle *sensor : sensors) {
    CPhidget_ErrorHandler handler;
    void *userPtr;
    {
      std::lock_guard<std::mutex> handlers(sensor->handlersLock);
      handler = sensor->onError;
      userPtr = sensor->onErrorPtr;
    }
    if (!sensor->open || sensor->board != board || handler == nullptr) {
      continue;
    }
    Handler_run(lock, sensor, [&] {
      char *copy = ErrorText_copy(text);
      handler(Handle_asDevice(sensor), userPtr, code, copy);
      ErrorText_retire(copy);
    });
  }
  Handles_unpin(sensors);
}

void World_update(int serialNumber, const BoardInfo &values, unsigned fields) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(World_state().lock);
  std::lock_guard<std::mutex> identity(board->identityLock);
  BoardInfo &info = board->info;
  if (fields & CALORIX_SIM_FIELD_DEVICE_ID) {
    info.deviceId = values.deviceId;
  }
  if (fields & CALORIX_SIM_FIELD_DEVICE_CLASS) {
    info.deviceClass = values.deviceClass;
  }
  if (fields & CALORIX_SIM_FIELD_DEVICE_NAME) {
    info.deviceName = values.deviceName;
  }
  if (fields & CALORIX_SIM_FIELD_DEVICE_VERSION) {
    info.deviceVersion = values.deviceVersion;
  }
  if (fields & CALORIX_SIM_FIELD_INPUTS) {
    info.inputs = values.inputs;
  }
  if (fields & CALORIX_SIM_FIELD_AMBIENT) {
    info.ambient = values.ambient;
  }
  if (fields & CALORIX_SIM_FIELD_AMBIENT_MAX) {
    info.ambientMax = values.ambientMax;
  }
  if (fields & CALORIX_SIM_FIELD_AMBIENT_MIN) {
    info.ambientMin = values.ambientMin;
  }
}

void World_setTemperature(int serialNumber, int input, double value) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(World_state().lock);
  if (input >= 0 && static_cast<size_t>(input) < board->info.inputs.size()) {
    board->info.inputs[input].temperature = value;
  }
}

void World_setAmbient(int serialNumber, double value) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(World_state().lock);
  board->info.ambient = value;
}

std::vector<int> World_presentSerials() {
  std::vector<int> serials;
  std::lock_guard<std::mutex> guard(World_state().lock);
  for (const auto &entry : World_state().boards) {
    if (entry.second->present) {
      serials.push_back(entry.first);
    }
  }
  return serials;
}

}  // namespace CalorixSim
