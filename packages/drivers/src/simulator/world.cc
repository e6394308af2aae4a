// The simulated world: boards, handles, the dispatcher thread and the
// delivery of handlers.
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
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>

#include "world.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALORIX_SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CALORIX_SIM_ASAN 1
#endif

namespace CalorixSim {
namespace {

struct World {
  std::mutex lock;
  std::condition_variable handlerFinished;                 // a handler some close waits for has returned
  std::map<int, Board *> boards;                           // ascending serials
  std::vector<Handle *> managers;                          // open managers, in open order
  std::unordered_map<int, std::vector<Handle *>> sensors;  // open sensors by serial, in open order
  std::set<int> bounce;
};

World &world() {
  static World *instance = new World;
  return *instance;
}

std::atomic<int> nextHandleId{1};
std::atomic<int> bounceArmed{0};

// Plain thread-locals only: nothing to destroy when a thread ends.
constexpr int kMaxNesting = 32;
thread_local bool tlsLibraryThread = false;
thread_local bool tlsDispatcherThread = false;
thread_local Handle *tlsRunning[kMaxNesting];
thread_local int tlsRunningDepth = 0;

CPhidgetHandle asDevice(Handle *handle) {
  return reinterpret_cast<CPhidgetHandle>(handle);
}

// How many of the handlers now running on this thread are the handle's.
int runningHere(const Handle *handle) {
  int count = 0;
  for (int i = 0; i < std::min(tlsRunningDepth, kMaxNesting); i++) {
    count += tlsRunning[i] == handle ? 1 : 0;
  }
  return count;
}

// Under the world lock.
void pin(Handle *handle) {
  handle->refs++;
}

void unpin(Handle *handle) {
  if (--handle->refs == 0 && handle->deleted) {
    handle->magic = 0;
    delete handle;
  }
}

std::vector<Handle *> pinnedCopy(const std::vector<Handle *> &handles) {
  for (Handle *handle : handles) {
    pin(handle);
  }
  return handles;
}

std::vector<Handle *> pinnedSensorsOf(int serialNumber) {
  World &w = world();
  auto found = w.sensors.find(serialNumber);
  if (found == w.sensors.end()) {
    return {};
  }
  return pinnedCopy(found->second);
}

void unpinAll(const std::vector<Handle *> &handles) {
  for (Handle *handle : handles) {
    unpin(handle);
  }
}

// Runs a handler of the handle, marked as running on this thread (so that a
// close from inside it does not wait for itself) and timed.
template <typename Handler>
void callTracked(Handle *handle, Handler handler) {
  int depth = tlsRunningDepth++;
  if (depth < kMaxNesting) {
    tlsRunning[depth] = handle;
  }
  uint64_t start = HandlerStats_start();
  handler();
  if (start != 0) {
    HandlerStats_record(start);
  }
  tlsRunningDepth--;
}

// Called with the world lock held in `lock`, the handle pinned; returns with
// it held again. The handler itself runs unlocked.
template <typename Handler>
void runHandler(std::unique_lock<std::mutex> &lock, Handle *handle, Handler handler) {
  handle->running++;
  lock.unlock();
  callTracked(handle, handler);
  lock.lock();
  handle->running--;
  if (handle->closeWaiters > 0) {
    world().handlerFinished.notify_all();
  }
}

Board *boardLocked(int serialNumber) {
  World &w = world();
  auto found = w.boards.find(serialNumber);
  if (found != w.boards.end()) {
    return found->second;
  }
  auto *board = new Board(serialNumber);
  auto *entry = new Handle;
  entry->kind = HandleKind::Entry;
  entry->id = nextHandleId.fetch_add(1, std::memory_order_relaxed);
  entry->serial.store(serialNumber, std::memory_order_relaxed);
  entry->board = board;
  board->entry = entry;
  w.boards.emplace(serialNumber, board);
  return board;
}

Board *existingBoard(int serialNumber) {
  World &w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  auto found = w.boards.find(serialNumber);
  return found == w.boards.end() ? nullptr : found->second;
}

// ---- Error texts -------------------------------------------------------

// A handler's error text is the library's only while the handler runs: it
// is overwritten right after. Outside address-sanitizer builds the buffer
// then stays allocated for the next kTextsKept errors, so a module that kept
// the pointer reads the overwritten bytes rather than random memory; with
// the sanitizer it is freed at once so that such a read is reported.
constexpr int kTextsKept = 64;
constexpr unsigned char kTextPoison = 0xDB;

struct KeptTexts {
  std::mutex lock;
  char *ring[kTextsKept] = {};
  int next = 0;
};

KeptTexts &keptTexts() {
  static KeptTexts *instance = new KeptTexts;
  return *instance;
}

char *ErrorText_copy(const char *text) {
  const char *source = text != nullptr ? text : "";
  size_t length = std::strlen(source);
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, source, length + 1);
  }
  return copy;
}

void ErrorText_retire(char *text) {
  if (text == nullptr) {
    return;
  }
  std::memset(text, kTextPoison, std::strlen(text));
#if defined(CALORIX_SIM_ASAN)
  std::free(text);
#else
  KeptTexts &kept = keptTexts();
  char *oldest;
  {
    std::lock_guard<std::mutex> guard(kept.lock);
    oldest = kept.ring[kept.next];
    kept.ring[kept.next] = text;
    kept.next = (kept.next + 1) % kTextsKept;
  }
  std::free(oldest);
#endif
}

// ---- Deliveries: the board's delivery lock is held ----------------------

void deliverManagerAttach(Handle *manager, Board *board) {
  World &w = world();
  std::unique_lock<std::mutex> lock(w.lock);
  if (!manager->open || !board->present) {
    return;
  }
  uint64_t &reported = manager->reported[board->serial];
  if (reported == board->plugCount) {
    return;
  }
  reported = board->plugCount;
  CPhidgetManager_AttachHandler handler = manager->onManagerAttach;
  void *userPtr = manager->onManagerAttachPtr;
  if (handler == nullptr) {
    return;
  }
  CPhidgetHandle entry = asDevice(board->entry);
  runHandler(lock, manager, [&] { handler(entry, userPtr); });
}

// Under the world lock; the sensor pinned.
void attachLocked(std::unique_lock<std::mutex> &lock, Handle *sensor, Board *board) {
  if (!sensor->open || sensor->board != board || sensor->attached || !board->present) {
    return;
  }
  sensor->attached = true;
  CPhidget_AttachHandler handler = sensor->onAttach;
  void *userPtr = sensor->onAttachPtr;
  if (handler != nullptr) {
    runHandler(lock, sensor, [&] { handler(asDevice(sensor), userPtr); });
  }
}

void deliverSensorAttaches(Board *board) {
  std::unique_lock<std::mutex> lock(world().lock);
  std::vector<Handle *> sensors = pinnedSensorsOf(board->serial);
  for (Handle *sensor : sensors) {
    attachLocked(lock, sensor, board);
  }
  unpinAll(sensors);
}

void unplugHeld(Board *board) {
  std::unique_lock<std::mutex> lock(world().lock);
  if (!board->present) {
    return;
  }
  board->present = false;
  std::vector<Handle *> sensors = pinnedSensorsOf(board->serial);
  for (Handle *sensor : sensors) {
    if (!sensor->open || sensor->board != board || !sensor->attached) {
      continue;
    }
    sensor->attached = false;
    CPhidget_DetachHandler handler = sensor->onDetach;
    void *userPtr = sensor->onDetachPtr;
    if (handler != nullptr) {
      sensor->detaching = true;
      runHandler(lock, sensor, [&] { handler(asDevice(sensor), userPtr); });
      sensor->detaching = false;
    }
  }
  unpinAll(sensors);
}

void attachCheck(Handle *sensor, Board *board) {
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  std::unique_lock<std::mutex> lock(world().lock);
  attachLocked(lock, sensor, board);
  unpin(sensor);
}

void bounceNow(Handle *sensor, Board *board) {
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  {
    std::unique_lock<std::mutex> lock(world().lock);
    attachLocked(lock, sensor, board);
  }
  unplugHeld(board);
  std::lock_guard<std::mutex> guard(world().lock);
  unpin(sensor);
}

// Handlers never run on a thread of the module's own: from one, the bounce
// runs on the dispatcher while CPhidget_open waits for it.
void runBounce(Handle *sensor, Board *board) {
  if (tlsLibraryThread) {
    bounceNow(sensor, board);
    return;
  }
  struct Done {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  Dispatcher_post([sensor, board, done] {
    bounceNow(sensor, board);
    std::lock_guard<std::mutex> guard(done->lock);
    done->done = true;
    done->finished.notify_all();
  });
  std::unique_lock<std::mutex> wait(done->lock);
  done->finished.wait(wait, [&] { return done->done; });
}

void scanForManager(Handle *manager) {
  World &w = world();
  std::vector<Board *> present;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    for (const auto &entry : w.boards) {
      if (entry.second->present) {
        present.push_back(entry.second);
      }
    }
  }
  for (Board *board : present) {
    std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
    deliverManagerAttach(manager, board);
  }
  std::lock_guard<std::mutex> guard(w.lock);
  unpin(manager);
}

void eraseHandle(std::vector<Handle *> &handles, Handle *handle) {
  handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
}

struct Interned {
  std::mutex lock;
  std::unordered_set<std::string> texts;  // elements never move
};

Interned &internedTexts() {
  static Interned *instance = new Interned;
  return *instance;
}

// ---- The dispatcher ---------------------------------------------------

struct Dispatcher {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  bool busy = false;
  bool started = false;
};

Dispatcher &dispatcher() {
  static Dispatcher *instance = new Dispatcher;
  return *instance;
}

void Dispatcher_run() {
  Thread_markLibrary();
  tlsDispatcherThread = true;
  Dispatcher &d = dispatcher();
  std::unique_lock<std::mutex> lock(d.lock);
  for (;;) {
    d.wake.wait(lock, [&] { return !d.queue.empty(); });
    std::function<void()> action = std::move(d.queue.front());
    d.queue.pop_front();
    d.busy = true;
    lock.unlock();
    action();
    action = nullptr;
    lock.lock();
    d.busy = false;
    if (d.queue.empty()) {
      d.idle.notify_all();
    }
  }
}

// The state is made while the library loads, on one thread, so that no two
// threads ever race to make it first.
__attribute__((constructor)) void World_makeState() {
  world();
  keptTexts();
  internedTexts();
  dispatcher();
}

}  // namespace

// ---- Shared state -------------------------------------------------------

std::mutex &World_mutex() {
  return world().lock;
}

const char *Intern(const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  Interned &interned = internedTexts();
  std::lock_guard<std::mutex> guard(interned.lock);
  return interned.texts.emplace(text).first->c_str();
}

Handle *Handle_create(HandleKind kind) {
  auto *handle = new Handle;
  handle->kind = kind;
  handle->id = nextHandleId.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

int Handle_identityBoard(Handle *handle, Board **board) {
  switch (handle->kind) {
    case HandleKind::Entry:
      *board = handle->board;
      return CALORIX_SIM_OK;
    case HandleKind::Sensor:
      if (!handle->open || !(handle->attached || handle->detaching)) {
        return CALORIX_SIM_NOT_ATTACHED;
      }
      *board = handle->board;
      return CALORIX_SIM_OK;
    default:
      return CALORIX_SIM_WRONG_HANDLE;
  }
}

int Handle_readingBoard(Handle *handle, Board **board) {
  if (handle->kind != HandleKind::Sensor) {
    return CALORIX_SIM_WRONG_HANDLE;
  }
  if (!handle->open || !handle->attached) {
    return CALORIX_SIM_NOT_ATTACHED;
  }
  *board = handle->board;
  return CALORIX_SIM_OK;
}

// ---- Handle life cycle ------------------------------------------------

int Sensor_open(Handle *sensor, int serialNumber, bool *bounce) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  World &w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (sensor->open) {
    return CALORIX_SIM_BAD_STATE;
  }
  Board *board = boardLocked(serialNumber);
  sensor->open = true;
  sensor->attached = false;
  sensor->board = board;
  sensor->serial.store(serialNumber, std::memory_order_relaxed);
  w.sensors[serialNumber].push_back(sensor);
  pin(sensor);  // for Sensor_afterOpen
  *bounce = bounceArmed.load(std::memory_order_relaxed) > 0 && board->present && w.bounce.erase(serialNumber) > 0;
  if (*bounce) {
    bounceArmed.store(static_cast<int>(w.bounce.size()), std::memory_order_relaxed);
  }
  return CALORIX_SIM_OK;
}

void Sensor_afterOpen(Handle *sensor, bool bounce) {
  Board *board;
  {
    std::lock_guard<std::mutex> guard(world().lock);
    board = sensor->board;
    if (board == nullptr) {  // closed meanwhile by another thread
      unpin(sensor);
      return;
    }
  }
  if (bounce) {
    runBounce(sensor, board);
  } else {
    Dispatcher_post([sensor, board] { attachCheck(sensor, board); });
  }
}

int Manager_open(Handle *manager) {
  World &w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (manager->open) {
    return CALORIX_SIM_BAD_STATE;
  }
  manager->open = true;
  manager->reported.clear();
  w.managers.push_back(manager);
  pin(manager);  // for the scan
  return CALORIX_SIM_OK;
}

void Manager_afterOpen(Handle *manager) {
  Dispatcher_post([manager] { scanForManager(manager); });
}

// No handler of the handle starts after the state change below. Handlers of
// it still running on other threads are waited for; those running on this
// thread (a handler closing its own handle) are not.
int Handle_close(Handle *handle) {
  World &w = world();
  std::unique_lock<std::mutex> lock(w.lock);
  if (!handle->open) {
    return CALORIX_SIM_OK;
  }
  handle->open = false;
  handle->attached = false;
  handle->detaching = false;
  if (handle->kind == HandleKind::Manager) {
    eraseHandle(w.managers, handle);
    handle->reported.clear();
  } else {
    auto found = w.sensors.find(handle->serial.load(std::memory_order_relaxed));
    if (found != w.sensors.end()) {
      eraseHandle(found->second, handle);
    }
    handle->board = nullptr;
    handle->serial.store(0, std::memory_order_relaxed);
  }
  int here = runningHere(handle);
  auto finished = [&] { return handle->running + handle->burstRunning.load() <= here; };
  if (!finished()) {
    handle->closeWaiters++;
    w.handlerFinished.wait(lock, finished);
    handle->closeWaiters--;
  }
  return CALORIX_SIM_OK;
}

int Handle_delete(Handle *handle) {
  Handle_close(handle);
  std::lock_guard<std::mutex> guard(world().lock);
  handle->deleted = true;
  pin(handle);
  unpin(handle);  // frees it unless a library thread still holds it
  return CALORIX_SIM_OK;
}

int Manager_attachedDevices(Handle *manager, CPhidgetHandle **devices, int *count) {
  std::vector<Handle *> entries;
  {
    World &w = world();
    std::lock_guard<std::mutex> guard(w.lock);
    if (manager->open) {
      for (const auto &entry : w.boards) {
        if (entry.second->present) {
          entries.push_back(entry.second->entry);
        }
      }
    }
  }
  auto *array =
      static_cast<CPhidgetHandle *>(std::malloc(sizeof(CPhidgetHandle) * std::max<size_t>(entries.size(), 1)));
  if (array == nullptr) {
    return CALORIX_SIM_NO_MEMORY;
  }
  for (size_t i = 0; i < entries.size(); i++) {
    array[i] = asDevice(entries[i]);
  }
  *devices = array;
  *count = static_cast<int>(entries.size());
  return CALORIX_SIM_OK;
}

// ---- World changes ----------------------------------------------------

Board *World_board(int serialNumber) {
  std::lock_guard<std::mutex> guard(world().lock);
  return boardLocked(serialNumber);
}

// Managers first, in open order, then the sensors opened on that serial
// (including those the manager handlers just opened).
void World_plug(int serialNumber, const BoardInfo &info) {
  Board *board = World_board(serialNumber);
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  std::vector<Handle *> managers;
  {
    std::lock_guard<std::mutex> guard(world().lock);
    board->info = info;
    if (board->present) {
      return;
    }
    board->present = true;
    board->plugCount++;
    managers = pinnedCopy(world().managers);
  }
  for (Handle *manager : managers) {
    deliverManagerAttach(manager, board);
  }
  {
    std::lock_guard<std::mutex> guard(world().lock);
    unpinAll(managers);
  }
  deliverSensorAttaches(board);
}

void World_unplug(int serialNumber) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  unplugHeld(board);
}

void World_raiseError(int serialNumber, int code, const char *text) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  std::unique_lock<std::mutex> lock(world().lock);
  std::vector<Handle *> sensors = pinnedSensorsOf(serialNumber);
  for (Handle *sensor : sensors) {
    if (!sensor->open || sensor->board != board || sensor->onError == nullptr) {
      continue;
    }
    CPhidget_ErrorHandler handler = sensor->onError;
    void *userPtr = sensor->onErrorPtr;
    runHandler(lock, sensor, [&] {
      char *copy = ErrorText_copy(text);
      handler(asDevice(sensor), userPtr, code, copy);
      ErrorText_retire(copy);
    });
  }
  unpinAll(sensors);
}

void World_update(int serialNumber, const BoardInfo &values, unsigned fields) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(world().lock);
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
  std::lock_guard<std::mutex> guard(world().lock);
  if (input >= 0 && static_cast<size_t>(input) < board->info.inputs.size()) {
    board->info.inputs[input].temperature = value;
  }
}

void World_setAmbient(int serialNumber, double value) {
  Board *board = existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(world().lock);
  board->info.ambient = value;
}

std::vector<int> World_presentSerials() {
  std::vector<int> serials;
  std::lock_guard<std::mutex> guard(world().lock);
  for (const auto &entry : world().boards) {
    if (entry.second->present) {
      serials.push_back(entry.first);
    }
  }
  return serials;
}

void World_armBounce(int serialNumber) {
  World &w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  w.bounce.insert(serialNumber);
  bounceArmed.store(static_cast<int>(w.bounce.size()), std::memory_order_relaxed);
}

BoardInfo BoardInfo_from(const CalorixSimBoard &board) {
  BoardInfo info;
  info.deviceId = board.deviceId;
  info.deviceClass = board.deviceClass;
  info.deviceVersion = board.deviceVersion;
  info.deviceName = Intern(board.deviceName);
  for (int i = 0; i < board.inputCount; i++) {
    const CalorixSimInput &input = board.inputs[i];
    info.inputs.push_back({input.temperature, input.temperatureMax, input.temperatureMin, input.thermocoupleType});
  }
  info.ambient = board.ambient;
  info.ambientMax = board.ambientMax;
  info.ambientMin = board.ambientMin;
  return info;
}

// The same board the control module plugs by default: four type-K inputs.
BoardInfo BoardInfo_default(int /*serialNumber*/, int deviceId) {
  BoardInfo info;
  info.deviceId = deviceId;
  info.deviceClass = CALORIX_SIM_CLASS_TEMPERATURE_SENSOR;
  info.deviceVersion = 100;
  info.deviceName = Intern("Simulated Temperature Sensor");
  for (int i = 0; i < 4; i++) {
    info.inputs.push_back({20.0 + 1.5 * i, 1250.0, -200.0, 1});
  }
  info.ambient = 22.0;
  info.ambientMax = 85.0;
  info.ambientMin = -40.0;
  return info;
}

// ---- Bursts -------------------------------------------------------------

std::vector<BurstTarget> Burst_pinTargets(int pins) {
  World &w = world();
  std::vector<BurstTarget> targets;
  std::lock_guard<std::mutex> guard(w.lock);
  for (const auto &entry : w.boards) {
    auto found = w.sensors.find(entry.first);
    if (found == w.sensors.end()) {
      continue;
    }
    for (Handle *sensor : found->second) {
      if (sensor->open && sensor->attached && sensor->board == entry.second && sensor->onAttach != nullptr) {
        sensor->refs += pins;
        targets.push_back({sensor, entry.second});
      }
    }
  }
  return targets;
}

void Burst_unpinTargets(const std::vector<BurstTarget> &targets) {
  std::lock_guard<std::mutex> guard(world().lock);
  for (const BurstTarget &target : targets) {
    unpin(target.sensor);
  }
}

// The delivery lock keeps one handle's handlers from overlapping and orders
// them against the board's plug and unplug deliveries. The world lock is
// only taken for the state check: a close either comes first (the check
// fails) or finds burstRunning raised and waits. The handler is left without
// it, as the world lock is the one every identity read of the handler takes
// too; only a close already waiting needs it, to be woken. (The decrement
// and the waiter count are sequentially consistent: either the close sees
// the decrement or the burst sees the waiter.)
bool Burst_deliverAttach(const BurstTarget &target) {
  std::lock_guard<std::recursive_mutex> delivery(target.board->deliveryLock);
  Handle *sensor = target.sensor;
  CPhidget_AttachHandler handler;
  void *userPtr;
  {
    std::lock_guard<std::mutex> guard(world().lock);
    if (!sensor->open || !sensor->attached || sensor->board != target.board || sensor->onAttach == nullptr) {
      return false;
    }
    handler = sensor->onAttach;
    userPtr = sensor->onAttachPtr;
    sensor->burstRunning.fetch_add(1);
  }
  callTracked(sensor, [&] { handler(asDevice(sensor), userPtr); });
  sensor->burstRunning.fetch_sub(1);
  if (sensor->closeWaiters.load() > 0) {
    std::lock_guard<std::mutex> guard(world().lock);
    world().handlerFinished.notify_all();
  }
  return true;
}

// ---- Threads ----------------------------------------------------------

void Dispatcher_post(std::function<void()> action) {
  Dispatcher &d = dispatcher();
  std::lock_guard<std::mutex> guard(d.lock);
  d.queue.push_back(std::move(action));
  if (!d.started) {
    d.started = true;
    std::thread(Dispatcher_run).detach();  // never joined: it outlives the process's exit
  }
  d.wake.notify_one();
}

bool Dispatcher_settle(int timeoutMs) {
  if (tlsDispatcherThread) {
    return false;
  }
  Dispatcher &d = dispatcher();
  std::unique_lock<std::mutex> lock(d.lock);
  return d.idle.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                         [&] { return d.queue.empty() && !d.busy; });
}

void Thread_markLibrary() {
  tlsLibraryThread = true;
}

bool Thread_isLibrary() {
  return tlsLibraryThread;
}

}  // namespace CalorixSim

extern "C" PHIDGET_API int calorixSim_errorTextsKept(void) {
#if defined(CALORIX_SIM_ASAN)
  return 0;
#else
  return 1;
#endif
}
