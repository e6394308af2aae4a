// The simulated sensor library's internals: boards, handles, the dispatcher,
// handler delivery, the journal, failure injection and handler timing.
// Where they live:
//   world.cc       the world's state, pins, handler delivery, the world
//                  changes that deliver handlers (plug, unplug, errors)
//   handles.cc     creating, opening (attach check, scan, bounce), closing
//   board.cc       board records from the field table of types.h, the
//                  changes of a record (update, readings), the default board
//   error_text.cc  the texts handed to error handlers
//   dispatcher.cc  the dispatcher thread, marks of library threads
//   journal.cc     journal, failure injection, handler timing
//   library.cc     the sensor operations of sensor_library.h
//   simulator.cc   the control interface of simulator.h (world changes)
//   instruments.cc the instruments of instruments.h (storms, bursts,
//                  handler timing)
//
// Locks, in the only order they are ever taken together:
//   Board::deliveryLock (recursive, held across the handler calls of one
//   plug, unplug, error, attach check or burst delivery of that board)
//   -> Board::lock (short, never held across a handler call: the board's
//      state and the list of sensors opened on it)
//      -> Handle::stateLock (a sensor's open, board, attached, detaching)
//   or -> World_mutex() (short: the managers and their state, the armed
//      bounces and re-plugs; never held together with a board's lock or a
//      handle's state lock)
//   -> Board::identityLock (the board's identity fields only)
//   or Handle::handlersLock (a handle's handler fields only)
// The identity and handler locks, the boards lock (the table of boards),
// the close lock (a close waiting for handlers), the plugged lock (the serials
// ever plugged), a face's texts lock, the journal, failure,
// intern, dispatcher, storm and burst locks are leaves: they are never held
// while another lock is taken or a handler runs.
//
// Opening, closing and reading a sensor and delivering its handlers take
// the lock of its board and its own, never the world lock, as a driver
// opens one device without stopping the others. Library threads working on
// different boards then meet only at the world lock, which a plug takes
// briefly to list the managers and to tell each of them, outside every
// handler.
//
// Identity reads take no board lock: a handle's shownBoard says, without
// it, whose identity the handle shows, and the fields are read under that
// board's identity lock alone, as a driver reads a device's descriptor.
//
// All state lives in heap storage that is allocated once and never freed, so
// that a library thread still running while the process exits never meets a
// destroyed object.
#ifndef CALORIX_SIMULATOR_WORLD_H
#define CALORIX_SIMULATOR_WORLD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sensor_library.h"
#include "types.h"

namespace CalorixSim {

// Every operation of the library, by the name the module calls it.
#define CALORIX_SIM_OPS(X)                              \
  X(CPhidgetManager_create)                             \
  X(CPhidgetManager_open)                               \
  X(CPhidgetManager_close)                              \
  X(CPhidgetManager_delete)                             \
  X(CPhidgetManager_set_OnAttach_Handler)               \
  X(CPhidgetManager_getAttachedDevices)                 \
  X(CPhidgetManager_freeAttachedDevicesArray)           \
  X(CPhidgetTemperatureSensor_create)                   \
  X(CPhidget_open)                                      \
  X(CPhidget_close)                                     \
  X(CPhidget_delete)                                    \
  X(CPhidget_set_OnAttach_Handler)                      \
  X(CPhidget_set_OnDetach_Handler)                      \
  X(CPhidget_set_OnError_Handler)                       \
  X(CPhidget_getSerialNumber)                           \
  X(CPhidget_getDeviceVersion)                          \
  X(CPhidget_getDeviceID)                               \
  X(CPhidget_getDeviceClass)                            \
  X(CPhidget_getDeviceName)                             \
  X(CPhidget_getLibraryVersion)                         \
  X(CPhidgetTemperatureSensor_getTemperature)           \
  X(CPhidgetTemperatureSensor_getAmbientTemperature)    \
  X(CPhidgetTemperatureSensor_getTemperatureInputCount) \
  X(CPhidgetTemperatureSensor_getAmbientTemperatureMax) \
  X(CPhidgetTemperatureSensor_getAmbientTemperatureMin) \
  X(CPhidgetTemperatureSensor_getThermocoupleType)      \
  X(CPhidgetTemperatureSensor_getTemperatureMax)        \
  X(CPhidgetTemperatureSensor_getTemperatureMin)

enum Op {
#define CALORIX_SIM_OP_ENUM(name) Op_##name,
  CALORIX_SIM_OPS(CALORIX_SIM_OP_ENUM)
#undef CALORIX_SIM_OP_ENUM
      Op_count
};

const char *Op_name(int op);
// The op of that name, or -1.
int Op_find(const char *name);

// ---- Boards -----------------------------------------------------------

// The library's records of a board and its inputs: the fields of
// CALORIX_SIM_BOARD_FIELDS and CALORIX_SIM_INPUT_FIELDS (types.h), with the
// texts interned and the inputs in a vector.
struct InputState {
#define CALORIX_SIM_INPUT_STATE_MEMBER(member, kind) CALORIX_SIM_C_##kind member{};
  CALORIX_SIM_INPUT_FIELDS(CALORIX_SIM_INPUT_STATE_MEMBER)
#undef CALORIX_SIM_INPUT_STATE_MEMBER
};

using BoardInfo_INT = int;
using BoardInfo_DOUBLE = double;
using BoardInfo_NAME = const char *;  // interned, or null
using BoardInfo_INPUTS = std::vector<InputState>;

struct BoardInfo {
#define CALORIX_SIM_BOARD_INFO_MEMBER(member, field, kind, group, key) BoardInfo_##kind member{};
  CALORIX_SIM_BOARD_FIELDS(CALORIX_SIM_BOARD_INFO_MEMBER)
#undef CALORIX_SIM_BOARD_INFO_MEMBER
};

struct Handle;

// One record per serial ever seen, never removed: replugging reuses it.
struct Board {
  explicit Board(int serialNumber) : serial(serialNumber) {}
  const int serial;
  std::recursive_mutex deliveryLock;
  Handle *entry = nullptr;  // the manager's device entry, never freed
  // Guards the identity fields of info (deviceId, deviceClass,
  // deviceVersion, deviceName): they are written under the board's lock and
  // this one, and read under this one alone.
  std::mutex identityLock;
  std::mutex lock;
  // Under lock. present and plugCount change only with the delivery lock
  // held too, so a delivery reads them under either.
  BoardInfo info;
  bool present = false;
  uint64_t plugCount = 0;
  std::vector<Handle *> sensors;  // the sensors opened on it, in open order
};

// ---- Handles ----------------------------------------------------------

enum class HandleKind : uint8_t { Manager = 1, Sensor = 2, Entry = 3 };

constexpr uint32_t kHandleMagic = 0xCA10B1E5u;

struct Handle;

// What the module holds for a handle, and the texts handed out for it: both
// freed by the handle's delete, as a library frees a handle's memory then,
// even while its own threads still hold the handle (they hold the Handle,
// which lives until its last pin goes). A module that calls into a deleted
// handle, or reads a text of one, reads freed memory.
struct HandleFace {
  uint32_t magic = kHandleMagic;
  Handle *handle = nullptr;
  std::mutex textsLock;
  std::vector<std::unique_ptr<char[]>> texts;  // every text handed out, kept until the delete
};

struct Handle {
  uint32_t magic = kHandleMagic;
  // Set at create; freed by the delete. The value stays: it is what the
  // handlers are called with, never read through once deleted.
  HandleFace *face = nullptr;
  HandleKind kind = HandleKind::Sensor;
  int id = 0;
  // The serial it is opened with (sensor), its board's (entry), else 0: a
  // sensor's is non-zero exactly while it is open. Atomic so that the
  // journal and the serial getter read it without a lock.
  std::atomic<int> serial{0};
  // The board whose identity it shows: an entry's board always, a sensor's
  // while attached or inside its detach handler, else null. Written under
  // the handle's state lock with the state it follows (Handle_showIdentity),
  // read without it. Boards are never freed.
  std::atomic<Board *> shownBoard{nullptr};
  // Pins: one for the owner until its delete, one for every library thread
  // holding the pointer across an unlocked stretch; freed with the last.
  std::atomic<int> refs{1};
  std::atomic<bool> deleted{false};
  // Its handlers running now, on any thread, and closes waiting for them:
  // raised under the lock its close changes state under (the world lock for
  // a manager, the state lock for a sensor), lowered without a lock. A
  // burst's handlers count in burstRunning.
  std::atomic<int> running{0};
  std::atomic<int> burstRunning{0};
  std::atomic<int> closeWaiters{0};

  // A sensor: under stateLock, changed only with its board's lock held too.
  // A manager: open under World_mutex().
  std::mutex stateLock;
  Board *board = nullptr;  // entry: its board; sensor: the board it is opened on
  bool open = false;
  bool attached = false;
  bool detaching = false;  // inside its detach handler: identity still readable

  // The handlers, under handlersLock alone: a leaf, which deliveries take
  // to copy one, so that setting a handler (three times in every manager
  // attach handler of the module) waits for no other thread.
  std::mutex handlersLock;
  CPhidget_AttachHandler onAttach = nullptr;
  void *onAttachPtr = nullptr;
  CPhidget_DetachHandler onDetach = nullptr;
  void *onDetachPtr = nullptr;
  CPhidget_ErrorHandler onError = nullptr;
  void *onErrorPtr = nullptr;
  CPhidgetManager_AttachHandler onManagerAttach = nullptr;
  void *onManagerAttachPtr = nullptr;
  // Manager, under World_mutex(): the plug count of each board it has
  // reported, so that a board is reported once per plug even when a scan
  // and a plug race.
  std::unordered_map<int, uint64_t> reported;
};

// The handle behind a pointer the module passed: null for null, a handle
// of no kind for a pointer that is not one of ours.
Handle *Handle_from(const void *pointer);

inline CPhidgetHandle Handle_asDevice(Handle *handle) {
  return reinterpret_cast<CPhidgetHandle>(handle->face);
}

// A copy of the text owned by the handle's face, for as long as the handle
// is not deleted; null for null.
const char *Handle_ownText(Handle *handle, const char *text);

// ---- The world's state (world.cc) ------------------------------------

struct World {
  std::mutex lock;
  std::vector<Handle *> managers;  // open managers, in open order
  std::set<int> bounce;
  std::set<int> replug;  // serials whose next unplug plugs the board in again first
  // The table of boards, ascending serials: written only when a serial is
  // first seen.
  std::shared_mutex boardsLock;
  std::map<int, Board *> boards;
  // A close waiting for handlers of its handle on other threads.
  std::mutex closeLock;
  std::condition_variable handlerFinished;
  // Every serial a plug was ever asked for, from the moment it was asked:
  // a change of any other serial is refused, not queued.
  std::mutex pluggedLock;
  std::set<int> plugged;
};

World &World_state();
std::mutex &World_mutex();

// Pins without a lock; the caller holds the pointer validly (found under
// the lock of a list that holds it, or its own). A pinned handle is not
// freed by its delete until the last pin goes.
void Handle_pin(Handle *handle);
void Handle_unpin(Handle *handle);
std::vector<Handle *> Handles_pin(const std::vector<Handle *> &handles);
void Handles_unpin(const std::vector<Handle *> &handles);
// The board of that serial, made on first sight; or null when never seen.
Board *World_board(int serialNumber);
Board *World_existingBoard(int serialNumber);
// Every board ever seen, ascending.
std::vector<Board *> World_boards();

// The handlers running on this thread, innermost last, so that a close from
// inside one does not wait for itself.
void Handler_enter(Handle *handle);
void Handler_leave();
// How many of the handlers now running on this thread are the handle's.
int Handler_runningHere(const Handle *handle);

// calorixSim_closeWithoutWaiting.
extern std::atomic<bool> closeWithoutWaiting;
// With closeWithoutWaiting: a pause before a handler is called, and one now
// and then in a call a handler makes.
void Handler_pauseBeforeCall();
void Handler_pauseInCall();

inline uint64_t HandlerStats_start();
void HandlerStats_record(uint64_t startNs);

// Runs a handler of the handle, marked as running on this thread and timed.
template <typename Handler>
void Handler_callTracked(Handle *handle, Handler handler) {
  if (closeWithoutWaiting.load(std::memory_order_relaxed)) {
    Handler_pauseBeforeCall();
  }
  Handler_enter(handle);
  uint64_t start = HandlerStats_start();
  handler();
  if (start != 0) {
    HandlerStats_record(start);
  }
  Handler_leave();
}

// Lowers the handle's running count once a handler of it has returned,
// and wakes a close waiting for it.
void Handler_finish(Handle *handle);

// Called with `lock` held, the handle pinned and its running count raised
// under the lock its close changes state under; returns with `lock` held
// again. The handler itself runs unlocked.
template <typename Lock, typename Handler>
void Handler_run(Lock &lock, Handle *handle, Handler handler) {
  lock.unlock();
  Handler_callTracked(handle, handler);
  Handler_finish(handle);
  lock.lock();
}

// True while this thread delivers a plug of that board to the managers'
// handlers; that plug's sensor delivery follows them.
bool Plug_isDelivering(const Board *board);

// Deliveries, with the board's delivery lock held: the manager's attach
// handler (once per plug), a sensor's attach (under the board's lock, the
// sensor pinned), and the unplug of a board with its detach handlers.
void Manager_deliverAttach(Handle *manager, Board *board);
void Sensor_attachLocked(std::unique_lock<std::mutex> &lock, Handle *sensor, Board *board);
void Board_unplugHeld(Board *board);

// ---- Handles' life cycle (handles.cc) -----------------------------------

Handle *Handle_create(HandleKind kind);
// Under the handle's state lock, after a change of its open, attached,
// detaching or board: makes shownBoard follow it.
void Handle_showIdentity(Handle *handle);
// Without a lock: the board whose identity the handle shows, or an error
// code. A sensor shows it while attached or inside its detach handler.
int Handle_identityBoard(Handle *handle, Board **board);
// The board an attached sensor reads from, returned with that board's lock
// held in `lock`; or an error code, with nothing held.
int Handle_lockReadingBoard(Handle *handle, std::unique_lock<std::mutex> &lock, Board **board);

// Opening is two steps so that the open is journaled before the handlers
// it causes: *_open changes the state, *_afterOpen (only after success)
// queues the attach check or the scan, or runs the armed bounce.
//
// A sensor opened from a manager handler of the plug this thread delivers
// (Plug_isDelivering) needs no attach check: that plug's sensor delivery,
// which follows the manager handlers under the same delivery lock, attaches
// it, and a check queued after it would find it attached already.
enum class OpenFollowUp : uint8_t { None, AttachCheck, Bounce };
int Sensor_open(Handle *sensor, int serialNumber, Board **opened, OpenFollowUp *next);
void Sensor_afterOpen(Handle *sensor, Board *opened, OpenFollowUp next);
int Manager_open(Handle *manager);
void Manager_afterOpen(Handle *manager);
// Sensor or manager. Returns once no handler of it runs on another thread.
int Handle_close(Handle *handle);
int Handle_delete(Handle *handle);
// A new malloc'd array of the entries of present boards, ascending.
int Manager_attachedDevices(Handle *manager, CPhidgetHandle **devices, int *count);
// The next open of that serial bounces (calorixSim_bounceOnOpen).
void World_armBounce(int serialNumber);
// The next unplug of that serial plugs it in again (calorixSim_replugOnUnplug).
void World_armReplug(int serialNumber);

// ---- World changes, run on a library thread (world.cc; the record
// changes, which deliver no handler, in board.cc) ------------------------

void World_plug(int serialNumber, const BoardInfo &info);
// Marks a serial as plugged once, before its plug is queued or run; and
// whether it ever was.
void World_notePlugged(int serialNumber);
bool World_wasPlugged(int serialNumber);
void World_unplug(int serialNumber);
void World_reportAgain(int serialNumber);
void World_raiseError(int serialNumber, int code, const char *text);
// Applies only the fields (CALORIX_SIM_FIELD_*) named in `fields`.
void World_update(int serialNumber, const BoardInfo &values, unsigned fields);
void World_setTemperature(int serialNumber, int input, double value);
void World_setAmbient(int serialNumber, double value);
std::vector<int> World_presentSerials();

// ---- Board records (board.cc), error texts (error_text.cc) -------------

BoardInfo BoardInfo_from(const CalorixSimBoard &board);
// The default board (calorixSim_defaultBoard) with that device id.
BoardInfo BoardInfo_default(int deviceId);
// The same text for the life of the library.
const char *Intern(const char *text);

// A handler's copy of an error text, and its retirement once the handler
// has returned.
char *ErrorText_copy(const char *text);
void ErrorText_retire(char *text);

// ---- Threads (dispatcher.cc) ------------------------------------------

// Runs the action on the dispatcher thread, after every action queued before.
void Dispatcher_post(std::function<void()> action);
bool Dispatcher_settle(int timeoutMs);
// Marks the calling thread as one of the library's own.
void Thread_markLibrary();
bool Thread_isLibrary();

// ---- Journal, failures, timing (journal.cc) ----------------------------

extern std::atomic<bool> journalOn;
extern std::atomic<int> failuresArmed;
extern std::atomic<bool> handlerStatsOn;

enum class ArgKind : uint8_t { Int, Null, Out, Handler, Pointer };
struct JournalArg {
  ArgKind kind = ArgKind::Null;
  int value = 0;
};

// One call into the library, as the journal records it.
struct Call {
  int op = 0;
  int handleId = 0;
  int serial = 0;
  int input = -1;  // filters failures; -1 when the op has no input
  int argc = 0;
  JournalArg args[3];
};

void Journal_record(const Call &call, int rc);
void Journal_setOn(bool on);
void Journal_clear();
std::string Journal_text();

// The armed failure's code for this call, consuming one firing, or 0.
int Failure_take(int op, int serialNumber, int input);
int Failure_arm(int op, int serialNumber, int input, int code, int times);
void Failure_clear();

uint64_t HandlerStats_nowNs();
void HandlerStats_reset();
void HandlerStats_read(CalorixSimHandlerStats *stats);

inline uint64_t HandlerStats_start() {
  if (!handlerStatsOn.load(std::memory_order_relaxed)) {
    return 0;
  }
  return HandlerStats_nowNs();
}

}  // namespace CalorixSim

#endif  // CALORIX_SIMULATOR_WORLD_H
