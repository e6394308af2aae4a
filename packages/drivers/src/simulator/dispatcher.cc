// The dispatcher: the library thread that runs the queued world changes,
// attach checks and scans, in order; and the marks of library threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "world.h"

namespace CalorixSim {
namespace {

CALORIX_SIM_THREAD_LOCAL bool tlsLibraryThread = false;
CALORIX_SIM_THREAD_LOCAL bool tlsDispatcherThread = false;

struct Dispatcher {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  bool busy = false;
  bool started = false;
  bool isWaiting = false;  // in its wait for work: a post has to wake it
  size_t peak = 0;         // the queue's longest since its storage was last given back
};

// A deque keeps the index of its blocks at the longest it has been. Once a
// backlog (a storm's posted attach checks) is worked off, the storage goes
// back, so that the library's memory returns to what it was before.
constexpr size_t kQueueKept = 4096;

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
    while (d.queue.empty()) {
      d.isWaiting = true;
      d.wake.wait(lock);
    }
    d.isWaiting = false;
    std::function<void()> action = std::move(d.queue.front());
    d.queue.pop_front();
    d.busy = true;
    lock.unlock();
    action();
    action = nullptr;
    lock.lock();
    d.busy = false;
    if (d.queue.empty()) {
      if (d.peak > kQueueKept) {
        std::deque<std::function<void()>>().swap(d.queue);
        d.peak = 0;
      }
      d.idle.notify_all();
    }
  }
}

// The state is made while the library loads, on one thread, so that no two
// threads ever race to make it first.
__attribute__((constructor)) void Dispatcher_makeState() {
  dispatcher();
}

}  // namespace

// Only a waiting dispatcher is woken, and after the lock is given back, so
// that it does not wake into a lock still held. It waits again only after
// seeing an empty queue under the lock, so no post is missed.
void Dispatcher_post(std::function<void()> action) {
  Dispatcher &d = dispatcher();
  bool isWaking = false;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.queue.push_back(std::move(action));
    d.peak = std::max(d.peak, d.queue.size());
    if (!d.started) {
      d.started = true;
      std::thread(Dispatcher_run).detach();  // never joined: it outlives the process's exit
    }
    isWaking = d.isWaiting;
    d.isWaiting = false;
  }
  if (isWaking) {
    d.wake.notify_one();
  }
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
