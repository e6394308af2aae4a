// The sensor operations of sensor_library.h, as the simulated library
// implements them. Each one: records its call (journal), lets an armed
// failure fire, checks its arguments, then does its work. Outputs are only
// written on success.
#include <cmath>
#include <cstdlib>

#include "world.h"

using namespace CalorixSim;

namespace {

// Maps the C entry points onto the handle, board and manager functions of the simulated world.
// Each entry point fills a Call on its own stack, offers it to the failure rules through
// Call_injected, and hands it with the result to Call_end, which journals it. The templates hold
// that sequence for groups of similar operations, and the entry points pass in just the step that
// differs. Board data is read under a board lock and handlers are set under the handle's
// handlersLock. The two open operations have a second step, which runs after their call is
// journaled.
constexpr const char *kLibraryVersion = "calorix-sim phidget21 1.0";

// With a null handle the id and serial keep the defaults of Call, as for operations that take no
// handle. The serial is atomic, so it can be read here without a lock.
Call Call_begin(int op, const Handle *handle) {
  Call call;
  call.op = op;
  if (handle != nullptr) {
    call.handleId = handle->id;
    call.serial = handle->serial.load(std::memory_order_relaxed);
  }
  return call;
}

// Arguments are journaled in the order they are added, so add them in the order of the C
// signature. Nothing compares argc with the size of args; the operations here add at most two.
void Call_int(Call &call, int value) {
  call.args[call.argc].kind = ArgKind::Int;
  call.args[call.argc].value = value;
  call.argc++;
}

// Records whether the pointer was set, not its address, so that journals of different runs can be
// compared.
void Call_pointer(Call &call, bool isSet, ArgKind kind) {
  call.args[call.argc].kind = isSet ? kind : ArgKind::Null;
  call.argc++;
}

// Call this after the arguments are recorded, since a fired failure is journaled with them, and
// before the checks and the work, since an injected failure must change nothing. An armed code
// therefore wins over INVALID_ARG, even for a null handle.
int Call_injected(const Call &call) {
  if (failuresArmed.load(std::memory_order_relaxed) == 0) {
    return CALORIX_SIM_OK;
  }
  return Failure_take(call.op, call.serial, call.input);
}

// Returns rc unchanged so that callers can end with it. The flag is only a cheap first test;
// Journal_record decides under its lock.
int Call_end(const Call &call, int rc) {
  if (journalOn.load(std::memory_order_relaxed)) {
    Journal_record(call, rc);
  }
  return rc;
}

// Null: INVALID_ARG; not one of ours or of another kind: WRONG_HANDLE.
int Handle_check(const Handle *handle, HandleKind kind) {
  if (handle == nullptr) {
    return CALORIX_SIM_INVALID_ARG;
  }
  if (handle->magic != kHandleMagic || handle->kind != kind) {
    return CALORIX_SIM_WRONG_HANDLE;
  }
  return CALORIX_SIM_OK;
}

// Accepts sensors as well as the entries a manager lists, since both stand for a device; a manager
// itself is refused.
int Device_check(const Handle *handle) {
  if (handle == nullptr) {
    return CALORIX_SIM_INVALID_ARG;
  }
  if (handle->magic != kHandleMagic || handle->kind == HandleKind::Manager) {
    return CALORIX_SIM_WRONG_HANDLE;
  }
  return CALORIX_SIM_OK;
}

// Shared path of the identity getters, for sensors and manager entries. The caller has already
// begun the call; out is only tested for null here, and read does the writing. A bad handle is
// reported before a null output, and a null output before a missing board.
template <typename Read>
int readIdentity(Call &call, CPhidgetHandle device, const void *out, Read read) {
  Call_pointer(call, out != nullptr, ArgKind::Out);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  Handle *handle = Handle_from(device);
  int rc = Device_check(handle);
  if (rc == CALORIX_SIM_OK && out == nullptr) {
    rc = CALORIX_SIM_INVALID_ARG;
  }
  Board *board = nullptr;
  if (rc == CALORIX_SIM_OK) {
    rc = Handle_identityBoard(handle, &board);
  }
  if (rc == CALORIX_SIM_OK) {
    // Held only while read runs and released before Call_end, so the journal's lock and file write
    // do not happen under the board's lock.
    std::lock_guard<std::mutex> guard(board->identityLock);
    rc = read(board->info);
  }
  return Call_end(call, rc);
}

// Counterpart of readIdentity for measurements: it takes sensors only, and Handle_lockReadingBoard
// both finds the board and decides which lock protects it.
template <typename Read>
int readSensor(Call &call, CPhidgetTemperatureSensorHandle sensor, const void *out, Read read) {
  Call_pointer(call, out != nullptr, ArgKind::Out);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  Handle *handle = Handle_from(sensor);
  int rc = Handle_check(handle, HandleKind::Sensor);
  if (rc == CALORIX_SIM_OK && out == nullptr) {
    rc = CALORIX_SIM_INVALID_ARG;
  }
  if (rc == CALORIX_SIM_OK) {
    // Filled by Handle_lockReadingBoard and held until the end of this block. The board pointer
    // has no value before that call, so use it only when the result is OK and while the lock
    // lives.
    std::unique_lock<std::mutex> lock;
    Board *board;
    rc = Handle_lockReadingBoard(handle, lock, &board);
    if (rc == CALORIX_SIM_OK) {
      rc = read(board->info);
    }
  }
  return Call_end(call, rc);
}

// Valid indexes run from 0 to size - 1: with four inputs, 3 is accepted and 4 gives OUT_OF_BOUNDS.
// The state points into the board's own vector, so it may be used only under the board's lock.
int inputOf(const BoardInfo &info, int input, const InputState **state) {
  if (input < 0 || static_cast<size_t>(input) >= info.inputs.size()) {
    return CALORIX_SIM_OUT_OF_BOUNDS;
  }
  *state = &info.inputs[input];
  return CALORIX_SIM_OK;
}

// Path of the readings that take an input index. The index is checked last, inside the locked
// read, because the number of inputs belongs to the board: a bad handle, a null output or an
// unavailable board is reported first.
template <typename Value, typename Pick>
int readInput(int op, CPhidgetTemperatureSensorHandle sensor, int input, Value *out, Pick pick) {
  Call call = Call_begin(op, Handle_from(sensor));
  // Lets a failure rule single out one input; the Call_int below only puts the index in the
  // journal.
  call.input = input;
  Call_int(call, input);
  return readSensor(call, sensor, out, [&](const BoardInfo &info) -> int {
    const InputState *state;
    if (int rc = inputOf(info, input, &state)) {
      return rc;
    }
    return pick(*state, out);
  });
}

// Path of the readings that concern the whole board. It records no input index, and pick supplies
// the result code, so a reading can still fail after the board was found.
template <typename Value, typename Pick>
int readBoard(int op, CPhidgetTemperatureSensorHandle sensor, Value *out, Pick pick) {
  Call call = Call_begin(op, Handle_from(sensor));
  return readSensor(call, sensor, out, [&](const BoardInfo &info) -> int { return pick(info, out); });
}

// A board marks a value it does not know with NaN. That becomes UNKNOWN_VALUE and leaves the
// caller's variable as it was.
int setValue(double value, double *out) {
  if (std::isnan(value)) {
    return CALORIX_SIM_UNKNOWN_VALUE;
  }
  *out = value;
  return CALORIX_SIM_OK;
}

// The three handler setters of a sensor differ only in the fields they set.
template <typename Handler, typename Store>
int setSensorHandler(int op, CPhidgetHandle device, Handler handler, void *userPtr, Store store) {
  Handle *handle = Handle_from(device);
  Call call = Call_begin(op, handle);
  Call_pointer(call, handler != nullptr, ArgKind::Handler);
  Call_pointer(call, userPtr != nullptr, ArgKind::Pointer);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  int rc = Handle_check(handle, HandleKind::Sensor);
  if (rc == CALORIX_SIM_OK) {
    // The handler and its user pointer change under one lock, so a reader holding the same lock
    // cannot pair a new handler with an old pointer. A null handler is stored like any other.
    std::lock_guard<std::mutex> guard(handle->handlersLock);
    store(handle);
  }
  return Call_end(call, rc);
}

// Path of the operations whose only argument is the handle. The work runs before Call_end, so
// calls journaled during the work get lower sequence numbers than this one.
template <typename Work>
int onHandle(int op, void *pointer, HandleKind kind, Work work) {
  Handle *handle = Handle_from(pointer);
  // Copies the id and serial before the work. Call_end needs only this copy, so the journal entry
  // can still be written after Handle_delete.
  Call call = Call_begin(op, handle);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  int rc = Handle_check(handle, kind);
  if (rc == CALORIX_SIM_OK) {
    rc = work(handle);
  }
  return Call_end(call, rc);
}

}  // namespace

extern "C" {

// ---- Device manager ---------------------------------------------------

PHIDGET_API int PHIDGET_CALL CPhidgetManager_create(CPhidgetManagerHandle *manager) {
  Call call = Call_begin(Op_CPhidgetManager_create, nullptr);
  Call_pointer(call, manager != nullptr, ArgKind::Out);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  if (manager == nullptr) {
    return Call_end(call, CALORIX_SIM_INVALID_ARG);
  }
  // Created only after the injected failure and the null check, so the early returns have nothing
  // to release.
  Handle *handle = Handle_create(HandleKind::Manager);
  // The call began without a handle. Setting the id now lets the journal link this create to the
  // later calls on the same handle.
  call.handleId = handle->id;
  *manager = reinterpret_cast<CPhidgetManagerHandle>(handle->face);
  return Call_end(call, CALORIX_SIM_OK);
}

// Journaled before the scan that reports the boards already present.
PHIDGET_API int PHIDGET_CALL CPhidgetManager_open(CPhidgetManagerHandle manager) {
  int rc = onHandle(Op_CPhidgetManager_open, manager, HandleKind::Manager, Manager_open);
  if (rc == CALORIX_SIM_OK) {
    // onHandle has already checked the manager, so it is neither null nor of another kind here.
    Manager_afterOpen(Handle_from(manager));
  }
  return rc;
}

// Handle_close serves managers and sensors alike; the kind passed here is what makes a sensor
// handle end in WRONG_HANDLE.
PHIDGET_API int PHIDGET_CALL CPhidgetManager_close(CPhidgetManagerHandle manager) {
  return onHandle(Op_CPhidgetManager_close, manager, HandleKind::Manager, Handle_close);
}

PHIDGET_API int PHIDGET_CALL CPhidgetManager_delete(CPhidgetManagerHandle manager) {
  return onHandle(Op_CPhidgetManager_delete, manager, HandleKind::Manager, Handle_delete);
}

// Follows the same steps as setSensorHandler, which cannot be used because it accepts only sensor
// handles.
PHIDGET_API int PHIDGET_CALL CPhidgetManager_set_OnAttach_Handler(CPhidgetManagerHandle manager,
                                                                  CPhidgetManager_AttachHandler handler,
                                                                  void *userPtr) {
  Handle *handle = Handle_from(manager);
  Call call = Call_begin(Op_CPhidgetManager_set_OnAttach_Handler, handle);
  Call_pointer(call, handler != nullptr, ArgKind::Handler);
  Call_pointer(call, userPtr != nullptr, ArgKind::Pointer);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  int rc = Handle_check(handle, HandleKind::Manager);
  if (rc == CALORIX_SIM_OK) {
    std::lock_guard<std::mutex> guard(handle->handlersLock);
    handle->onManagerAttach = handler;
    handle->onManagerAttachPtr = userPtr;
  }
  return Call_end(call, rc);
}

PHIDGET_API int PHIDGET_CALL CPhidgetManager_getAttachedDevices(CPhidgetManagerHandle manager,
                                                                CPhidgetHandle *devices[], int *count) {
  Handle *handle = Handle_from(manager);
  Call call = Call_begin(Op_CPhidgetManager_getAttachedDevices, handle);
  Call_pointer(call, devices != nullptr, ArgKind::Out);
  Call_pointer(call, count != nullptr, ArgKind::Out);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  int rc = Handle_check(handle, HandleKind::Manager);
  // Both outputs are required: a null count is refused even when devices is set, and the manager
  // is then not asked.
  if (rc == CALORIX_SIM_OK && (devices == nullptr || count == nullptr)) {
    rc = CALORIX_SIM_INVALID_ARG;
  }
  if (rc == CALORIX_SIM_OK) {
    rc = Manager_attachedDevices(handle, devices, count);
  }
  return Call_end(call, rc);
}

PHIDGET_API int PHIDGET_CALL CPhidgetManager_freeAttachedDevicesArray(CPhidgetHandle devices[]) {
  Call call = Call_begin(Op_CPhidgetManager_freeAttachedDevicesArray, nullptr);
  Call_pointer(call, devices != nullptr, ArgKind::Pointer);
  // An injected failure returns before the free, so the array still belongs to the caller, who can
  // try again.
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  if (devices == nullptr) {
    return Call_end(call, CALORIX_SIM_INVALID_ARG);
  }
  // The array must come from malloc or a relative, so Manager_attachedDevices has to allocate it
  // that way. Only the array is released; the handles listed in it are not touched here.
  std::free(devices);
  return Call_end(call, CALORIX_SIM_OK);
}

// ---- Sensors: life cycle and handlers ----------------------------------

PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_create(CPhidgetTemperatureSensorHandle *sensor) {
  Call call = Call_begin(Op_CPhidgetTemperatureSensor_create, nullptr);
  Call_pointer(call, sensor != nullptr, ArgKind::Out);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  if (sensor == nullptr) {
    return Call_end(call, CALORIX_SIM_INVALID_ARG);
  }
  // The caller receives the handle's face rather than the Handle itself, and each later operation
  // gets back to the Handle through Handle_from.
  Handle *handle = Handle_create(HandleKind::Sensor);
  call.handleId = handle->id;
  *sensor = reinterpret_cast<CPhidgetTemperatureSensorHandle>(handle->face);
  return Call_end(call, CALORIX_SIM_OK);
}

// The journal and failure filters see the serial being opened. The open is
// journaled before the handlers it causes; an armed bounce runs them before
// this returns.
PHIDGET_API int PHIDGET_CALL CPhidget_open(CPhidgetHandle device, int serialNumber) {
  Handle *handle = Handle_from(device);
  Call call = Call_begin(Op_CPhidget_open, handle);
  // Replaces the serial that Call_begin took from the handle, which is 0 while the sensor is
  // closed.
  call.serial = serialNumber;
  Call_int(call, serialNumber);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  int rc = Handle_check(handle, HandleKind::Sensor);
  // Sensor_open fills in the board and the follow-up, and Sensor_afterOpen receives both. They are
  // meaningful only when the open succeeded.
  Board *opened = nullptr;
  OpenFollowUp next = OpenFollowUp::None;
  if (rc == CALORIX_SIM_OK) {
    rc = Sensor_open(handle, serialNumber, &opened, &next);
  }
  Call_end(call, rc);
  if (rc == CALORIX_SIM_OK) {
    Sensor_afterOpen(handle, opened, next);
  }
  return rc;
}

PHIDGET_API int PHIDGET_CALL CPhidget_close(CPhidgetHandle device) {
  return onHandle(Op_CPhidget_close, device, HandleKind::Sensor, Handle_close);
}

PHIDGET_API int PHIDGET_CALL CPhidget_delete(CPhidgetHandle device) {
  return onHandle(Op_CPhidget_delete, device, HandleKind::Sensor, Handle_delete);
}

PHIDGET_API int PHIDGET_CALL CPhidget_set_OnAttach_Handler(CPhidgetHandle device, CPhidget_AttachHandler handler,
                                                           void *userPtr) {
  // The lambda captures by reference, which is sound because setSensorHandler runs it before
  // returning and does not keep it.
  return setSensorHandler(Op_CPhidget_set_OnAttach_Handler, device, handler, userPtr, [&](Handle *handle) {
    handle->onAttach = handler;
    handle->onAttachPtr = userPtr;
  });
}

PHIDGET_API int PHIDGET_CALL CPhidget_set_OnDetach_Handler(CPhidgetHandle device, CPhidget_DetachHandler handler,
                                                           void *userPtr) {
  return setSensorHandler(Op_CPhidget_set_OnDetach_Handler, device, handler, userPtr, [&](Handle *handle) {
    handle->onDetach = handler;
    handle->onDetachPtr = userPtr;
  });
}

PHIDGET_API int PHIDGET_CALL CPhidget_set_OnError_Handler(CPhidgetHandle device, CPhidget_ErrorHandler handler,
                                                          void *userPtr) {
  return setSensorHandler(Op_CPhidget_set_OnError_Handler, device, handler, userPtr, [&](Handle *handle) {
    handle->onError = handler;
    handle->onErrorPtr = userPtr;
  });
}

// ---- Identity ---------------------------------------------------------

// An open sensor reports the serial it was opened with, attached or not.
PHIDGET_API int PHIDGET_CALL CPhidget_getSerialNumber(CPhidgetHandle device, int *serialNumber) {
  Handle *handle = Handle_from(device);
  Call call = Call_begin(Op_CPhidget_getSerialNumber, handle);
  Call_pointer(call, serialNumber != nullptr, ArgKind::Out);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  // Does not go through readIdentity, which needs a board: the serial comes from the handle alone,
  // so a sensor that is open but not attached can answer.
  int rc = Device_check(handle);
  if (rc == CALORIX_SIM_OK && serialNumber == nullptr) {
    rc = CALORIX_SIM_INVALID_ARG;
  }
  if (rc == CALORIX_SIM_OK) {
    // A sensor's serial is non-zero exactly while it is open.
    int serial = handle->serial.load(std::memory_order_relaxed);
    // An entry returns its serial whatever the value; a sensor with serial 0 is not open and gives
    // NOT_ATTACHED.
    if (handle->kind == HandleKind::Entry || serial != 0) {
      *serialNumber = serial;
    } else {
      rc = CALORIX_SIM_NOT_ATTACHED;
    }
  }
  return Call_end(call, rc);
}

PHIDGET_API int PHIDGET_CALL CPhidget_getDeviceVersion(CPhidgetHandle device, int *deviceVersion) {
  Call call = Call_begin(Op_CPhidget_getDeviceVersion, Handle_from(device));
  // readIdentity refuses a null output before it runs this lambda, so the write needs no test of
  // its own. The same holds for the getters below.
  return readIdentity(call, device, deviceVersion, [&](const BoardInfo &info) -> int {
    *deviceVersion = info.deviceVersion;
    return CALORIX_SIM_OK;
  });
}

PHIDGET_API int PHIDGET_CALL CPhidget_getDeviceID(CPhidgetHandle device, CPhidget_DeviceID *deviceId) {
  Call call = Call_begin(Op_CPhidget_getDeviceID, Handle_from(device));
  return readIdentity(call, device, deviceId, [&](const BoardInfo &info) -> int {
    *deviceId = info.deviceId;
    return CALORIX_SIM_OK;
  });
}

PHIDGET_API int PHIDGET_CALL CPhidget_getDeviceClass(CPhidgetHandle device, CPhidget_DeviceClass *deviceClass) {
  Call call = Call_begin(Op_CPhidget_getDeviceClass, Handle_from(device));
  return readIdentity(call, device, deviceClass, [&](const BoardInfo &info) -> int {
    *deviceClass = info.deviceClass;
    return CALORIX_SIM_OK;
  });
}

// A board plugged without a name reports success and a null name. The
// text is the handle's own: its delete frees it.
PHIDGET_API int PHIDGET_CALL CPhidget_getDeviceName(CPhidgetHandle device, const char **deviceName) {
  Handle *handle = Handle_from(device);
  Call call = Call_begin(Op_CPhidget_getDeviceName, handle);
  // Receives the board's pointer under the identity lock; the handle's own text is made from it
  // after that lock is released. The text behind the pointer must therefore stay valid without the
  // lock.
  const char *interned = nullptr;
  int rc = readIdentity(call, device, deviceName, [&](const BoardInfo &info) -> int {
    interned = info.deviceName;
    return CALORIX_SIM_OK;
  });
  // The call is already journaled at this point, so this step must not change the result.
  if (rc == CALORIX_SIM_OK) {
    *deviceName = Handle_ownText(handle, interned);
  }
  return rc;
}

// Needs no handle and no board. The text is a constant of the library, so the caller must not free
// it.
PHIDGET_API int PHIDGET_CALL CPhidget_getLibraryVersion(const char **libraryVersion) {
  Call call = Call_begin(Op_CPhidget_getLibraryVersion, nullptr);
  Call_pointer(call, libraryVersion != nullptr, ArgKind::Out);
  if (int rc = Call_injected(call)) {
    return Call_end(call, rc);
  }
  if (libraryVersion == nullptr) {
    return Call_end(call, CALORIX_SIM_INVALID_ARG);
  }
  *libraryVersion = kLibraryVersion;
  return Call_end(call, CALORIX_SIM_OK);
}

// ---- Readings ---------------------------------------------------------

PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getTemperature(CPhidgetTemperatureSensorHandle sensor, int input,
                                                                      double *temperature) {
  return readInput(Op_CPhidgetTemperatureSensor_getTemperature, sensor, input, temperature,
                   [](const InputState &state, double *out) -> int { return setValue(state.temperature, out); });
}

PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getTemperatureMax(CPhidgetTemperatureSensorHandle sensor,
                                                                         int input, double *maximum) {
  return readInput(Op_CPhidgetTemperatureSensor_getTemperatureMax, sensor, input, maximum,
                   [](const InputState &state, double *out) -> int { return setValue(state.temperatureMax, out); });
}

PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getTemperatureMin(CPhidgetTemperatureSensorHandle sensor,
                                                                         int input, double *minimum) {
  return readInput(Op_CPhidgetTemperatureSensor_getTemperatureMin, sensor, input, minimum,
                   [](const InputState &state, double *out) -> int { return setValue(state.temperatureMin, out); });
}

PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getThermocoupleType(
    CPhidgetTemperatureSensorHandle sensor, int input, CPhidgetTemperatureSensor_ThermocoupleType *type) {
  // Does not pass through setValue: the type is not a floating-point value, has no NaN, and is
  // returned as the board holds it.
  return readInput(Op_CPhidgetTemperatureSensor_getThermocoupleType, sensor, input, type,
                   [](const InputState &state, CPhidgetTemperatureSensor_ThermocoupleType *out) -> int {
                     *out = state.thermocoupleType;
                     return CALORIX_SIM_OK;
                   });
}

PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getAmbientTemperature(CPhidgetTemperatureSensorHandle sensor,
                                                                             double *temperature) {
  return readBoard(Op_CPhidgetTemperatureSensor_getAmbientTemperature, sensor, temperature,
                   [](const BoardInfo &info, double *out) -> int { return setValue(info.ambient, out); });
}

PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getAmbientTemperatureMax(CPhidgetTemperatureSensorHandle sensor,
                                                                                double *maximum) {
  return readBoard(Op_CPhidgetTemperatureSensor_getAmbientTemperatureMax, sensor, maximum,
                   [](const BoardInfo &info, double *out) -> int { return setValue(info.ambientMax, out); });
}

PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getAmbientTemperatureMin(CPhidgetTemperatureSensorHandle sensor,
                                                                                double *minimum) {
  return readBoard(Op_CPhidgetTemperatureSensor_getAmbientTemperatureMin, sensor, minimum,
                   [](const BoardInfo &info, double *out) -> int { return setValue(info.ambientMin, out); });
}

// The count is the exclusive upper limit for the input argument of the readings above: a count of
// 4 means inputs 0 to 3.
PHIDGET_API int PHIDGET_CALL CPhidgetTemperatureSensor_getTemperatureInputCount(CPhidgetTemperatureSensorHandle sensor,
                                                                                int *count) {
  return readBoard(Op_CPhidgetTemperatureSensor_getTemperatureInputCount, sensor, count,
                   [](const BoardInfo &info, int *out) -> int {
                     *out = static_cast<int>(info.inputs.size());
                     return CALORIX_SIM_OK;
                   });
}

}  // extern "C"
