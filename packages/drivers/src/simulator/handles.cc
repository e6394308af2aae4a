// The handles' life cycle: creating, opening (with the attach check, the
// manager's scan and the armed bounce it queues), closing and deleting.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>

#include "world.h"

namespace CalorixSim {
namespace {

std::atomic<int> nextHandleId{1};
std::atomic<int> bounceArmed{0};

void attachCheck(Handle *sensor, Board *board) {
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  std::unique_lock<std::mutex> lock(World_state().lock);
  Sensor_attachLocked(lock, sensor, board);
  Handle_unpin(sensor);
}

void bounceNow(Handle *sensor, Board *board) {
  std::lock_guard<std::recursive_mutex> delivery(board->deliveryLock);
  {
    std::unique_lock<std::mutex> lock(World_state().lock);
    Sensor_attachLocked(lock, sensor, board);
  }
  Board_unplugHeld(board);
  std::lock_guard<std::mutex> guard(World_state().lock);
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

void scanForManager(Handle *manager) {
  World &w = World_state();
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
    Manager_deliverAttach(manager, board);
  }
  std::lock_guard<std::mutex> guard(w.lock);
  Handle_unpin(manager);
}

void eraseHandle(std::vector<Handle *> &handles, Handle *handle) {
  handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
}

}  // namespace

Handle *Handle_create(HandleKind kind) {
  auto *handle = new Handle;
  handle->kind = kind;
  handle->id = nextHandleId.fetch_add(1, std::memory_order_relaxed);
  return handle;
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

int Sensor_open(Handle *sensor, int serialNumber, Board **opened, OpenFollowUp *next) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.lock);
  if (sensor->open) {
    return CALORIX_SIM_BAD_STATE;
  }
  Board *board = World_boardLocked(serialNumber);
  sensor->open = true;
  sensor->attached = false;
  sensor->board = board;
  sensor->serial.store(serialNumber, std::memory_order_relaxed);
  Handle_showIdentity(sensor);
  w.sensors[serialNumber].push_back(sensor);
  *opened = board;
  bool bounce = bounceArmed.load(std::memory_order_relaxed) > 0 && board->present && w.bounce.erase(serialNumber) > 0;
  if (bounce) {
    bounceArmed.store(static_cast<int>(w.bounce.size()), std::memory_order_relaxed);
    *next = OpenFollowUp::Bounce;
  } else {
    *next = Plug_isDelivering(board) ? OpenFollowUp::None : OpenFollowUp::AttachCheck;
  }
  if (*next != OpenFollowUp::None) {
    Handle_pin(sensor);  // for Sensor_afterOpen
  }
  return CALORIX_SIM_OK;
}

// The attach check finds out itself, under the world lock, whether the
// sensor was closed or opened elsewhere meanwhile, so an open takes the
// world lock once. A bounce unplugs the board and checks first.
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
    std::lock_guard<std::mutex> guard(World_state().lock);
    board = sensor->board;
    if (board == nullptr) {  // closed meanwhile by another thread
      Handle_unpin(sensor);
      return;
    }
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

// No handler of the handle starts after the state change below. Handlers of
// it still running on other threads are waited for; those running on this
// thread (a handler closing its own handle) are not.
int Handle_close(Handle *handle) {
  World &w = World_state();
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
  Handle_showIdentity(handle);
  int here = Handler_runningHere(handle);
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
  std::lock_guard<std::mutex> guard(World_state().lock);
  handle->deleted = true;
  Handle_pin(handle);
  Handle_unpin(handle);  // frees it unless a library thread still holds it
  return CALORIX_SIM_OK;
}

int Manager_attachedDevices(Handle *manager, CPhidgetHandle **devices, int *count) {
  std::vector<Handle *> entries;
  {
    World &w = World_state();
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
