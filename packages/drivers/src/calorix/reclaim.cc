// Closed sensors and the grace period before they are deleted.
//
// A sensor that detached is closed and out of the table, but a query or a
// library handler may still hold its handle: a query that found it just
// before, the manager's handler that opened it, a handler of its own that
// the library called but that has not returned (a library's close may
// return before such a handler has even started). Queries run on the main
// thread only, so any main-loop turn is a point where no query holds one.
// The manager's handlers count themselves in and out of a two-slot epoch:
// the main thread takes the sensors retired so far, flips the epoch, and
// once the old slot is empty no manager handler holds one of them, since
// manager handlers take sensors only from the table. A sensor's own
// handlers are counted on the sensor's use (SensorUse, below), without a
// lock: it is deleted only once none of them runs, and it is forgotten in
// the same step, so that a handler the library starts later finds it gone
// and does not touch the handle, and a handle whose address a deleted one
// had is never taken for it. Until then the next delivery, or a short
// timer, tries again. The teardown deletes whatever is left the same way.
// Retiring a sensor and claiming or forgetting a use take no lock and
// allocate nothing.
#include <algorithm>
#include <chrono>
#include <thread>

#include "calorix.h"

namespace Calorix {

// A sensor's use: the slot its handlers find through their user pointer,
// which holds the slot's index and the generation the slot had when the
// sensor took it. The generation and the count of the sensor's handlers
// running now sit in one atomic word, so that a handler claims its sensor
// with one atomic add and no lock: it is live when the generation it
// raised the count under is its own. Forgetting a sensor (once none of its
// handlers runs) moves the slot to the next generation in one exchange of
// that word, so that a handler the library starts later finds a generation
// that is not its own, lowers the count again and touches nothing; a new
// sensor that takes the slot, even at the address of a deleted one, gets
// another user pointer. Slots are never freed, only reused: a handler may
// look at its slot whenever the library calls it.
struct SensorUse {
  std::atomic<uint64_t> state{0};  // generation << 32 | handlers running
  std::atomic<CPhidgetTemperatureSensorHandle> sensor{nullptr};
  // The serial the manager opened the sensor under, and whether its attach
  // handler has run with that serial: the table asks, under its lock, of a
  // sensor it holds.
  std::atomic<int32_t> serialNumber{0};
  std::atomic<bool> hasAttached{false};
  uint32_t index = 0;
  // The next slot (index + 1, or 0) in the retired list or in a batch of
  // free slots; in a batch's first slot, the first slot of the next batch.
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> nextBatch{0};
};

// The user pointer keeps the slot's index in its low bits and as much of
// the generation as fits above them.
static constexpr unsigned kUseIndexBits = sizeof(void *) >= 8 ? 22 : 20;
static constexpr uint32_t kUseCount = uint32_t{1} << kUseIndexBits;
static constexpr uint64_t kUseGenerationMask = sizeof(void *) >= 8 ? 0xffffffffu : (1u << (32 - kUseIndexBits)) - 1;
static constexpr unsigned kUseBlockBits = 10;
static constexpr uint32_t kUseBlockSize = uint32_t{1} << kUseBlockBits;
static constexpr uint32_t kUseBlockCount = kUseCount / kUseBlockSize;
static constexpr uint64_t kOneGeneration = uint64_t{1} << 32;
static constexpr uint64_t kRunningMask = kOneGeneration - 1;

// A library thread's slots to take, in its shard (threads share one when
// there are more of them than shards): what is left of a batch of free
// slots, and of a range of slots never used. A thread that ends leaves
// them to the next thread of its shard. The lock is held while a thread
// picks its slot, and nothing else is done meanwhile.
struct alignas(kCacheLine) UseShard {
  ShortLock lock;
  uint32_t freeFirst = 0;  // index + 1, or 0
  uint32_t newNext = 0;
  uint32_t newEnd = 0;
};

// The reclamation's state. Never destroyed (calorix.h): a library thread
// may still count itself out, or retire a sensor, while the process exits.
struct Reclamation {
  // The manager's handlers now running, by epoch.
  RunningHandlers managerHandlers;
  // The sensors' uses, in blocks made as they are first needed; the
  // indexes handed out so far, and the free ones in batches (a list of
  // batches through their first slots' `nextBatch`, tagged with a count of
  // changes: tag << 32 | index + 1).
  // Each word that handlers on several threads write sits on a line of
  // its own.
  std::atomic<SensorUse *> useBlocks[kUseBlockCount]{};
  alignas(kCacheLine) std::atomic<uint32_t> usesMade{0};
  alignas(kCacheLine) std::atomic<uint64_t> freeBatches{0};
  UseShard useShards[kHandlerShards];
  // Closed and out of the table: pushed on any thread, taken all at once
  // by the main thread (a list through `next`: index + 1, or 0).
  alignas(kCacheLine) std::atomic<uint32_t> retiredSensors{0};
  // Main thread only: the sensors of the current grace period, the slot of
  // the manager's handlers it waits for, and the timer of its retries.
  alignas(kCacheLine) std::vector<SensorUse *> gracePeriodSensors;
  uint32_t gracePeriodManagerSlot = 0;
  // The batch that forgotten sensors' slots are gathered in (its first
  // slot, index + 1, or 0) and its size.
  uint32_t freeingFirst = 0;
  uint32_t freeingCount = 0;
  uv_timer_t retryTimer{};
};
static Reclamation &reclamation = *new Reclamation();

static uint32_t SensorUse_running(uint64_t state) {
  return static_cast<uint32_t>(state & kRunningMask);
}

static SensorUse *SensorUses_at(uint32_t index) {
  if (index >= kUseCount) {
    return nullptr;
  }
  SensorUse *block = reclamation.useBlocks[index >> kUseBlockBits].load(std::memory_order_acquire);
  return block == nullptr ? nullptr : &block[index & (kUseBlockSize - 1)];
}

// A slot that was handed out before (free, retired or in use): its block
// was made then.
static SensorUse &SensorUses_made(uint32_t index) {
  return reclamation.useBlocks[index >> kUseBlockBits].load(std::memory_order_acquire)[index & (kUseBlockSize - 1)];
}

// Makes the slot's block when no other thread has made it first.
static SensorUse *SensorUses_makeSlot(uint32_t index) {
  std::atomic<SensorUse *> &block = reclamation.useBlocks[index >> kUseBlockBits];
  SensorUse *made = block.load(std::memory_order_acquire);
  if (made == nullptr) {
    auto *fresh = new SensorUse[kUseBlockSize];
    for (uint32_t i = 0; i < kUseBlockSize; i++) {
      fresh[i].index = (index & ~(kUseBlockSize - 1)) + i;
    }
    if (block.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) {
      made = fresh;
    } else {
      delete[] fresh;
    }
  }
  return &made[index & (kUseBlockSize - 1)];
}

// Slots go to library threads' shards in batches of kUseBatch. A thread
// then takes the list of free slots, which every thread writes, from
// another core's cache once per batch instead of once per sensor, and the
// slot it takes next is fetched into its cache while it does other work: a
// manager's handler otherwise waits for both lines, most of the time it
// spends on its sensor's use.
static constexpr uint32_t kUseBatch = 32;

#if defined(__GNUC__) || defined(__clang__)
#define CALORIX_PREFETCH_FOR_WRITE(address) __builtin_prefetch((address), 1)
#else
#define CALORIX_PREFETCH_FOR_WRITE(address) ((void)(address))
#endif

// Any thread: a batch of free slots (its first, index + 1; linked through
// `next`) for other threads to take.
static void FreeBatches_push(uint32_t first) {
  SensorUse &head = SensorUses_made(first - 1);
  uint64_t top = reclamation.freeBatches.load();
  do {
    head.nextBatch.store(static_cast<uint32_t>(top));
  } while (!reclamation.freeBatches.compare_exchange_weak(top, (((top >> 32) + 1) << 32) | first));
}

// A batch of free slots (its first, index + 1), or 0 when there is none.
static uint32_t FreeBatches_pop() {
  uint64_t top = reclamation.freeBatches.load();
  while (static_cast<uint32_t>(top) != 0) {
    SensorUse &head = SensorUses_made(static_cast<uint32_t>(top) - 1);
    uint64_t next = (((top >> 32) + 1) << 32) | head.nextBatch.load();
    if (reclamation.freeBatches.compare_exchange_weak(top, next)) {
      return static_cast<uint32_t>(top);
    }
  }
  return 0;
}

// The calling thread's shard, given out in turn as threads first ask.
static unsigned Thread_shard() {
  static std::atomic<unsigned> nextShard{0};
  static thread_local unsigned threadShard = kHandlerShards;
  if (threadShard == kHandlerShards) {
    threadShard = nextShard.fetch_add(1, std::memory_order_relaxed) % kHandlerShards;
  }
  return threadShard;
}

// Under the shard's lock: the index of a slot never used, or kUseCount
// when every slot is taken. The count of slots handed out is checked
// first, so that it stops growing then.
static uint32_t UseShard_pickNew(UseShard &shard) {
  if (shard.newNext == shard.newEnd) {
    if (reclamation.usesMade.load(std::memory_order_relaxed) >= kUseCount) {
      return kUseCount;
    }
    shard.newNext = reclamation.usesMade.fetch_add(kUseBatch);
    shard.newEnd = shard.newNext + kUseBatch;
  }
  uint32_t index = shard.newNext++;
  return index < kUseCount ? index : kUseCount;
}

// The index of the slot to take, picked under the shard's lock, and in *next
// the index of the one its shard will give out after it (kUseCount if none).
static uint32_t UseShard_pick(UseShard &shard, uint32_t *next) {
  std::lock_guard<ShortLock> guard(shard.lock);
  if (shard.freeFirst == 0) {
    shard.freeFirst = FreeBatches_pop();
  }
  if (shard.freeFirst == 0) {
    uint32_t index = UseShard_pickNew(shard);
    *next = shard.newNext < shard.newEnd && shard.newNext < kUseCount ? shard.newNext : kUseCount;
    return index;
  }
  uint32_t index = shard.freeFirst - 1;
  shard.freeFirst = SensorUses_made(index).next.load();
  *next = shard.freeFirst != 0 ? shard.freeFirst - 1 : kUseCount;
  return index;
}

// A free slot, or a new one; null when every slot is taken. The slot and
// the one after it are made (a new one's block may not be yet) and fetched
// once the shard's lock is let go.
static SensorUse *SensorUses_take() {
  uint32_t next = kUseCount;
  uint32_t index = UseShard_pick(reclamation.useShards[Thread_shard()], &next);
  if (index >= kUseCount) {
    return nullptr;
  }
  if (next < kUseCount) {
    CALORIX_PREFETCH_FOR_WRITE(SensorUses_makeSlot(next));
  }
  return SensorUses_makeSlot(index);
}

// Main thread: the gathered batch goes to the free batches.
static void SensorUses_freeGathered() {
  if (reclamation.freeingFirst != 0) {
    FreeBatches_push(reclamation.freeingFirst);
  }
  reclamation.freeingFirst = 0;
  reclamation.freeingCount = 0;
}

// Main thread: a forgotten sensor's slot, for the next sensor, gathered
// into a batch.
static void SensorUses_free(SensorUse *use) {
  use->next.store(reclamation.freeingFirst);
  reclamation.freeingFirst = use->index + 1;
  if (++reclamation.freeingCount == kUseBatch) {
    SensorUses_freeGathered();
  }
}

SensorUse *SensorUses_add(CPhidgetTemperatureSensorHandle sensor, int32_t serialNumber, void **userPtr) {
  SensorUse *use = SensorUses_take();
  if (use == nullptr) {
    return nullptr;
  }
  use->sensor.store(sensor, std::memory_order_relaxed);
  use->serialNumber.store(serialNumber, std::memory_order_relaxed);
  use->hasAttached.store(false, std::memory_order_relaxed);
  uint64_t generation = (use->state.load() >> 32) & kUseGenerationMask;
  *userPtr = reinterpret_cast<void *>(static_cast<uintptr_t>((generation << kUseIndexBits) | use->index));
  return use;
}

void SensorUse_markAttached(SensorUse *use, int32_t serialNumber) {
  if (use->serialNumber.load(std::memory_order_relaxed) == serialNumber) {
    use->hasAttached.store(true);
  }
}

bool SensorUse_hasAttached(const SensorUse *use) {
  return use->hasAttached.load();
}

// The sensor's use, counted in, or null.
static SensorUse *SensorUses_enter(CPhidgetHandle device, void *userPtr) {
  auto id = reinterpret_cast<uintptr_t>(userPtr);
  SensorUse *use = SensorUses_at(static_cast<uint32_t>(id & (kUseCount - 1)));
  if (use == nullptr) {
    return nullptr;
  }
  uint64_t before = use->state.fetch_add(1);
  if (((before >> 32) & kUseGenerationMask) != (id >> kUseIndexBits) ||
      use->sensor.load(std::memory_order_relaxed) != reinterpret_cast<CPhidgetTemperatureSensorHandle>(device)) {
    use->state.fetch_sub(1);
    return nullptr;
  }
  return use;
}

// True, and the sensor forgotten, when none of its handlers runs: it may
// then be deleted. A handler that counts itself in between the read and
// the exchange makes the exchange fail, and is waited for.
static bool SensorUses_forgetIfIdle(SensorUse *use) {
  uint64_t state = use->state.load();
  for (;;) {
    if (SensorUse_running(state) > 0) {
      return false;
    }
    if (use->state.compare_exchange_weak(state, state + kOneGeneration)) {
      return true;
    }
  }
}

SensorHandler::SensorHandler(CPhidgetHandle device, void *userPtr)
    : use(SensorUses_enter(device, userPtr)), isLive(use != nullptr) {}

SensorHandler::~SensorHandler() {
  if (use != nullptr) {
    use->state.fetch_sub(1);
  }
}

static bool SensorUses_isIdle() {
  uint32_t made = std::min(reclamation.usesMade.load(), kUseCount);
  for (uint32_t i = 0; i < made; i++) {
    SensorUse *use = SensorUses_at(i);
    if (use != nullptr && SensorUse_running(use->state.load()) > 0) {
      return false;
    }
  }
  return true;
}

// Library handlers never wait for the main thread, so they finish at once;
// the bound only keeps a misbehaving library from hanging the exit.
void SensorUses_waitUntilIdle() {
  for (int i = 0; i < 2000 && !SensorUses_isIdle(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The slot is not reused: nothing is created after the teardown.
void Sensor_deleteWhenIdle(SensorUse *use) {
  bool isForgotten = false;
  for (int i = 0; i < 2000 && !(isForgotten = SensorUses_forgetIfIdle(use)); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!isForgotten) {
    use->state.fetch_add(kOneGeneration);
  }
  CPhidget_delete(reinterpret_cast<CPhidgetHandle>(use->sensor.load(std::memory_order_relaxed)));
}

static HandlerShard &RunningHandlers_threadShard(RunningHandlers &handlers) {
  return handlers.shards[Thread_shard()];
}

// A handler that read the epoch just as it flipped counts itself out of the
// old slot again and into the new one: it held no handle yet. The main
// thread reads every shard after the flip, so a handler counted in the old
// slot before it is seen in its shard until it counts itself out.
RunningHandler::RunningHandler() {
  RunningHandlers &handlers = reclamation.managerHandlers;
  HandlerShard &shard = RunningHandlers_threadShard(handlers);
  for (;;) {
    uint32_t slot = handlers.epoch.load() & 1u;
    shard.inSlot[slot].fetch_add(1);
    if ((handlers.epoch.load() & 1u) == slot) {
      count = &shard.inSlot[slot];
      return;
    }
    shard.inSlot[slot].fetch_sub(1);
  }
}

RunningHandler::~RunningHandler() {
  count->fetch_sub(1);
}

// Returns the slot that handlers entered before the flip.
static uint32_t RunningHandlers_flip(RunningHandlers &handlers) {
  return handlers.epoch.fetch_add(1) & 1u;
}

static bool RunningHandlers_isDrained(const RunningHandlers &handlers, uint32_t slot) {
  for (const HandlerShard &shard : handlers.shards) {
    if (shard.inSlot[slot].load() != 0) {
      return false;
    }
  }
  return true;
}

// Library handlers never wait for the main thread, so they finish at once;
// the bound only keeps a misbehaving library from hanging the exit.
void ManagerHandlers_waitUntilNone() {
  const RunningHandlers &handlers = reclamation.managerHandlers;
  for (int i = 0; i < 2000 && !(RunningHandlers_isDrained(handlers, 0) && RunningHandlers_isDrained(handlers, 1));
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

static constexpr uint64_t kRetryMs = 2;

void RetiredSensors_add(SensorUse *use) {
  uint32_t head = reclamation.retiredSensors.load();
  do {
    use->next.store(head);
  } while (!reclamation.retiredSensors.compare_exchange_weak(head, use->index + 1));
}

static bool RetiredSensors_isEmpty() {
  return reclamation.retiredSensors.load() == 0;
}

// Main thread: every sensor retired so far, in the grace period's list.
static void RetiredSensors_takeAll() {
  for (uint32_t next = reclamation.retiredSensors.exchange(0); next != 0;) {
    SensorUse *use = SensorUses_at(next - 1);
    reclamation.gracePeriodSensors.push_back(use);
    next = use->next.load();
  }
}

static void RetiredSensors_startGracePeriod() {
  RetiredSensors_takeAll();
  if (!reclamation.gracePeriodSensors.empty()) {
    reclamation.gracePeriodManagerSlot = RunningHandlers_flip(reclamation.managerHandlers);
  }
}

static bool RetiredSensors_isGracePeriodOver() {
  return RunningHandlers_isDrained(reclamation.managerHandlers, reclamation.gracePeriodManagerSlot);
}

// Deletes the sensors of the grace period that none of their handlers
// uses; those still in use wait for the next try. The manager's slot stays
// drained meanwhile: the epoch flips only once the list is empty.
static void RetiredSensors_deleteIdle() {
  size_t kept = 0;
  for (SensorUse *use : reclamation.gracePeriodSensors) {
    if (SensorUses_forgetIfIdle(use)) {
      CPhidget_delete(reinterpret_cast<CPhidgetHandle>(use->sensor.load(std::memory_order_relaxed)));
      SensorUses_free(use);
    } else {
      reclamation.gracePeriodSensors[kept++] = use;
    }
  }
  SensorUses_freeGathered();
  reclamation.gracePeriodSensors.resize(kept);
  if (kept == 0) {
    // Its storage goes too: a burst of detaches must not leave the list at
    // the size it grew to.
    std::vector<SensorUse *>().swap(reclamation.gracePeriodSensors);
  }
}

static void RetiredSensors_handleTimer(uv_timer_t * /*timer*/) {
  RetiredSensors_reclaim();
}

void RetiredSensors_reclaim() {
  if (reclamation.gracePeriodSensors.empty()) {
    RetiredSensors_startGracePeriod();
  }
  if (!reclamation.gracePeriodSensors.empty() && RetiredSensors_isGracePeriodOver()) {
    RetiredSensors_deleteIdle();
    if (reclamation.gracePeriodSensors.empty()) {
      RetiredSensors_startGracePeriod();
    }
  }
  if (!reclamation.gracePeriodSensors.empty() || !RetiredSensors_isEmpty()) {
    uv_timer_start(&reclamation.retryTimer, RetiredSensors_handleTimer, kRetryMs, 0);
  }
}

// Unreferenced: a pending retry never keeps the loop alive by itself.
void RetiredSensors_startTimer() {
  uv_timer_init(uv_default_loop(), &reclamation.retryTimer);
  uv_unref(reinterpret_cast<uv_handle_t *>(&reclamation.retryTimer));
}

// No manager handler runs any more: each sensor goes once its own
// handlers have returned.
void RetiredSensors_deleteAll() {
  RetiredSensors_takeAll();
  while (!reclamation.gracePeriodSensors.empty()) {
    for (SensorUse *use : reclamation.gracePeriodSensors) {
      Sensor_deleteWhenIdle(use);
    }
    std::vector<SensorUse *>().swap(reclamation.gracePeriodSensors);
    RetiredSensors_takeAll();
  }
}

}  // namespace Calorix
