// The lock of the sensor table and of each event queue: a mutex that a
// waiting thread spins on for a moment before it sleeps.
//
// Every hold is one table or queue operation, well under a microsecond, so
// a thread that finds the lock taken is nearly always let in within that
// time. A plain mutex puts it to sleep at once, and waking it again costs
// the library thread tens of microseconds, far more than the wait itself.
// After the spin it sleeps as before, so a holder that was preempted costs
// the waiters no more than a few microseconds of spinning.
#ifndef CALORIX_SHORT_LOCK_H
#define CALORIX_SHORT_LOCK_H

#include <mutex>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define CALORIX_SPIN_PAUSE() _mm_pause()
#elif defined(__aarch64__) || defined(__arm__)
#define CALORIX_SPIN_PAUSE() __asm__ __volatile__("yield")
#else
#define CALORIX_SPIN_PAUSE() ((void)0)
#endif

namespace Calorix {

struct ShortLock {
  // Tries before sleeping: a few microseconds of spinning at most.
  static constexpr int kSpins = 128;

  void lock() {
    for (int i = 0; i < kSpins; i++) {
      if (mutex.try_lock()) {
        return;
      }
      CALORIX_SPIN_PAUSE();
    }
    mutex.lock();
  }
  bool try_lock() { return mutex.try_lock(); }
  void unlock() { mutex.unlock(); }

  std::mutex mutex;
};

}  // namespace Calorix

#endif  // CALORIX_SHORT_LOCK_H
