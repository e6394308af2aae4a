// The simulated sensor library's internals: boards, handles, the dispatcher,
// handler delivery, the journal, failure injection and handler timing.
//
// Locks, in the only order they are ever taken together:
//   Board::deliveryLock (recursive, held across the handler calls of one
//   plug, unplug, error, attach check or burst delivery of that board)
//   -> World_mutex() (short, never held across a handler call)
// The journal, failure, intern, dispatcher, storm and burst locks are
// leaves: they are never held while another lock is taken or a handler runs.
//
// All state lives in heap storage that is allocated once and never freed, so
// that a library thread still running while the process exits never meets a
// destroyed object.
#ifndef CALORIX_SIMULATOR_WORLD_H
#define CALORIX_SIMULATOR_WORLD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "simulator.h"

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

struct InputState {
  double temperature = 0;  // NaN: the input has no reading
  double temperatureMax = 0;
  double temperatureMin = 0;
  int thermocoupleType = 1;
};

struct BoardInfo {
  int deviceId = 0;
  int deviceClass = CALORIX_SIM_CLASS_TEMPERATURE_SENSOR;
  int deviceVersion = 0;
  const char *deviceName = nullptr;  // interned, or null
  std::vector<InputState> inputs;
  double ambient = 0;
  double ambientMax = 0;
  double ambientMin = 0;
};

struct Handle;

// One record per serial ever seen, never removed: replugging reuses it.
struct Board {
  explicit Board(int serialNumber) : serial(serialNumber) {}
  const int serial;
  std::recursive_mutex deliveryLock;
  Handle *entry = nullptr;  // the manager's device entry, never freed
  // Under World_mutex():
  BoardInfo info;
  bool present = false;
  uint64_t plugCount = 0;
};

// ---- Handles ----------------------------------------------------------

enum class HandleKind : uint8_t { Manager = 1, Sensor = 2, Entry = 3 };

constexpr uint32_t kHandleMagic = 0xCA10B1E5u;

struct Handle {
  uint32_t magic = kHandleMagic;
  HandleKind kind = HandleKind::Sensor;
  int id = 0;
  // The serial it is opened with (sensor), its board's (entry), else 0.
  // Atomic so that the journal reads it without the world lock.
  std::atomic<int> serial{0};

  // Everything below is under World_mutex().
  Board *board = nullptr;  // entry: its board; sensor: the board it is opened on
  bool open = false;
  bool attached = false;
  bool detaching = false;  // inside its detach handler: identity still readable
  bool deleted = false;    // freed when the last reference goes
  int refs = 0;            // library threads holding the pointer
  int running = 0;         // its handlers running now, on any thread
  // Atomic for the burst, which leaves its handlers without the world lock:
  // burst handlers of it running now, and closes waiting for its handlers.
  std::atomic<int> burstRunning{0};
  std::atomic<int> closeWaiters{0};

  CPhidget_AttachHandler onAttach = nullptr;
  void *onAttachPtr = nullptr;
  CPhidget_DetachHandler onDetach = nullptr;
  void *onDetachPtr = nullptr;
  CPhidget_ErrorHandler onError = nullptr;
  void *onErrorPtr = nullptr;
  CPhidgetManager_AttachHandler onManagerAttach = nullptr;
  void *onManagerAttachPtr = nullptr;
  // Manager: the plug count of each board it has reported, so that a board
  // is reported once per plug even when a scan and a plug race.
  std::unordered_map<int, uint64_t> reported;
};

inline Handle *Handle_from(const void *pointer) {
  return static_cast<Handle *>(const_cast<void *>(pointer));
}

std::mutex &World_mutex();

Handle *Handle_create(HandleKind kind);
// Under World_mutex(): the board whose identity the handle shows, or an
// error code. A sensor shows it while attached or inside its detach handler.
int Handle_identityBoard(Handle *handle, Board **board);
// Under World_mutex(): the board a sensor reads from while attached.
int Handle_readingBoard(Handle *handle, Board **board);

// Opening is two steps so that the open is journaled before the handlers
// it causes: *_open changes the state, *_afterOpen (only after success)
// queues the attach check or the scan, or runs the armed bounce.
int Sensor_open(Handle *sensor, int serialNumber, bool *bounce);
void Sensor_afterOpen(Handle *sensor, bool bounce);
int Manager_open(Handle *manager);
void Manager_afterOpen(Handle *manager);
// Sensor or manager. Returns once no handler of it runs on another thread.
int Handle_close(Handle *handle);
int Handle_delete(Handle *handle);
// A new malloc'd array of the entries of present boards, ascending.
int Manager_attachedDevices(Handle *manager, CPhidgetHandle **devices, int *count);

// ---- World changes, run on a library thread ---------------------------

Board *World_board(int serialNumber);
void World_plug(int serialNumber, const BoardInfo &info);
void World_unplug(int serialNumber);
void World_raiseError(int serialNumber, int code, const char *text);
// Applies only the fields (CALORIX_SIM_FIELD_*) named in `fields`.
void World_update(int serialNumber, const BoardInfo &values, unsigned fields);
void World_setTemperature(int serialNumber, int input, double value);
void World_setAmbient(int serialNumber, double value);
std::vector<int> World_presentSerials();
void World_armBounce(int serialNumber);

BoardInfo BoardInfo_from(const CalorixSimBoard &board);
BoardInfo BoardInfo_default(int serialNumber, int deviceId);

const char *Intern(const char *text);

// ---- Bursts of attach handlers ------------------------------------------

// A sensor a burst delivers to, with the board it was attached to when the
// burst started.
struct BurstTarget {
  Handle *sensor;
  Board *board;
};

// The open, attached sensors that have an attach handler, by ascending
// serial then open order, each pinned `pins` times.
std::vector<BurstTarget> Burst_pinTargets(int pins);
// Drops one pin of each.
void Burst_unpinTargets(const std::vector<BurstTarget> &targets);
// Runs the sensor's attach handler once more, on this thread, under its
// board's delivery lock. False, and no handler, once the sensor is closed,
// detached or opened on another board.
bool Burst_deliverAttach(const BurstTarget &target);

// ---- Threads ----------------------------------------------------------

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

inline uint64_t HandlerStats_start();
void HandlerStats_record(uint64_t startNs);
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
