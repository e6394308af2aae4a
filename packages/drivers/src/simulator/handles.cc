// The handles' life cycle: creating, opening (with the attach check, the
// manager's scan and the armed bounce it queues), closing and deleting.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "world.h"

namespace CalorixSim {
namespace {

std::atomic<int> nextHandleId{1};
std::atomic<int> bounceArmed{0};

void attachCheck(Handle *sensor, Board *board) {
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  std::unique_lock<std::mutex> lock(board->lock);
  Sensor_attachLocked(lock, sensor, board);
  lock.unlock();
  Handle_unpin(sensor);
}

void bounceNow(Handle *sensor, Board *board) {
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  {
    std::unique_lock<std::mutex> lock(board->lock);
    Sensor_attachLocked(lock, sensor, board);
  }
  Board_unplugHeld(board);
  Handle_unpin(sensor);
}

// Handlers never run on a thread of the module's own: from one, the bounce
// runs on the dispatcher while CPhidget_open waits for it.
void runBounce(Handle *sensor, Board *board) {
  if (Thread_isLibrary()) {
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

bool Board_isPresent(Board *board) {
  std::lock_guard<std::mutex> guard(board->lock);
  return board->present;
}

void scanForManager(Handle *manager) {
  for (Board *board : World_boards()) {
    if (!Board_isPresent(board)) {
      continue;
    }
    std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
    Manager_deliverAttach(manager, board);
  }
  Handle_unpin(manager);
}

void eraseHandle(std::vector<Handle *> &handles, Handle *handle) {
  handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
}

// The next open of that serial bounces, once.
bool World_takeBounce(int serialNumber) {
  if (bounceArmed.load(std::memory_order_relaxed) == 0) {
    return false;
  }
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.lock);
  bool isArmed = w.bounce.erase(serialNumber) > 0;
  bounceArmed.store(static_cast<int>(w.bounce.size()), std::memory_order_relaxed);
  return isArmed;
}

// Waits until no handler of the handle runs on another thread: `here` of
// its running ones are on this thread (a handler closing its own handle).
// A handler that was about to start when the close changed the state was
// counted in before, under the same lock. With closeWithoutWaiting the
// close waits for none of them.
void Handle_waitForHandlers(Handle *handle, int here) {
  if (closeWithoutWaiting.load()) {
    return;
  }
  auto isFinished = [&] { return handle->running.load() + handle->burstRunning.load() <= here; };
  if (isFinished()) {
    return;
  }
  World &w = World_state();
  handle->closeWaiters++;
  {
    std::unique_lock<std::mutex> lock(w.closeLock);
    w.handlerFinished.wait(lock, isFinished);
  }
  handle->closeWaiters--;
}

int Manager_close(Handle *manager) {
  World &w = World_state();
  {
    std::lock_guard<std::mutex> guard(w.lock);
    if (!manager->open) {
      return CALORIX_SIM_OK;
    }
    manager->open = false;
    eraseHandle(w.managers, manager);
    manager->reported.clear();
  }
  Handle_waitForHandlers(manager, Handler_runningHere(manager));
  return CALORIX_SIM_OK;
}

// The board a sensor is open on, with that board's lock held in `lock`, or
// null when it is closed. Its board changes only under both locks, so it
// is read again once the board's lock is held.
Board *Sensor_lockBoard(Handle *sensor, std::unique_lock<std::mutex> &lock) {
  for (;;) {
    Board *board;
    {
      std::lock_guard<std::mutex> state(sensor->stateLock);
      if (!sensor->open) {
        return nullptr;
      }
      board = sensor->board;
    }
    lock = std::unique_lock<std::mutex>(board->lock);
    std::lock_guard<std::mutex> state(sensor->stateLock);
    if (sensor->open && sensor->board == board) {
      return board;
    }
    lock.unlock();
  }
}

int Sensor_close(Handle *sensor) {
  std::unique_lock<std::mutex> lock;
  Board *board = Sensor_lockBoard(sensor, lock);
  if (board == nullptr) {
    return CALORIX_SIM_OK;
  }
  {
    std::lock_guard<std::mutex> state(sensor->stateLock);
    sensor->open = false;
    sensor->attached = false;
    sensor->detaching = false;
    sensor->board = nullptr;
    sensor->serial.store(0, std::memory_order_relaxed);
    Handle_showIdentity(sensor);
  }
  eraseHandle(board->sensors, sensor);
  lock.unlock();
  Handle_waitForHandlers(sensor, Handler_runningHere(sensor));
  return CALORIX_SIM_OK;
}

}  // namespace

Handle *Handle_create(HandleKind kind) {
  auto *handle = new Handle;
  handle->face = new HandleFace;
  handle->face->handle = handle;
  handle->kind = kind;
  handle->id = nextHandleId.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

Handle *Handle_from(const void *pointer) {
  // Kind 0: every check calls it not one of ours.
  static Handle *const foreign = [] {
    auto *handle = new Handle;
    handle->magic = 0;
    handle->kind = static_cast<HandleKind>(0);
    return handle;
  }();
  if (pointer == nullptr) {
    return nullptr;
  }
  // A call from a handler may take a while before it reaches the handle,
  // as one that waits for its device does: long enough for the handle to
  // be closed and deleted on another thread meanwhile.
  if (closeWithoutWaiting.load(std::memory_order_relaxed) && Thread_isLibrary()) {
    Handler_pauseInCall();
  }
  const auto *face = static_cast<const HandleFace *>(pointer);
  return face->magic == kHandleMagic ? face->handle : foreign;
}

const char *Handle_ownText(Handle *handle, const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  HandleFace *face = handle->face;
  std::lock_guard<std::mutex> guard(face->textsLock);
  for (const auto &own : face->texts) {
    if (std::strcmp(own.get(), text) == 0) {
      return own.get();
    }
  }
  size_t size = std::strlen(text) + 1;
  face->texts.emplace_back(new char[size]);
  std::memcpy(face->texts.back().get(), text, size);
  return face->texts.back().get();
}

void Handle_showIdentity(Handle *handle) {
  bool shows = handle->kind == HandleKind::Entry ||
               (handle->kind == HandleKind::Sensor && handle->open && (handle->attached || handle->detaching));
  // Sequentially consistent: a burst's check pairs it with burstRunning.
  handle->shownBoard.store(shows ? handle->board : nullptr);
}

int Handle_identityBoard(Handle *handle, Board **board) {
  if (handle->kind != HandleKind::Entry && handle->kind != HandleKind::Sensor) {
    return CALORIX_SIM_WRONG_HANDLE;
  }
  Board *shown = handle->shownBoard.load();
  if (shown == nullptr) {
    return CALORIX_SIM_NOT_ATTACHED;
  }
  *board = shown;
  return CALORIX_SIM_OK;
}

// The board is found without a lock (shownBoard) and confirmed under its
// own: a sensor's state changes only under the lock of the board it is
// opened on.
int Handle_lockReadingBoard(Handle *handle, std::unique_lock<std::mutex> &lock, Board **board) {
  if (handle->kind != HandleKind::Sensor) {
    return CALORIX_SIM_WRONG_HANDLE;
  }
  Board *shown = handle->shownBoard.load();
  if (shown == nullptr) {
    return CALORIX_SIM_NOT_ATTACHED;
  }
  lock = std::unique_lock<std::mutex>(shown->lock);
  std::lock_guard<std::mutex> state(handle->stateLock);
  if (!handle->open || !handle->attached || handle->board != shown) {
    lock.unlock();
    return CALORIX_SIM_NOT_ATTACHED;
  }
  *board = shown;
  return CALORIX_SIM_OK;
}

// ---- Handle life cycle ------------------------------------------------

int Sensor_open(Handle *sensor, int serialNumber, Board **opened, OpenFollowUp *next) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Board *board = World_board(serialNumber);
  bool isPresent;
  {
    std::lock_guard<std::mutex> guard(board->lock);
    {
      std::lock_guard<std::mutex> state(sensor->stateLock);
      if (sensor->open) {
        return CALORIX_SIM_BAD_STATE;
      }
      sensor->open = true;
      sensor->attached = false;
      sensor->board = board;
      sensor->serial.store(serialNumber, std::memory_order_relaxed);
      Handle_showIdentity(sensor);
    }
    board->sensors.push_back(sensor);
    isPresent = board->present;
  }
  *opened = board;
  if (isPresent && World_takeBounce(serialNumber)) {
    *next = OpenFollowUp::Bounce;
  } else {
    *next = Plug_isDelivering(board) ? OpenFollowUp::None : OpenFollowUp::AttachCheck;
  }
  if (*next != OpenFollowUp::None) {
    Handle_pin(sensor);  // for Sensor_afterOpen
  }
  return CALORIX_SIM_OK;
}

// The attach check finds out itself, under the board's lock, whether the
// sensor was closed or opened elsewhere meanwhile. A bounce unplugs the
// board and checks first.
void Sensor_afterOpen(Handle *sensor, Board *opened, OpenFollowUp next) {
  if (next == OpenFollowUp::None) {
    return;
  }
  if (next == OpenFollowUp::AttachCheck) {
    Dispatcher_post([sensor, opened] { attachCheck(sensor, opened); });
    return;
  }
  Board *board;
  {
    std::lock_guard<std::mutex> state(sensor->stateLock);
    board = sensor->board;
  }
  if (board == nullptr) {  // closed meanwhile by another thread
    Handle_unpin(sensor);
    return;
  }
  runBounce(sensor, board);
}

int Manager_open(Handle *manager) {
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.lock);
  if (manager->open) {
    return CALORIX_SIM_BAD_STATE;
  }
  manager->open = true;
  manager->reported.clear();
  w.managers.push_back(manager);
  Handle_pin(manager);  // for the scan
  return CALORIX_SIM_OK;
}

void Manager_afterOpen(Handle *manager) {
  Dispatcher_post([manager] { scanForManager(manager); });
}

// No handler of the handle starts after the state change. Handlers of it
// still running on other threads are waited for; those running on this
// thread (a handler closing its own handle) are not.
int Handle_close(Handle *handle) {
  return handle->kind == HandleKind::Manager ? Manager_close(handle) : Sensor_close(handle);
}

int Handle_delete(Handle *handle) {
  Handle_close(handle);
  if (!handle->deleted.exchange(true)) {
    // Overwritten first, so that a text read after the delete shows even
    // where freed memory still reads as it was.
    for (auto &text : handle->face->texts) {
      std::memset(text.get(), '#', std::strlen(text.get()));
    }
    handle->face->magic = 0;
    delete handle->face;
    Handle_unpin(handle);  // the owner's pin: frees it unless a library thread still holds it
  }
  return CALORIX_SIM_OK;
}

int Manager_attachedDevices(Handle *manager, CPhidgetHandle **devices, int *count) {
  bool isOpen;
  {
    std::lock_guard<std::mutex> guard(World_state().lock);
    isOpen = manager->open;
  }
  std::vector<Handle *> entries;
  if (isOpen) {
    for (Board *board : World_boards()) {
      if (Board_isPresent(board)) {
        entries.push_back(board->entry);
      }
    }
  }
  auto *array =
      static_cast<CPhidgetHandle *>(std::malloc(sizeof(CPhidgetHandle) * std::max<size_t>(entries.size(), 1)));
  if (array == nullptr) {
    return CALORIX_SIM_NO_MEMORY;
  }
  for (size_t i = 0; i < entries.size(); i++) {
    array[i] = Handle_asDevice(entries[i]);
  }
  *devices = array;
  *count = static_cast<int>(entries.size());
  return CALORIX_SIM_OK;
}
void World_armBounce(int serialNumber) {
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.lock);
  w.bounce.insert(serialNumber);
  bounceArmed.store(static_cast<int>(w.bounce.size()), std::memory_order_relaxed);
}

}  // namespace CalorixSim
