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

void Spin_pause() {
  CALORIX_SPIN_PAUSE();
}

void ShortLock::lock() {
  for (int i = 0; i < kSpins; i++) {
    if (mutex.try_lock()) {
      return;
    }
    CALORIX_SPIN_PAUSE();
  }
  mutex.lock();
}

}  // namespace Calorix
