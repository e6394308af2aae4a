// The spin of ShortLock, out of line.
#include "short_lock.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define CALORIX_SPIN_PAUSE() _mm_pause()
#elif defined(__aarch64__) || defined(__arm__)
#define CALORIX_SPIN_PAUSE() __asm__ __volatile__("yield")
#else
#define CALORIX_SPIN_PAUSE() ((void)0)
#endif

namespace Calorix {

// Tries for a moment, then sleeps until the lock is free; with `isDone`,
// gives up without the lock once it reads true.
static bool ShortLock_take(std::mutex &mutex, const std::atomic<bool> *isDone) {
  for (int i = 0; i < ShortLock::kSpins; i++) {
    if (isDone != nullptr && isDone->load(std::memory_order_acquire)) {
      return false;
    }
    if (mutex.try_lock()) {
      return true;
    }
    CALORIX_SPIN_PAUSE();
  }
  mutex.lock();
  return true;
}

void ShortLock::lock() {
  ShortLock_take(mutex, nullptr);
}

bool ShortLock::lockUnless(const std::atomic<bool> &isDone) {
  return ShortLock_take(mutex, &isDone);
}

}  // namespace Calorix
