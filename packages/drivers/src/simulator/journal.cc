// Instruments of the simulated library: the journal of the module's calls,
// failure injection and handler timing. Each costs one relaxed atomic load
// per call while it is off.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "world.h"

namespace CalorixSim {

// Keeps three independent instruments behind relaxed atomic flags. Finished calls are numbered
// under one lock, kept in memory and, if the environment named a file at load, written there as
// JSON lines. Failure rules are tried in the order they were armed, and failuresArmed mirrors
// their number so that a caller can skip the lock when there are none. Handler times go into a
// lock-free histogram, from which the percentiles are computed on request.
std::atomic<bool> journalOn{false};
std::atomic<int> failuresArmed{0};
std::atomic<bool> handlerStatsOn{false};

namespace {

// Op_name indexes this table by operation number, so its order must be that of the Op_ constants.
const char *const kOpNames[] = {
#define CALORIX_SIM_OP_NAME(name) #name,
    CALORIX_SIM_OPS(CALORIX_SIM_OP_NAME)
#undef CALORIX_SIM_OP_NAME
};

// ---- Journal ----------------------------------------------------------

// The in-memory journal stops growing here; the file journal does not.
constexpr size_t kMaxEntries = size_t{1} << 20;

struct Entry {
  uint64_t seq;
  Call call;
  int rc;
  bool libraryThread;
};

struct Journal {
  std::mutex lock;
  std::vector<Entry> entries;
  // Clearing the entries does not reset this, so numbers stay unique for the life of the process.
  uint64_t nextSeq = 1;
  // Stays open once set: switching the journal off and on again goes on appending to the same
  // file.
  int fd = -1;
};

// Allocated once and not destroyed, so threads still running while the process exits can go on
// recording.
Journal &journal() {
  static Journal *instance = new Journal;
  return *instance;
}

void appendArg(std::string &out, const JournalArg &arg) {
  switch (arg.kind) {
    case ArgKind::Int:
      out += std::to_string(arg.value);
      break;
    case ArgKind::Null:
      out += "null";
      break;
    case ArgKind::Out:
      out += "\"out\"";
      break;
    case ArgKind::Handler:
      out += "\"handler\"";
      break;
    case ArgKind::Pointer:
      out += "\"ptr\"";
      break;
  }
}

// One JSON object and a newline.
void appendLine(std::string &out, const Entry &entry) {
  // The fixed text takes 44 characters and the three numbers at most 42, which leaves 73 for the
  // name. snprintf would cut a longer one and break the JSON.
  char head[160];
  std::snprintf(head, sizeof head, "{\"seq\":%llu,\"op\":\"%s\",\"handle\":%d,\"serial\":%d,\"args\":[",
                static_cast<unsigned long long>(entry.seq), Op_name(entry.call.op), entry.call.handleId,
                entry.call.serial);
  out += head;
  for (int i = 0; i < entry.call.argc; i++) {
    if (i > 0) {
      out += ',';
    }
    appendArg(out, entry.call.args[i]);
  }
  std::snprintf(head, sizeof head, "],\"rc\":%d,\"libraryThread\":%s}\n", entry.rc,
                entry.libraryThread ? "true" : "false");
  out += head;
}

// ---- Failures ---------------------------------------------------------

struct FailureRule {
  int op;
  int serial;  // 0: any
  int input;   // -1: any
  // Not 0: Failure_take returns CALORIX_SIM_OK when no rule matches, and callers test for
  // non-zero.
  int code;
  int remaining;  // -1: until cleared
};

struct Failures {
  std::mutex lock;
  std::vector<FailureRule> rules;
};

Failures &failures() {
  static Failures *instance = new Failures;
  return *instance;
}

bool FailureRule_matches(const FailureRule &rule, int op, int serialNumber, int input) {
  return rule.op == op && (rule.serial == 0 || rule.serial == serialNumber) && (rule.input < 0 || rule.input == input);
}

// ---- Handler timing ---------------------------------------------------

// A log-linear histogram: exact below 64 ns, then 32 buckets per power of
// two (about 3 % wide).
constexpr int kSubBits = 5;
constexpr int kSub = 1 << kSubBits;
// 60 * 32 = 1920 buckets. The largest 64-bit value has exponent 63 and sub-bucket 31, and so lands
// in the last one, 59 * 32 + 31 = 1919.
constexpr int kBuckets = (64 - kSubBits + 1) * kSub;

struct Timing {
  std::atomic<uint64_t> buckets[kBuckets];
  std::atomic<uint64_t> maxNs;
};

Timing &timing() {
  static Timing *instance = [] {
    auto *created = new Timing;
    for (auto &bucket : created->buckets) {
      bucket.store(0, std::memory_order_relaxed);
    }
    created->maxNs.store(0, std::memory_order_relaxed);
    return created;
  }();
  return *instance;
}

// The top bit picks the group and the next five bits the bucket in it. 1000 ns has exponent 9 and
// sub-bucket (1000 >> 4) & 31 = 30, so bucket 5 * 32 + 30 = 190, which covers 992 to 1007;
// bucketValue gives 999 for it. The early return also keeps 0 away from __builtin_clzll, which is
// undefined there.
int bucketOf(uint64_t ns) {
  if (ns < static_cast<uint64_t>(kSub)) {
    return static_cast<int>(ns);
  }
  int exponent = 63 - __builtin_clzll(ns);
  int sub = static_cast<int>((ns >> (exponent - kSubBits)) & (kSub - 1));
  return (exponent - kSubBits + 1) * kSub + sub;
}

// The middle of the bucket.
uint64_t bucketValue(int bucket) {
  if (bucket < 2 * kSub) {
    return static_cast<uint64_t>(bucket);
  }
  int exponent = bucket / kSub + kSubBits - 1;
  uint64_t low = static_cast<uint64_t>(kSub + bucket % kSub) << (exponent - kSubBits);
  uint64_t width = uint64_t{1} << (exponent - kSubBits);
  return low + (width - 1) / 2;
}

// Finds the bucket holding the sample of the wanted rank, rounded up: for 10 samples, 0.50 gives
// rank 5 and 0.99 gives rank 10. The total must be the sum of counts, or the rank may not be
// reached.
uint64_t percentile(const std::vector<uint64_t> &counts, uint64_t total, double fraction) {
  uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(fraction * static_cast<double>(total) + 0.999999));
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; i++) {
    seen += counts[i];
    if (seen >= rank) {
      return bucketValue(i);
    }
  }
  return 0;
}

// A journal file named by the environment is on from load on, so that a
// test reads every call of a child process, however that process ended.
// The instruments' state is made here too, while the library loads on one
// thread.
__attribute__((constructor)) void Journal_startFromEnvironment() {
  journal();
  failures();
  timing();
  const char *path = std::getenv("CALORIX_SIM_JOURNAL");
  if (path == nullptr || *path == '\0') {
    return;
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A file that cannot be opened leaves the journal off; Journal_setOn can still start the one in
  // memory.
  if (fd < 0) {
    return;
  }
  Journal &j = journal();
  std::lock_guard<std::mutex> guard(j.lock);
  j.fd = fd;
  journalOn.store(true, std::memory_order_relaxed);
}

}  // namespace

const char *Op_name(int op) {
  return op >= 0 && op < Op_count ? kOpNames[op] : "unknown";
}

int Op_find(const char *name) {
  if (name == nullptr) {
    return -1;
  }
  for (int op = 0; op < Op_count; op++) {
    if (std::strcmp(kOpNames[op], name) == 0) {
      return op;
    }
  }
  return -1;
}

// The sequence number, the memory entry and the file line are made under
// one lock, so the file is in sequence order; each line is one write(2).
void Journal_record(const Call &call, int rc) {
  Entry entry{0, call, rc, Thread_isLibrary()};
  Journal &j = journal();
  std::lock_guard<std::mutex> guard(j.lock);
  // Call_end tests the flag without the lock. Testing it again here means that nothing is added
  // once Journal_setOn(false) has returned.
  if (!journalOn.load(std::memory_order_relaxed)) {
    return;
  }
  entry.seq = j.nextSeq++;
  if (j.entries.size() < kMaxEntries) {
    j.entries.push_back(entry);
  }
  if (j.fd >= 0) {
    std::string line;
    appendLine(line, entry);
    ssize_t written = ::write(j.fd, line.data(), line.size());
    (void)written;
  }
}

void Journal_setOn(bool on) {
  Journal &j = journal();
  std::lock_guard<std::mutex> guard(j.lock);
  journalOn.store(on, std::memory_order_relaxed);
}

void Journal_clear() {
  Journal &j = journal();
  std::lock_guard<std::mutex> guard(j.lock);
  j.entries.clear();
}

std::string Journal_text() {
  std::string text;
  Journal &j = journal();
  std::lock_guard<std::mutex> guard(j.lock);
  for (const Entry &entry : j.entries) {
    appendLine(text, entry);
  }
  return text;
}

// A times of -1 keeps the rule until Failure_clear; a positive one lets it fire that often. Any
// negative input becomes the wildcard -1.
int Failure_arm(int op, int serialNumber, int input, int code, int times) {
  if (op < 0 || op >= Op_count || code == 0 || times == 0 || times < -1 || serialNumber < 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Failures &f = failures();
  std::lock_guard<std::mutex> guard(f.lock);
  f.rules.push_back({op, serialNumber, input < 0 ? -1 : input, code, times});
  failuresArmed.store(static_cast<int>(f.rules.size()), std::memory_order_relaxed);
  return CALORIX_SIM_OK;
}

void Failure_clear() {
  Failures &f = failures();
  std::lock_guard<std::mutex> guard(f.lock);
  f.rules.clear();
  failuresArmed.store(0, std::memory_order_relaxed);
}

// The first armed rule that matches fires.
int Failure_take(int op, int serialNumber, int input) {
  Failures &f = failures();
  std::lock_guard<std::mutex> guard(f.lock);
  for (auto rule = f.rules.begin(); rule != f.rules.end(); ++rule) {
    if (!FailureRule_matches(*rule, op, serialNumber, input)) {
      continue;
    }
    // Copied first, because the erase below destroys the rule.
    int code = rule->code;
    if (rule->remaining > 0 && --rule->remaining == 0) {
      f.rules.erase(rule);
      failuresArmed.store(static_cast<int>(f.rules.size()), std::memory_order_relaxed);
    }
    return code;
  }
  return CALORIX_SIM_OK;
}

uint64_t HandlerStats_nowNs() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) | 1;
}

void HandlerStats_record(uint64_t startNs) {
  uint64_t now = HandlerStats_nowNs();
  uint64_t elapsed = now > startNs ? now - startNs : 0;
  Timing &t = timing();
  t.buckets[bucketOf(elapsed)].fetch_add(1, std::memory_order_relaxed);
  uint64_t seen = t.maxNs.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
  // has stored one at least as large.
  while (elapsed > seen && !t.maxNs.compare_exchange_weak(seen, elapsed, std::memory_order_relaxed)) {
  }
}

void HandlerStats_reset() {
  Timing &t = timing();
  for (auto &bucket : t.buckets) {
    bucket.store(0, std::memory_order_relaxed);
  }
  t.maxNs.store(0, std::memory_order_relaxed);
}

void HandlerStats_read(CalorixSimHandlerStats *stats) {
  Timing &t = timing();
  std::vector<uint64_t> counts(kBuckets);
  uint64_t total = 0;
  for (int i = 0; i < kBuckets; i++) {
    counts[i] = t.buckets[i].load(std::memory_order_relaxed);
    total += counts[i];
  }
  uint64_t maxNs = t.maxNs.load(std::memory_order_relaxed);
  stats->count = total;
  // The middle of a bucket can exceed every sample in it: a single 994 ns sample reads as 999, and
  // the cap brings it back to 994.
  stats->p50Ns = total == 0 ? 0 : std::min(percentile(counts, total, 0.50), maxNs);
  stats->p99Ns = total == 0 ? 0 : std::min(percentile(counts, total, 0.99), maxNs);
  stats->maxNs = total == 0 ? 0 : maxNs;
}

}  // namespace CalorixSim
