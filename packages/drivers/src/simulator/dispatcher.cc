// The dispatcher: the library thread that runs the queued world changes,
// attach checks and scans, in order; and the marks of library threads.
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
__attribute__((constructor)) void Dispatcher_makeState() {
  dispatcher();
}

}  // namespace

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
