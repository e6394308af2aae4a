// calorix_probe.node (tests only): a C client of the sensor library. Its handlers
// record each event with the thread they ran on and whether that thread was
// inside one of the probe's own library calls at the time (which would make
// the handler re-entrant).
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instruments.h"
#include "napi.h"
#include "sensor_library.h"
#include "simulator.h"

namespace CalorixControl {
namespace {

// One sensor or one manager driven by the tests; the handle of the other kind stays null. Its
// address is handed to the library as userPtr, so a handler on another thread can read these
// fields. The options are therefore filled in before the open call and left alone afterwards.
struct Probe {
  // Position in ProbeState::probes plus one, set by Probe_new; 0 means not yet listed.
  int id = 0;
  int serial = 0;
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  CPhidgetManagerHandle manager = nullptr;
  int attachDelayMs = 0;
  bool closeInDetach = false;
  bool readInAttach = false;
  int openOnReport = 0;  // a manager: the serial it opens a sensor on at each report
};

// What one handler run or one returned call looked like. Fields that a kind does not use keep
// their defaults, so a 0 in rc can also mean that no call was made.
struct ProbeEvent {
  int probe = 0;
  // Points at a string literal, which is why copying the event needs no copy of the characters.
  const char *kind = "";
  unsigned long long seq = 0;
  int serial = 0;
  int thread = 0;
  bool onMainThread = false;
  bool insideLibraryCall = false;
  int code = 0;
  int rc = 0;
  // For "attach" with readInAttach, the input count; for "managerAttach", the id of the probe it
  // opened, or 0.
  long long value = 0;
  // A copy made while the handler ran, so it keeps its content whatever the library later does
  // with its own buffer.
  std::string text;
  const char *keptText = nullptr;  // an error's text pointer, kept past its handler
};

// The lock guards probes, events and seq. The two thread counters are atomic because Probe_event
// uses them before Probe_record takes the lock.
struct ProbeState {
  std::mutex lock;
  std::vector<Probe *> probes;  // never freed: a handler may still hold one
  std::vector<ProbeEvent> events;
  unsigned long long seq = 0;
  std::atomic<int> nextThread{0};
  // Stays 0 until the module is loaded. Thread numbers start at 1, so no thread matches before
  // that.
  std::atomic<int> mainThread{0};
};

// Allocated once and left allocated, so a library thread still in a handler at process exit does
// not meet a destroyed mutex or vector.
ProbeState &probeState() {
  static ProbeState *instance = new ProbeState;
  return *instance;
}

CALORIX_SIM_THREAD_LOCAL int tlsThreadNumber = 0;
CALORIX_SIM_THREAD_LOCAL bool tlsInsideLibraryCall = false;

// Numbers a thread the first time it asks: fetch_add returns the old count, so the first caller
// gets 0 + 1 = 1, and 0 remains free to mean "no number yet".
int threadNumber() {
  if (tlsThreadNumber == 0) {
    tlsThreadNumber = probeState().nextThread.fetch_add(1) + 1;
  }
  return tlsThreadNumber;
}

// Takes a snapshot of the calling thread, so it has to run on the thread being described. It
// neither locks nor stores; the caller fills in results and then passes the event to Probe_record.
ProbeEvent Probe_event(const Probe *probe, const char *kind) {
  ProbeEvent event;
  event.probe = probe->id;
  event.kind = kind;
  event.serial = probe->serial;
  event.thread = threadNumber();
  event.onMainThread = event.thread == probeState().mainThread.load();
  event.insideLibraryCall = tlsInsideLibraryCall;
  return event;
}

// Numbering and appending happen under one lock, so the order in the vector is the order of seq
// even when several threads record. The mutex is not recursive: do not call this while holding it.
void Probe_record(ProbeEvent event) {
  ProbeState &state = probeState();
  std::lock_guard<std::mutex> guard(state.lock);
  event.seq = ++state.seq;
  state.events.push_back(std::move(event));
}

// An event that says what one of the probe's own calls returned.
void Probe_recordReturned(const Probe *probe, const char *kind, int rc) {
  // Called once the library call is over, so an event with a smaller seq was recorded before that
  // return was noted.
  ProbeEvent event = Probe_event(probe, kind);
  event.rc = rc;
  Probe_record(event);
}

// Marks the probe's own calls into the library.
struct InsideCall {
  // The flag is per thread. A handler on one of the library's threads sees false even while the
  // main thread waits inside a call; true means the handler was run by the calling thread itself.
  InsideCall() { tlsInsideLibraryCall = true; }
  ~InsideCall() { tlsInsideLibraryCall = false; }
};

int PHIDGET_CALL Probe_onAttach(CPhidgetHandle device, void *userPtr) {
  auto *probe = static_cast<Probe *>(userPtr);
  ProbeEvent event = Probe_event(probe, "attach");
  if (probe->readInAttach) {
    // Stays -1 in the event if the call fails without writing a count, which differs from a real
    // count of 0.
    int count = -1;
    event.rc = CPhidgetTemperatureSensor_getTemperatureInputCount(
        reinterpret_cast<CPhidgetTemperatureSensorHandle>(device), &count);
    event.value = count;
  }
  // Recorded before the sleep, so that a test can see the attach while the handler is still
  // running.
  Probe_record(event);
  // Holds the handler open without the lock, so other threads can record meanwhile: seq 5
  // "attach", 6 "closeReturned", 7 "attachEnd" would show a close that returned during the
  // handler. With a delay of 0 there is no "attachEnd".
  if (probe->attachDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(probe->attachDelayMs));
    Probe_record(Probe_event(probe, "attachEnd"));
  }
  return 0;
}

int PHIDGET_CALL Probe_onDetach(CPhidgetHandle device, void *userPtr) {
  auto *probe = static_cast<Probe *>(userPtr);
  ProbeEvent event = Probe_event(probe, "detach");
  // Starts as null so that a failed call gives an empty text; building a std::string from null
  // would be undefined.
  const char *name = nullptr;
  event.rc = CPhidget_getDeviceName(device, &name);  // identity stays readable on detach
  event.text = name != nullptr ? name : "";
  Probe_record(event);
  if (probe->closeInDetach) {
    // Built before the close but recorded after it, so its seq marks the moment the close
    // returned. The "detach" event is already stored by then and comes first.
    ProbeEvent closed = Probe_event(probe, "closeInHandler");
    closed.rc = CPhidget_close(device);
    Probe_record(closed);
  }
  return 0;
}

int PHIDGET_CALL Probe_onError(CPhidgetHandle /*device*/, void *userPtr, int code, const char *text) {
  auto *probe = static_cast<Probe *>(userPtr);
  ProbeEvent event = Probe_event(probe, "error");
  event.code = code;
  event.text = text != nullptr ? text : "";
  // The raw pointer is kept beside the copy so that Control_probeEvents can compare what the
  // library's buffer holds later. A null text is not counted there as readable.
  event.keptText = text;
  Probe_record(event);
  return 0;
}

// Takes the lock because both script calls and the manager's handler create probes, possibly on
// different threads. Options are set by the caller after this returns and before it opens
// anything.
Probe *Probe_new() {
  auto *probe = new Probe;
  ProbeState &state = probeState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.probes.push_back(probe);
  // Read after push_back, so the first probe, at index 0, gets id 1.
  probe->id = static_cast<int>(state.probes.size());
  return probe;
}

// Writes the output only on success; false means the script call must return at once.
bool Probe_find(napi_env env, napi_value value, Probe **probe) {
  int id;
  if (!toInt(env, value, "probe", &id)) {
    return false;
  }
  ProbeState &state = probeState();
  std::lock_guard<std::mutex> guard(state.lock);
  // With three probes, ids 1 to 3 pass and become indexes 0 to 2. An id of 0 would index before
  // the start.
  if (id < 1 || static_cast<size_t>(id) > state.probes.size()) {
    return typeError(env, "probe", "the id of a probe");
  }
  *probe = state.probes[id - 1];
  return true;
}

// Creates the probe's sensor, sets its handlers and opens it on the serial.
int Probe_openSensor(Probe *probe, int serial) {
  // Set before the open so that even the first attach event carries the serial.
  probe->serial = serial;
  InsideCall inside;
  int rc = CPhidgetTemperatureSensor_create(&probe->sensor);
  auto *device = reinterpret_cast<CPhidgetHandle>(probe->sensor);
  if (rc == 0) {
    // Handlers go in before the open, since an attach can be reported from another thread before
    // CPhidget_open has returned. If the create failed, there is no handle to set them on and its
    // code is returned.
    CPhidget_set_OnAttach_Handler(device, Probe_onAttach, probe);
    CPhidget_set_OnDetach_Handler(device, Probe_onDetach, probe);
    CPhidget_set_OnError_Handler(device, Probe_onError, probe);
    rc = CPhidget_open(device, serial);
  }
  return rc;
}

// A manager with openOnReport opens a new sensor probe on that serial at
// each report, from inside this handler, as the module opens the board it
// is told of; the report's value is the new probe's id.
int PHIDGET_CALL Probe_onManagerAttach(CPhidgetHandle device, void *userPtr) {
  auto *probe = static_cast<Probe *>(userPtr);
  ProbeEvent event = Probe_event(probe, "managerAttach");
  int serial = 0;
  // Replaces the manager probe's own serial, copied by Probe_event, with that of the reported
  // device.
  event.rc = CPhidget_getSerialNumber(device, &serial);
  event.serial = serial;
  // Created before the event is recorded because the event carries its id. Recording then precedes
  // the open, so "managerAttach" comes ahead of whatever the new sensor's handlers record. An
  // openOnReport of 0 or less opens nothing.
  Probe *opened = probe->openOnReport > 0 ? Probe_new() : nullptr;
  event.value = opened != nullptr ? opened->id : 0;
  Probe_record(event);
  if (opened != nullptr) {
    Probe_recordReturned(opened, "openReturned", Probe_openSensor(opened, probe->openOnReport));
  }
  return 0;
}

// The probe named by a call's first argument, or null with the exception
// pending.
Probe *Probe_fromArgs(napi_env env, napi_callback_info info, Args *args) {
  // The arguments stay in args for callers that read further ones.
  Probe *probe = nullptr;
  return getArgs(env, info, args) && Probe_find(env, args->argv[0], &probe) ? probe : nullptr;
}

// The id is returned even when rc is an error, so the test can still match the probe's events.
napi_value idAndRc(napi_env env, int id, int rc) {
  napi_value object;
  napi_create_object(env, &object);
  set(env, object, "id", makeInt(env, id));
  set(env, object, "rc", makeInt(env, rc));
  return object;
}

// probeOpen(serial, { attachDelayMs, closeInDetach, readInAttach }) -> { id, rc }
napi_value Control_probeOpen(napi_env env, napi_callback_info info) {
  Args args;
  int serial;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serial)) {
    return nullptr;
  }
  // These defaults apply when the options are left out or are not an object.
  int delay = 0;
  bool hasDelay = false, closeInDetach = false, readInAttach = false;
  if (isObject(env, args.argv[1]) && (!optionalInt(env, args.argv[1], "attachDelayMs", &delay, &hasDelay) ||
                                      !optionalBool(env, args.argv[1], "closeInDetach", &closeInDetach) ||
                                      !optionalBool(env, args.argv[1], "readInAttach", &readInAttach))) {
    return nullptr;
  }
  // Made only once the arguments have been accepted, so a rejected call leaves no entry in the
  // list.
  Probe *probe = Probe_new();
  probe->attachDelayMs = delay;
  probe->closeInDetach = closeInDetach;
  probe->readInAttach = readInAttach;
  int rc = Probe_openSensor(probe, serial);
  // Its seq shows how the open and the attach interleaved: "attach" 1 and "openReturned" 2 mean
  // the handler recorded first.
  Probe_recordReturned(probe, "openReturned", rc);
  return idAndRc(env, probe->id, rc);
}

napi_value Control_probeClose(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe = Probe_fromArgs(env, info, &args);
  if (probe == nullptr) {
    return nullptr;
  }
  int rc;
  {
    // The block ends the mark before the result is recorded; otherwise "closeReturned" would claim
    // to be inside the library call. The handle is kept for probeDelete.
    InsideCall inside;
    rc = CPhidget_close(reinterpret_cast<CPhidgetHandle>(probe->sensor));
  }
  Probe_recordReturned(probe, "closeReturned", rc);
  return makeInt(env, rc);
}

napi_value Control_probeDelete(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe = Probe_fromArgs(env, info, &args);
  if (probe == nullptr) {
    return nullptr;
  }
  // The probe and its events stay listed, but its sensor pointer is not cleared: this has to be
  // the last call that uses the sensor, after probeClose.
  InsideCall inside;
  return makeInt(env, CPhidget_delete(reinterpret_cast<CPhidgetHandle>(probe->sensor)));
}

// probeRead(id, what, input, nullOut) -> { rc, value }: value is what the
// output holds afterwards, the sentinel -12345 when it was not written.
constexpr double kUnwritten = -12345;

// Getters write through either a double or an int pointer, so both outputs are prepared and
// isInteger picks the one to report. A temperature of 21.5 comes back as 21.5, an input count of 4
// as 4.0, and with nullOut the value stays -12345.
int Probe_readNumber(CPhidgetTemperatureSensorHandle sensor, const std::string &what, int input, bool nullOut,
                     double *value) {
  auto *device = reinterpret_cast<CPhidgetHandle>(sensor);
  double number = kUnwritten;
  int integer = static_cast<int>(kUnwritten);
  double *n = nullOut ? nullptr : &number;
  int *i = nullOut ? nullptr : &integer;
  // What an unknown name returns, without any library call being made.
  int rc = CALORIX_SIM_INVALID_ARG;
  bool isInteger = true;
  if (what == "temperature") {
    // Assignment binds tighter than the comma, so rc gets the call's result and isInteger is then
    // cleared as a second step.
    rc = CPhidgetTemperatureSensor_getTemperature(sensor, input, n), isInteger = false;
  } else if (what == "temperatureMax") {
    rc = CPhidgetTemperatureSensor_getTemperatureMax(sensor, input, n), isInteger = false;
  } else if (what == "temperatureMin") {
    rc = CPhidgetTemperatureSensor_getTemperatureMin(sensor, input, n), isInteger = false;
  } else if (what == "ambient") {
    rc = CPhidgetTemperatureSensor_getAmbientTemperature(sensor, n), isInteger = false;
  } else if (what == "ambientMax") {
    rc = CPhidgetTemperatureSensor_getAmbientTemperatureMax(sensor, n), isInteger = false;
  } else if (what == "ambientMin") {
    rc = CPhidgetTemperatureSensor_getAmbientTemperatureMin(sensor, n), isInteger = false;
  } else if (what == "thermocoupleType") {
    rc = CPhidgetTemperatureSensor_getThermocoupleType(sensor, input, i);
  } else if (what == "inputCount") {
    rc = CPhidgetTemperatureSensor_getTemperatureInputCount(sensor, i);
  } else if (what == "serialNumber") {
    rc = CPhidget_getSerialNumber(device, i);
  } else if (what == "deviceId") {
    rc = CPhidget_getDeviceID(device, i);
  } else if (what == "deviceClass") {
    rc = CPhidget_getDeviceClass(device, i);
  } else if (what == "deviceVersion") {
    rc = CPhidget_getDeviceVersion(device, i);
  }
  *value = isInteger ? integer : number;
  return rc;
}

napi_value Control_probeRead(napi_env env, napi_callback_info info) {
  Args args;
  std::string what;
  int input = 0;
  bool nullOut = false;
  Probe *probe = Probe_fromArgs(env, info, &args);
  // Omitted arguments keep input 0 and nullOut false; one that is given with the wrong type ends
  // the call.
  if (probe == nullptr || !toString(env, args.argv[1], "what", &what) ||
      (typeOf(env, args.argv[2]) != napi_undefined && !toInt(env, args.argv[2], "input", &input)) ||
      (typeOf(env, args.argv[3]) != napi_undefined && !toBool(env, args.argv[3], "nullOut", &nullOut))) {
    return nullptr;
  }
  napi_value object;
  napi_create_object(env, &object);
  InsideCall inside;
  // The two texts need a string pointer as output, so they do not go through Probe_readNumber.
  // "<unwritten>" plays the part of the sentinel, while a null written by the library is reported
  // as null.
  if (what == "deviceName" || what == "libraryVersion") {
    static const char unwritten[] = "<unwritten>";
    const char *text = unwritten;
    const char **out = nullOut ? nullptr : &text;
    int rc = what == "deviceName" ? CPhidget_getDeviceName(reinterpret_cast<CPhidgetHandle>(probe->sensor), out)
                                  : CPhidget_getLibraryVersion(out);
    set(env, object, "rc", makeInt(env, rc));
    set(env, object, "value", text == nullptr ? makeNull(env) : makeString(env, text));
    return object;
  }
  double value = 0;
  int rc = Probe_readNumber(probe->sensor, what, input, nullOut, &value);
  set(env, object, "rc", makeInt(env, rc));
  set(env, object, "value", makeDouble(env, value));
  return object;
}

// probeManagerOpen({ openOnReport }) -> { id, rc }
napi_value Control_probeManagerOpen(napi_env env, napi_callback_info info) {
  Args args;
  int openOnReport = 0;
  bool hasOpen = false;
  if (!getArgs(env, info, &args) ||
      (isObject(env, args.argv[0]) && !optionalInt(env, args.argv[0], "openOnReport", &openOnReport, &hasOpen))) {
    return nullptr;
  }
  Probe *probe = Probe_new();
  // Set before the open because a report may arrive while CPhidgetManager_open is still running.
  probe->openOnReport = openOnReport;
  int rc;
  {
    InsideCall inside;
    rc = CPhidgetManager_create(&probe->manager);
    // The same order as for a sensor: create, handler, open. A failed create skips the rest and
    // its code is returned.
    if (rc == 0) {
      CPhidgetManager_set_OnAttach_Handler(probe->manager, Probe_onManagerAttach, probe);
      rc = CPhidgetManager_open(probe->manager);
    }
  }
  return idAndRc(env, probe->id, rc);
}

napi_value Control_probeManagerClose(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe = Probe_fromArgs(env, info, &args);
  if (probe == nullptr) {
    return nullptr;
  }
  InsideCall inside;
  int rc = CPhidgetManager_close(probe->manager);
  // Deletes even when the close failed. The close's error wins: codes 0 and 5 give 5, while 3 and
  // 5 give 3.
  int deleted = CPhidgetManager_delete(probe->manager);
  probe->manager = nullptr;
  return makeInt(env, rc != 0 ? rc : deleted);
}

// probeManagerReopen(id) -> rc: closes and opens the same manager handle,
// recording "managerClosed" in between.
napi_value Control_probeManagerReopen(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe = Probe_fromArgs(env, info, &args);
  if (probe == nullptr) {
    return nullptr;
  }
  int rc;
  {
    InsideCall inside;
    rc = CPhidgetManager_close(probe->manager);
  }
  // Separates the two sessions of the handle: a "managerAttach" with a larger seq was recorded
  // after the close had returned.
  Probe_recordReturned(probe, "managerClosed", rc);
  InsideCall inside;
  // The handler set at creation is not set again here. A failed close returns its own code and
  // leaves out the open.
  return makeInt(env, rc != 0 ? rc : CPhidgetManager_open(probe->manager));
}

// probeManagerDevices(id) -> { rc, serials }
napi_value Control_probeManagerDevices(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe = Probe_fromArgs(env, info, &args);
  if (probe == nullptr) {
    return nullptr;
  }
  InsideCall inside;
  CPhidgetHandle *devices = nullptr;
  // Stays -1 if the library writes no count, so the loop below does not run.
  int count = -1;
  int rc = CPhidgetManager_getAttachedDevices(probe->manager, &devices, &count);
  napi_value object, serials;
  napi_create_object(env, &object);
  napi_create_array(env, &serials);
  for (int i = 0; rc == 0 && i < count; i++) {
    int serial = 0;
    CPhidget_getSerialNumber(devices[i], &serial);
    napi_set_element(env, serials, static_cast<uint32_t>(i), makeInt(env, serial));
  }
  set(env, object, "rc", makeInt(env, rc));
  set(env, object, "arrayGiven", makeBool(env, devices != nullptr));
  set(env, object, "serials", serials);
  // The array is the caller's to free, with the library's own function and after the serials are
  // read. "arrayGiven" has already noted whether there was one, which an empty serials list alone
  // would not tell.
  if (devices != nullptr) {
    CPhidgetManager_freeAttachedDevicesArray(devices);
  }
  return object;
}

// The library keeps its last 64 error texts allocated (overwritten); only
// the probe's latest few are read back, which no other error can have
// pushed out while the tests raise errors one by one.
constexpr int kReadableTexts = 8;

// The probe's events, oldest first. An error event carries `textAfter`:
// what its text pointer shows now that the handler has returned, or null
// where reading it would be invalid (texts freed at once, or too old).
napi_value Control_probeEvents(napi_env env, napi_callback_info /*info*/) {
  ProbeState &state = probeState();
  // Held until the whole array is built, so a handler that wants to record waits and the list
  // cannot grow between the two loops.
  std::lock_guard<std::mutex> guard(state.lock);
  int laterErrors = 0;
  std::vector<bool> readable(state.events.size(), false);
  // Walks from the newest event back, counting error texts. With ten of them, the newest sees a
  // count of 0 and the eighth 7, so both are readable; the ninth sees 8 and it and the oldest are
  // not. If the texts are not kept, none is.
  for (size_t i = state.events.size(); i-- > 0;) {
    if (state.events[i].keptText != nullptr) {
      readable[i] = calorixSim_errorTextsKept() != 0 && laterErrors++ < kReadableTexts;
    }
  }
  napi_value array;
  napi_create_array_with_length(env, state.events.size(), &array);
  for (size_t i = 0; i < state.events.size(); i++) {
    const ProbeEvent &event = state.events[i];
    napi_value object;
    napi_create_object(env, &object);
    set(env, object, "probe", makeInt(env, event.probe));
    set(env, object, "kind", makeString(env, event.kind));
    set(env, object, "seq", makeInt(env, static_cast<long long>(event.seq)));
    set(env, object, "serialNumber", makeInt(env, event.serial));
    set(env, object, "thread", makeInt(env, event.thread));
    set(env, object, "onMainThread", makeBool(env, event.onMainThread));
    set(env, object, "insideLibraryCall", makeBool(env, event.insideLibraryCall));
    set(env, object, "code", makeInt(env, event.code));
    set(env, object, "rc", makeInt(env, event.rc));
    set(env, object, "value", makeInt(env, event.value));
    set(env, object, "text", makeString(env, event.text.c_str(), event.text.size()));
    // Compares the characters; comparing the two pointers would depend on how literals are stored.
    if (std::string(event.kind) == "error") {
      set(env, object, "textAfter", readable[i] ? makeString(env, event.keptText) : makeNull(env));
    }
    napi_set_element(env, array, static_cast<uint32_t>(i), object);
  }
  return array;
}

napi_value Control_probeClearEvents(napi_env env, napi_callback_info /*info*/) {
  ProbeState &state = probeState();
  std::lock_guard<std::mutex> guard(state.lock);
  // Only the events go. Probes keep their ids and seq runs on, so after event 12 the next one is
  // 13.
  state.events.clear();
  return undefined(env);
}

}  // namespace
}  // namespace CalorixControl

using namespace CalorixControl;

// Loaded on the main thread, which the probe's events tell apart.
NAPI_MODULE_INIT() {
  // Gives the loading thread its number and stores it, before any probe exists whose events would
  // be compared with it.
  probeState().mainThread.store(threadNumber());
  const Function functions[] = {
      {"probeOpen", Control_probeOpen},
      {"probeClose", Control_probeClose},
      {"probeDelete", Control_probeDelete},
      {"probeRead", Control_probeRead},
      {"probeManagerOpen", Control_probeManagerOpen},
      {"probeManagerClose", Control_probeManagerClose},
      {"probeManagerReopen", Control_probeManagerReopen},
      {"probeManagerDevices", Control_probeManagerDevices},
      {"probeEvents", Control_probeEvents},
      {"probeClearEvents", Control_probeClearEvents},
  };
  if (!Exports_define(env, exports, functions)) {
    return nullptr;
  }
  set(env, exports, "errorTextsKept", makeBool(env, calorixSim_errorTextsKept() != 0));
  return exports;
}
