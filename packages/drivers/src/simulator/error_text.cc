// The texts handed to error handlers.
#include <cstdlib>
#include <cstring>

#include "instruments.h"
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

__attribute__((constructor)) void KeptTexts_makeState() {
  keptTexts();
}

}  // namespace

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
}  // namespace CalorixSim

extern "C" PHIDGET_API int calorixSim_errorTextsKept(void) {
#if defined(CALORIX_SIM_ASAN)
  return 0;
#else
  return 1;
#endif
}
