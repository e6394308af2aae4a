// The wake mark: the moment the main loop starts its pass over the wake-ups
// that threads have signalled, as a clock reading taken in C.
//
// libuv runs the callbacks of signalled wake-ups in the order the wake-ups
// were made. Made before calorix starts (and before the peer's own
// transports), the mark's wake-up runs first in the pass whose later
// callbacks are the drains: a backlog's drain is then timed from the mark,
// and the wait for the loop to come round (which on a busy machine moves
// by hundreds of µs, more than a 6 400-record drain takes) is left out for
// every subject alike.
#include "peer.h"

namespace Peer {

static uv_async_t markWakeUp;
static bool isMarkStarted = false;
static uint64_t markTime = 0;  // uv_hrtime() of the last mark; main thread only

static void WakeMark_run(uv_async_t * /*handle*/) {
  markTime = uv_hrtime();
}

// wakeMarkStart(): makes the mark's wake-up; call before calorix starts.
void Peer_wakeMarkStart(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {
  if (!isMarkStarted) {
    isMarkStarted = true;
    uv_async_init(uv_default_loop(), &markWakeUp, WakeMark_run);
    uv_unref(reinterpret_cast<uv_handle_t *>(&markWakeUp));
  }
}

// wakeMarkSend(): signals the mark's wake-up; its time is taken in the
// loop's next pass over the wake-ups.
void Peer_wakeMarkSend(const v8::FunctionCallbackInfo<v8::Value> & /*info*/) {
  markTime = 0;
  if (isMarkStarted) {
    uv_async_send(&markWakeUp);
  }
}

// wakeMarkTime() -> the BigInt ns of the last mark (process.hrtime.bigint()'s
// clock), 0n before it has run.
void Peer_wakeMarkTime(const v8::FunctionCallbackInfo<v8::Value> &info) {
  info.GetReturnValue().Set(v8::BigInt::NewFromUnsigned(info.GetIsolate(), markTime));
}

}  // namespace Peer
