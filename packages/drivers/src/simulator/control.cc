// calorix_simulator.node: the scripts' handle on the simulated sensor
// library. A thin N-API layer over the calorixSim_ functions of simulator.h
// (lib/simulator.js adds the defaults), plus a test-only probe: a small C
// client of the sensor operations whose handlers record where and when they
// ran, so that the simulator's own tests need no other add-on.
#include <node_api.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"

namespace {

// ---- Argument and value helpers ----------------------------------------

constexpr size_t kMaxArgs = 6;

struct Args {
  napi_value argv[kMaxArgs];
  size_t argc = kMaxArgs;
};

bool check(napi_env env, napi_status status) {
  if (status == napi_ok) {
    return true;
  }
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) {
    const napi_extended_error_info *info = nullptr;
    napi_get_last_error_info(env, &info);
    napi_throw_error(env, nullptr,
                     info != nullptr && info->error_message != nullptr ? info->error_message : "N-API call failed");
  }
  return false;
}

bool typeError(napi_env env, const char *name, const char *expected) {
  char message[160];
  std::snprintf(message, sizeof message, "%s must be %s", name, expected);
  napi_throw_type_error(env, nullptr, message);
  return false;
}

bool getArgs(napi_env env, napi_callback_info info, Args *args) {
  if (!check(env, napi_get_cb_info(env, info, &args->argc, args->argv, nullptr, nullptr))) {
    return false;
  }
  for (size_t i = args->argc; i < kMaxArgs; i++) {
    napi_get_undefined(env, &args->argv[i]);
  }
  return true;
}

napi_valuetype typeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type;
}

bool toInt(napi_env env, napi_value value, const char *name, int *out) {
  double number = 0;
  if (typeOf(env, value) != napi_number || !check(env, napi_get_value_double(env, value, &number)) ||
      !std::isfinite(number) || number != std::trunc(number) || number < INT_MIN || number > INT_MAX) {
    return typeError(env, name, "a 32-bit integer");
  }
  *out = static_cast<int>(number);
  return true;
}

bool toDouble(napi_env env, napi_value value, const char *name, double *out) {
  if (typeOf(env, value) != napi_number) {
    return typeError(env, name, "a number");
  }
  return check(env, napi_get_value_double(env, value, out));
}

bool toBool(napi_env env, napi_value value, const char *name, bool *out) {
  if (typeOf(env, value) != napi_boolean) {
    return typeError(env, name, "a boolean");
  }
  return check(env, napi_get_value_bool(env, value, out));
}

bool toString(napi_env env, napi_value value, const char *name, std::string *out) {
  if (typeOf(env, value) != napi_string) {
    return typeError(env, name, "a string");
  }
  size_t length = 0;
  if (!check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length))) {
    return false;
  }
  out->assign(length, '\0');
  return check(env, napi_get_value_string_utf8(env, value, &(*out)[0], length + 1, &length));
}

bool property(napi_env env, napi_value object, const char *name, napi_value *out, bool *has) {
  if (!check(env, napi_has_named_property(env, object, name, has))) {
    return false;
  }
  if (!*has) {
    return true;
  }
  if (!check(env, napi_get_named_property(env, object, name, out))) {
    return false;
  }
  *has = typeOf(env, *out) != napi_undefined;
  return true;
}

bool requiredInt(napi_env env, napi_value object, const char *name, int *out) {
  napi_value value;
  bool has = false;
  if (!property(env, object, name, &value, &has)) {
    return false;
  }
  return has ? toInt(env, value, name, out) : typeError(env, name, "a 32-bit integer");
}

bool requiredDouble(napi_env env, napi_value object, const char *name, double *out) {
  napi_value value;
  bool has = false;
  if (!property(env, object, name, &value, &has)) {
    return false;
  }
  return has ? toDouble(env, value, name, out) : typeError(env, name, "a number");
}

bool optionalInt(napi_env env, napi_value object, const char *name, int *out, bool *has) {
  napi_value value;
  return property(env, object, name, &value, has) && (!*has || toInt(env, value, name, out));
}

bool optionalDouble(napi_env env, napi_value object, const char *name, double *out, bool *has) {
  napi_value value;
  return property(env, object, name, &value, has) && (!*has || toDouble(env, value, name, out));
}

bool optionalBool(napi_env env, napi_value object, const char *name, bool *out) {
  napi_value value;
  bool has = false;
  return property(env, object, name, &value, &has) && (!has || toBool(env, value, name, out));
}

bool isObject(napi_env env, napi_value value) {
  return typeOf(env, value) == napi_object;
}

napi_value undefined(napi_env env) {
  napi_value result;
  napi_get_undefined(env, &result);
  return result;
}

napi_value makeInt(napi_env env, long long value) {
  napi_value result;
  napi_create_double(env, static_cast<double>(value), &result);
  return result;
}

napi_value makeDouble(napi_env env, double value) {
  napi_value result;
  napi_create_double(env, value, &result);
  return result;
}

napi_value makeBool(napi_env env, bool value) {
  napi_value result;
  napi_get_boolean(env, value, &result);
  return result;
}

napi_value makeString(napi_env env, const char *text, size_t length = NAPI_AUTO_LENGTH) {
  napi_value result;
  napi_create_string_utf8(env, text, length, &result);
  return result;
}

napi_value makeNull(napi_env env) {
  napi_value result;
  napi_get_null(env, &result);
  return result;
}

void set(napi_env env, napi_value object, const char *name, napi_value value) {
  napi_set_named_property(env, object, name, value);
}

// A non-zero result of the library becomes an Error carrying its code.
napi_value failed(napi_env env, const char *what, int rc) {
  char message[160];
  std::snprintf(message, sizeof message, "%s failed with code %d", what, rc);
  napi_value error;
  napi_value text = makeString(env, message);
  napi_create_error(env, nullptr, text, &error);
  set(env, error, "code", makeInt(env, rc));
  napi_throw(env, error);
  return nullptr;
}

napi_value result(napi_env env, const char *what, int rc) {
  return rc == 0 ? undefined(env) : failed(env, what, rc);
}

// ---- Boards -----------------------------------------------------------

bool readInputs(napi_env env, napi_value array, std::vector<CalorixSimInput> *inputs) {
  bool isArray = false;
  uint32_t length = 0;
  if (!check(env, napi_is_array(env, array, &isArray)) || !isArray) {
    return typeError(env, "inputs", "an array");
  }
  if (!check(env, napi_get_array_length(env, array, &length))) {
    return false;
  }
  for (uint32_t i = 0; i < length; i++) {
    napi_value element;
    if (!check(env, napi_get_element(env, array, i, &element))) {
      return false;
    }
    if (!isObject(env, element)) {
      return typeError(env, "inputs[i]", "an object");
    }
    CalorixSimInput input{};
    if (!requiredDouble(env, element, "temperature", &input.temperature) ||
        !requiredDouble(env, element, "temperatureMax", &input.temperatureMax) ||
        !requiredDouble(env, element, "temperatureMin", &input.temperatureMin) ||
        !requiredInt(env, element, "thermocoupleType", &input.thermocoupleType)) {
      return false;
    }
    inputs->push_back(input);
  }
  return true;
}

// A board field that may be left out; `field` names it in the update mask.
template <typename T>
struct OptionalField {
  const char *name;
  T *out;
  unsigned field;
};

template <typename T, size_t N>
bool readOptional(napi_env env, napi_value object, const OptionalField<T> (&list)[N],
                  bool (*read)(napi_env, napi_value, const char *, T *, bool *), unsigned *fields) {
  for (const OptionalField<T> &field : list) {
    bool has = false;
    if (!read(env, object, field.name, field.out, &has)) {
      return false;
    }
    *fields |= has ? field.field : 0;
  }
  return true;
}

// Reads the fields present on `object`; names the present ones in *fields.
bool readBoard(napi_env env, napi_value object, CalorixSimBoard *board, std::vector<CalorixSimInput> *inputs,
               std::string *name, unsigned *fields) {
  if (!isObject(env, object)) {
    return typeError(env, "board", "an object");
  }
  *board = CalorixSimBoard{};
  *fields = 0;
  if (!requiredInt(env, object, "serialNumber", &board->serialNumber)) {
    return false;
  }
  const OptionalField<int> ints[] = {{"deviceId", &board->deviceId, CALORIX_SIM_FIELD_DEVICE_ID},
                                     {"deviceClass", &board->deviceClass, CALORIX_SIM_FIELD_DEVICE_CLASS},
                                     {"deviceVersion", &board->deviceVersion, CALORIX_SIM_FIELD_DEVICE_VERSION}};
  const OptionalField<double> doubles[] = {{"ambient", &board->ambient, CALORIX_SIM_FIELD_AMBIENT},
                                           {"ambientMax", &board->ambientMax, CALORIX_SIM_FIELD_AMBIENT_MAX},
                                           {"ambientMin", &board->ambientMin, CALORIX_SIM_FIELD_AMBIENT_MIN}};
  if (!readOptional(env, object, ints, optionalInt, fields) ||
      !readOptional(env, object, doubles, optionalDouble, fields)) {
    return false;
  }
  bool has = false;
  napi_value value;
  if (!property(env, object, "deviceName", &value, &has)) {
    return false;
  }
  if (has) {
    *fields |= CALORIX_SIM_FIELD_DEVICE_NAME;
    if (typeOf(env, value) != napi_null) {
      if (!toString(env, value, "deviceName", name)) {
        return false;
      }
      board->deviceName = name->c_str();
    }
  }
  if (!property(env, object, "inputs", &value, &has)) {
    return false;
  }
  if (has) {
    *fields |= CALORIX_SIM_FIELD_INPUTS;
    if (!readInputs(env, value, inputs)) {
      return false;
    }
    board->inputCount = static_cast<int>(inputs->size());
    board->inputs = inputs->data();
  }
  return true;
}

constexpr unsigned kAllFields = 0xFFu;

// plug(board): every field given (lib/simulator.js fills the defaults).
napi_value Control_plug(napi_env env, napi_callback_info info) {
  Args args;
  CalorixSimBoard board;
  std::vector<CalorixSimInput> inputs;
  std::string name;
  unsigned fields = 0;
  if (!getArgs(env, info, &args) || !readBoard(env, args.argv[0], &board, &inputs, &name, &fields)) {
    return nullptr;
  }
  if ((fields | CALORIX_SIM_FIELD_DEVICE_NAME) != kAllFields) {
    return typeError(env, "board", "complete (every field given)"), nullptr;
  }
  return result(env, "plug", calorixSim_plug(&board));
}

// update(patch): serialNumber and the fields to change.
napi_value Control_update(napi_env env, napi_callback_info info) {
  Args args;
  CalorixSimBoard board;
  std::vector<CalorixSimInput> inputs;
  std::string name;
  unsigned fields = 0;
  if (!getArgs(env, info, &args) || !readBoard(env, args.argv[0], &board, &inputs, &name, &fields)) {
    return nullptr;
  }
  return result(env, "update", calorixSim_update(&board, fields));
}

napi_value Control_unplug(napi_env env, napi_callback_info info) {
  Args args;
  int serialNumber;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber)) {
    return nullptr;
  }
  return result(env, "unplug", calorixSim_unplug(serialNumber));
}

napi_value Control_setTemperature(napi_env env, napi_callback_info info) {
  Args args;
  int serialNumber, input;
  double value;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber) ||
      !toInt(env, args.argv[1], "input", &input) || !toDouble(env, args.argv[2], "value", &value)) {
    return nullptr;
  }
  return result(env, "setTemperature", calorixSim_setTemperature(serialNumber, input, value));
}

napi_value Control_setAmbient(napi_env env, napi_callback_info info) {
  Args args;
  int serialNumber;
  double value;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber) ||
      !toDouble(env, args.argv[1], "value", &value)) {
    return nullptr;
  }
  return result(env, "setAmbient", calorixSim_setAmbient(serialNumber, value));
}

napi_value Control_raiseError(napi_env env, napi_callback_info info) {
  Args args;
  int serialNumber, code;
  std::string text;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber) ||
      !toInt(env, args.argv[1], "code", &code) || !toString(env, args.argv[2], "text", &text)) {
    return nullptr;
  }
  return result(env, "raiseError", calorixSim_raiseError(serialNumber, code, text.c_str()));
}

napi_value Control_bounceOnOpen(napi_env env, napi_callback_info info) {
  Args args;
  int serialNumber;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber)) {
    return nullptr;
  }
  return result(env, "bounceOnOpen", calorixSim_bounceOnOpen(serialNumber));
}

napi_value Control_boards(napi_env env, napi_callback_info /*info*/) {
  std::vector<int> serials(64);
  int count;
  while ((count = calorixSim_boards(serials.data(), static_cast<int>(serials.size()))) >
         static_cast<int>(serials.size())) {
    serials.resize(static_cast<size_t>(count) * 2);
  }
  napi_value array;
  napi_create_array_with_length(env, static_cast<size_t>(count), &array);
  for (int i = 0; i < count; i++) {
    napi_set_element(env, array, static_cast<uint32_t>(i), makeInt(env, serials[i]));
  }
  return array;
}

// ---- Failures, settling, journal --------------------------------------

// fail(op, serialNumber, input, code, times): 0 / -1 / -1 mean any serial,
// any input, until cleared.
napi_value Control_fail(napi_env env, napi_callback_info info) {
  Args args;
  std::string op;
  int serialNumber, input, code, times;
  if (!getArgs(env, info, &args) || !toString(env, args.argv[0], "op", &op) ||
      !toInt(env, args.argv[1], "serialNumber", &serialNumber) || !toInt(env, args.argv[2], "input", &input) ||
      !toInt(env, args.argv[3], "code", &code) || !toInt(env, args.argv[4], "times", &times)) {
    return nullptr;
  }
  return result(env, "fail", calorixSim_fail(op.c_str(), serialNumber, input, code, times));
}

napi_value Control_clearFailures(napi_env env, napi_callback_info /*info*/) {
  calorixSim_clearFailures();
  return undefined(env);
}

napi_value Control_settle(napi_env env, napi_callback_info info) {
  Args args;
  int timeoutMs;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "timeoutMs", &timeoutMs)) {
    return nullptr;
  }
  return makeBool(env, calorixSim_settle(timeoutMs) != 0);
}

napi_value Control_journalStart(napi_env env, napi_callback_info /*info*/) {
  calorixSim_journalStart();
  return undefined(env);
}

napi_value Control_journalStop(napi_env env, napi_callback_info /*info*/) {
  calorixSim_journalStop();
  return undefined(env);
}

napi_value Control_journalClear(napi_env env, napi_callback_info /*info*/) {
  calorixSim_journalClear();
  return undefined(env);
}

// The journal as JSON lines.
napi_value Control_journalRead(napi_env env, napi_callback_info /*info*/) {
  size_t length = 0;
  char *text = calorixSim_journalRead(&length);
  if (text == nullptr) {
    return failed(env, "journalRead", CALORIX_SIM_NO_MEMORY);
  }
  napi_value value = makeString(env, text, length);
  calorixSim_freeText(text);
  return value;
}

// ---- Storm, burst and handler timing ----------------------------------

napi_value Control_stormStart(napi_env env, napi_callback_info info) {
  Args args;
  int values[6];
  const char *names[6] = {"threads", "boardsPerThread", "cycles", "serialBase", "deviceId", "errorEvery"};
  if (!getArgs(env, info, &args)) {
    return nullptr;
  }
  for (int i = 0; i < 6; i++) {
    if (!toInt(env, args.argv[i], names[i], &values[i])) {
      return nullptr;
    }
  }
  return result(env, "storm", calorixSim_stormStart(values[0], values[1], values[2], values[3], values[4], values[5]));
}

napi_value Control_stormWait(napi_env env, napi_callback_info /*info*/) {
  calorixSim_stormWait();
  return undefined(env);
}

napi_value Control_stormDone(napi_env env, napi_callback_info /*info*/) {
  return makeBool(env, calorixSim_stormDone() != 0);
}

napi_value Control_burstStart(napi_env env, napi_callback_info info) {
  Args args;
  int threads, eventsPerThread;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "threads", &threads) ||
      !toInt(env, args.argv[1], "eventsPerThread", &eventsPerThread)) {
    return nullptr;
  }
  return result(env, "burst", calorixSim_burstStart(threads, eventsPerThread));
}

// Blocks until the burst's threads end; the attach handlers they delivered.
napi_value Control_burstWait(napi_env env, napi_callback_info /*info*/) {
  calorixSim_burstWait();
  napi_value value;
  napi_create_double(env, static_cast<double>(calorixSim_burstDelivered()), &value);
  return value;
}

napi_value Control_burstDone(napi_env env, napi_callback_info /*info*/) {
  return makeBool(env, calorixSim_burstDone() != 0);
}

napi_value Control_handlerStatsEnable(napi_env env, napi_callback_info info) {
  Args args;
  bool on;
  if (!getArgs(env, info, &args) || !toBool(env, args.argv[0], "enable", &on)) {
    return nullptr;
  }
  calorixSim_handlerStatsEnable(on ? 1 : 0);
  return undefined(env);
}

napi_value Control_handlerStatsReset(napi_env env, napi_callback_info /*info*/) {
  calorixSim_handlerStatsReset();
  return undefined(env);
}

napi_value Control_handlerStats(napi_env env, napi_callback_info /*info*/) {
  CalorixSimHandlerStats stats{};
  calorixSim_handlerStats(&stats);
  napi_value object;
  napi_create_object(env, &object);
  set(env, object, "count", makeInt(env, static_cast<long long>(stats.count)));
  set(env, object, "p50Ns", makeInt(env, static_cast<long long>(stats.p50Ns)));
  set(env, object, "p99Ns", makeInt(env, static_cast<long long>(stats.p99Ns)));
  set(env, object, "maxNs", makeInt(env, static_cast<long long>(stats.maxNs)));
  return object;
}

// ---- The probe (tests only) -------------------------------------------
//
// A C client of the sensor library. Its handlers record each event with the
// thread they ran on and whether that thread was inside one of the probe's
// own library calls at the time (which would make the handler re-entrant).

struct Probe {
  int id = 0;
  int serial = 0;
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  CPhidgetManagerHandle manager = nullptr;
  int attachDelayMs = 0;
  bool closeInDetach = false;
  bool readInAttach = false;
};

struct ProbeEvent {
  int probe = 0;
  const char *kind = "";
  unsigned long long seq = 0;
  int serial = 0;
  int thread = 0;
  bool onMainThread = false;
  bool insideLibraryCall = false;
  int code = 0;
  int rc = 0;
  long long value = 0;
  std::string text;
  const char *keptText = nullptr;  // an error's text pointer, kept past its handler
};

struct ProbeState {
  std::mutex lock;
  std::vector<Probe *> probes;  // never freed: a handler may still hold one
  std::vector<ProbeEvent> events;
  unsigned long long seq = 0;
  std::atomic<int> nextThread{0};
  std::atomic<int> mainThread{0};
};

ProbeState &probeState() {
  static ProbeState *instance = new ProbeState;
  return *instance;
}

thread_local int tlsThreadNumber = 0;
thread_local bool tlsInsideLibraryCall = false;

int threadNumber() {
  if (tlsThreadNumber == 0) {
    tlsThreadNumber = probeState().nextThread.fetch_add(1) + 1;
  }
  return tlsThreadNumber;
}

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

void Probe_record(ProbeEvent event) {
  ProbeState &state = probeState();
  std::lock_guard<std::mutex> guard(state.lock);
  event.seq = ++state.seq;
  state.events.push_back(std::move(event));
}

// Marks the probe's own calls into the library.
struct InsideCall {
  InsideCall() { tlsInsideLibraryCall = true; }
  ~InsideCall() { tlsInsideLibraryCall = false; }
};

int PHIDGET_CALL Probe_onAttach(CPhidgetHandle device, void *userPtr) {
  auto *probe = static_cast<Probe *>(userPtr);
  ProbeEvent event = Probe_event(probe, "attach");
  if (probe->readInAttach) {
    int count = -1;
    event.rc = CPhidgetTemperatureSensor_getTemperatureInputCount(
        reinterpret_cast<CPhidgetTemperatureSensorHandle>(device), &count);
    event.value = count;
  }
  Probe_record(event);
  if (probe->attachDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(probe->attachDelayMs));
    Probe_record(Probe_event(probe, "attachEnd"));
  }
  return 0;
}

int PHIDGET_CALL Probe_onDetach(CPhidgetHandle device, void *userPtr) {
  auto *probe = static_cast<Probe *>(userPtr);
  ProbeEvent event = Probe_event(probe, "detach");
  const char *name = nullptr;
  event.rc = CPhidget_getDeviceName(device, &name);  // identity stays readable on detach
  event.text = name != nullptr ? name : "";
  Probe_record(event);
  if (probe->closeInDetach) {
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
  event.keptText = text;
  Probe_record(event);
  return 0;
}

int PHIDGET_CALL Probe_onManagerAttach(CPhidgetHandle device, void *userPtr) {
  auto *probe = static_cast<Probe *>(userPtr);
  ProbeEvent event = Probe_event(probe, "managerAttach");
  int serial = 0;
  event.rc = CPhidget_getSerialNumber(device, &serial);
  event.serial = serial;
  Probe_record(event);
  return 0;
}

Probe *Probe_new() {
  auto *probe = new Probe;
  ProbeState &state = probeState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.probes.push_back(probe);
  probe->id = static_cast<int>(state.probes.size());
  return probe;
}

bool Probe_find(napi_env env, napi_value value, Probe **probe) {
  int id;
  if (!toInt(env, value, "probe", &id)) {
    return false;
  }
  ProbeState &state = probeState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (id < 1 || static_cast<size_t>(id) > state.probes.size()) {
    return typeError(env, "probe", "the id of a probe");
  }
  *probe = state.probes[id - 1];
  return true;
}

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
  int delay = 0;
  bool hasDelay = false, closeInDetach = false, readInAttach = false;
  if (isObject(env, args.argv[1]) && (!optionalInt(env, args.argv[1], "attachDelayMs", &delay, &hasDelay) ||
                                      !optionalBool(env, args.argv[1], "closeInDetach", &closeInDetach) ||
                                      !optionalBool(env, args.argv[1], "readInAttach", &readInAttach))) {
    return nullptr;
  }
  Probe *probe = Probe_new();
  probe->serial = serial;
  probe->attachDelayMs = delay;
  probe->closeInDetach = closeInDetach;
  probe->readInAttach = readInAttach;
  int rc;
  {
    InsideCall inside;
    rc = CPhidgetTemperatureSensor_create(&probe->sensor);
    auto *device = reinterpret_cast<CPhidgetHandle>(probe->sensor);
    if (rc == 0) {
      CPhidget_set_OnAttach_Handler(device, Probe_onAttach, probe);
      CPhidget_set_OnDetach_Handler(device, Probe_onDetach, probe);
      CPhidget_set_OnError_Handler(device, Probe_onError, probe);
      rc = CPhidget_open(device, serial);
    }
  }
  ProbeEvent event = Probe_event(probe, "openReturned");
  event.rc = rc;
  Probe_record(event);
  return idAndRc(env, probe->id, rc);
}

napi_value Control_probeClose(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe;
  if (!getArgs(env, info, &args) || !Probe_find(env, args.argv[0], &probe)) {
    return nullptr;
  }
  int rc;
  {
    InsideCall inside;
    rc = CPhidget_close(reinterpret_cast<CPhidgetHandle>(probe->sensor));
  }
  ProbeEvent event = Probe_event(probe, "closeReturned");
  event.rc = rc;
  Probe_record(event);
  return makeInt(env, rc);
}

napi_value Control_probeDelete(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe;
  if (!getArgs(env, info, &args) || !Probe_find(env, args.argv[0], &probe)) {
    return nullptr;
  }
  InsideCall inside;
  return makeInt(env, CPhidget_delete(reinterpret_cast<CPhidgetHandle>(probe->sensor)));
}

// probeRead(id, what, input, nullOut) -> { rc, value }: value is what the
// output holds afterwards, the sentinel -12345 when it was not written.
constexpr double kUnwritten = -12345;

int Probe_readNumber(CPhidgetTemperatureSensorHandle sensor, const std::string &what, int input, bool nullOut,
                     double *value) {
  auto *device = reinterpret_cast<CPhidgetHandle>(sensor);
  double number = kUnwritten;
  int integer = static_cast<int>(kUnwritten);
  double *n = nullOut ? nullptr : &number;
  int *i = nullOut ? nullptr : &integer;
  int rc = CALORIX_SIM_INVALID_ARG;
  bool isInteger = true;
  if (what == "temperature") {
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
  Probe *probe;
  std::string what;
  int input = 0;
  bool nullOut = false;
  if (!getArgs(env, info, &args) || !Probe_find(env, args.argv[0], &probe) ||
      !toString(env, args.argv[1], "what", &what) ||
      (typeOf(env, args.argv[2]) != napi_undefined && !toInt(env, args.argv[2], "input", &input)) ||
      (typeOf(env, args.argv[3]) != napi_undefined && !toBool(env, args.argv[3], "nullOut", &nullOut))) {
    return nullptr;
  }
  napi_value object;
  napi_create_object(env, &object);
  InsideCall inside;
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

// probeManagerOpen() -> { id, rc }
napi_value Control_probeManagerOpen(napi_env env, napi_callback_info /*info*/) {
  Probe *probe = Probe_new();
  int rc;
  {
    InsideCall inside;
    rc = CPhidgetManager_create(&probe->manager);
    if (rc == 0) {
      CPhidgetManager_set_OnAttach_Handler(probe->manager, Probe_onManagerAttach, probe);
      rc = CPhidgetManager_open(probe->manager);
    }
  }
  return idAndRc(env, probe->id, rc);
}

napi_value Control_probeManagerClose(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe;
  if (!getArgs(env, info, &args) || !Probe_find(env, args.argv[0], &probe)) {
    return nullptr;
  }
  InsideCall inside;
  int rc = CPhidgetManager_close(probe->manager);
  int deleted = CPhidgetManager_delete(probe->manager);
  probe->manager = nullptr;
  return makeInt(env, rc != 0 ? rc : deleted);
}

// probeManagerReopen(id) -> rc: closes and opens the same manager handle,
// recording "managerClosed" in between.
napi_value Control_probeManagerReopen(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe;
  if (!getArgs(env, info, &args) || !Probe_find(env, args.argv[0], &probe)) {
    return nullptr;
  }
  int rc;
  {
    InsideCall inside;
    rc = CPhidgetManager_close(probe->manager);
  }
  ProbeEvent event = Probe_event(probe, "managerClosed");
  event.rc = rc;
  Probe_record(event);
  InsideCall inside;
  return makeInt(env, rc != 0 ? rc : CPhidgetManager_open(probe->manager));
}

// probeManagerDevices(id) -> { rc, serials }
napi_value Control_probeManagerDevices(napi_env env, napi_callback_info info) {
  Args args;
  Probe *probe;
  if (!getArgs(env, info, &args) || !Probe_find(env, args.argv[0], &probe)) {
    return nullptr;
  }
  InsideCall inside;
  CPhidgetHandle *devices = nullptr;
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
  std::lock_guard<std::mutex> guard(state.lock);
  int laterErrors = 0;
  std::vector<bool> readable(state.events.size(), false);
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
  state.events.clear();
  return undefined(env);
}

// ---- Module -----------------------------------------------------------

napi_value errorCodes(napi_env env) {
  napi_value codes;
  napi_create_object(env, &codes);
#define CALORIX_SIM_ERROR_PROPERTY(name, value, text) set(env, codes, #name, makeInt(env, value));
  CALORIX_SIM_ERROR_CODES(CALORIX_SIM_ERROR_PROPERTY)
#undef CALORIX_SIM_ERROR_PROPERTY
  return codes;
}

}  // namespace

NAPI_MODULE_INIT() {
  probeState().mainThread.store(threadNumber());
  struct Function {
    const char *name;
    napi_callback callback;
  } functions[] = {
      {"plug", Control_plug},
      {"update", Control_update},
      {"unplug", Control_unplug},
      {"setTemperature", Control_setTemperature},
      {"setAmbient", Control_setAmbient},
      {"raiseError", Control_raiseError},
      {"bounceOnOpen", Control_bounceOnOpen},
      {"boards", Control_boards},
      {"fail", Control_fail},
      {"clearFailures", Control_clearFailures},
      {"settle", Control_settle},
      {"journalStart", Control_journalStart},
      {"journalStop", Control_journalStop},
      {"journalClear", Control_journalClear},
      {"journalRead", Control_journalRead},
      {"stormStart", Control_stormStart},
      {"stormWait", Control_stormWait},
      {"stormDone", Control_stormDone},
      {"burstStart", Control_burstStart},
      {"burstWait", Control_burstWait},
      {"burstDone", Control_burstDone},
      {"handlerStatsEnable", Control_handlerStatsEnable},
      {"handlerStatsReset", Control_handlerStatsReset},
      {"handlerStats", Control_handlerStats},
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
  for (const Function &function : functions) {
    napi_value value;
    if (!check(env, napi_create_function(env, function.name, NAPI_AUTO_LENGTH, function.callback, nullptr, &value))) {
      return nullptr;
    }
    set(env, exports, function.name, value);
  }
  set(env, exports, "errorCodes", errorCodes(env));
  set(env, exports, "temperatureSensorClass", makeInt(env, CALORIX_SIM_CLASS_TEMPERATURE_SENSOR));
  set(env, exports, "defaultDeviceId", makeInt(env, CALORIX_SIM_DEFAULT_DEVICE_ID));
  set(env, exports, "errorTextsKept", makeBool(env, calorixSim_errorTextsKept() != 0));
  return exports;
}
