// The lock of the sensor table, of each event queue and of each shard of
// the sensors' use slots: a mutex that a waiting thread spins on for a
// moment before it sleeps.
//
// Every hold is one table, queue or shard operation, well under a
// microsecond, so a thread that finds the lock taken is nearly always let
// in within that time. A plain mutex puts it to sleep at once, and waking
// it again costs the library thread tens of microseconds, far more than
// the wait itself.
// After the spin it sleeps as before, so a holder that was preempted costs
// the waiters no more than a few microseconds of spinning.
//
// A query on the main thread locks `mutex` itself: a free lock costs it
// least that way, and the main thread has no handler time to save.
#ifndef CALORIX_SHORT_LOCK_H
#define CALORIX_SHORT_LOCK_H

#include <atomic>
#include <mutex>

namespace Calorix {

struct ShortLock {
  // Tries before sleeping: a few microseconds of spinning at most.
  static constexpr int kSpins = 128;

  // Out of line: the spin stays out of the code of the operations that lock.
  void lock();
  // As lock(), unless `isDone` turns true while it spins: false then, and
  // the lock not taken (a queue's appender whose record a holder appended).
  bool lockUnless(const std::atomic<bool> &isDone);
  void unlock() { mutex.unlock(); }

  std::mutex mutex;
};

}  // namespace Calorix

#endif  // CALORIX_SHORT_LOCK_H
