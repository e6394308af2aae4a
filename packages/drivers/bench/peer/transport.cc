// The bare transport of calorix's events and its latency waiter.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "peer.h"

namespace Peer {

// The transport of calorix's events, without the library and without
// script: producer threads append records to a locked queue and wake the
// main loop; the drain takes the whole queue, frees and counts. Never
// destroyed, like calorix's queues: producers may outlive a run.
static std::mutex &queueLock = *new std::mutex();
static std::vector<Record *> &queue = *new std::vector<Record *>();
static uv_async_t wakeUp;
static bool isWakeUpStarted = false;

// Main thread only.
static uint64_t delivered = 0;
static uint64_t expected = 0;
static v8::Global<v8::Function> &onDone = *new v8::Global<v8::Function>();
static v8::Global<v8::Function> &onRecords = *new v8::Global<v8::Function>();

// The latency waiter: one thread that appends one record per ping.
static std::mutex &pingLock = *new std::mutex();
static std::condition_variable &pingSignal = *new std::condition_variable();
static uint64_t pingsRequested = 0;
static bool isPingThreadStarted = false;

static void Queue_append(Record *record) {
  {
    std::lock_guard<std::mutex> guard(queueLock);
    queue.push_back(record);
  }
  uv_async_send(&wakeUp);
}

static void Peer_call(v8::Isolate *isolate, const v8::Global<v8::Function> &callback, double value) {
  v8::Local<v8::Value> argument = v8::Number::New(isolate, value);
  node::MakeCallback(isolate, v8::Object::New(isolate), callback.Get(isolate), 1, &argument, {0, 0});
}

static void Peer_drain(uv_async_t * /*handle*/) {
  std::vector<Record *> records;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    records.swap(queue);
  }
  for (Record *record : records) {
    delete record;
  }
  delivered += records.size();
  v8::Isolate *isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  if (!onRecords.IsEmpty() && !records.empty()) {
    Peer_call(isolate, onRecords, static_cast<double>(records.size()));
  }
  if (expected > 0 && delivered >= expected) {
    expected = 0;
    uv_unref(reinterpret_cast<uv_handle_t *>(&wakeUp));
    Peer_call(isolate, onDone, static_cast<double>(delivered));
  }
}

static void WakeUp_start() {
  if (!isWakeUpStarted) {
    isWakeUpStarted = true;
    uv_async_init(uv_default_loop(), &wakeUp, Peer_drain);
    uv_unref(reinterpret_cast<uv_handle_t *>(&wakeUp));
  }
}

static void Producer_run(int thread, int records) {
  for (int i = 0; i < records; i++) {
    Queue_append(Record_new(thread * records + i + 1));
  }
}

// transport(threads, recordsPerThread, done): done(count) runs once every
// record has been drained.
void Peer_transport(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  int threads = info[0]->Int32Value(context).FromMaybe(1);
  int records = info[1]->Int32Value(context).FromMaybe(1);
  WakeUp_start();
  onDone.Reset(isolate, info[2].As<v8::Function>());
  delivered = 0;
  expected = static_cast<uint64_t>(threads) * static_cast<uint64_t>(records);
  uv_ref(reinterpret_cast<uv_handle_t *>(&wakeUp));
  for (int t = 0; t < threads; t++) {
    std::thread(Producer_run, t, records).detach();
  }
}

static void PingThread_run() {
  uint64_t served = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(pingLock);
      pingSignal.wait(guard, [&] { return pingsRequested > served; });
      served++;
    }
    Queue_append(Record_new(static_cast<int32_t>(served)));
  }
}

// onRecords(callback): every drain that took records calls it with their
// count, as calorix's drains call onAttached once per wake-up.
void Peer_onRecords(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::Isolate *isolate = info.GetIsolate();
  WakeUp_start();
  if (info[0]->IsFunction()) {
    onRecords.Reset(isolate, info[0].As<v8::Function>());
    uv_ref(reinterpret_cast<uv_handle_t *>(&wakeUp));
  } else {
    onRecords.Reset();
    uv_unref(reinterpret_cast<uv_handle_t *>(&wakeUp));
  }
}

// ping(): the waiter thread appends one record, as a library thread does
// when a board attaches.
void Peer_ping(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {
  WakeUp_start();
  std::lock_guard<std::mutex> guard(pingLock);
  if (!isPingThreadStarted) {
    isPingThreadStarted = true;
    std::thread(PingThread_run).detach();
  }
  pingsRequested++;
  pingSignal.notify_one();
}

}  // namespace Peer
