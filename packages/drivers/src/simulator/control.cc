// calorix_simulator.node: the scripts' handle on the simulated sensor
// library. A thin N-API layer over the calorixSim_ functions of simulator.h
// (lib/simulator.js adds the defaults and the checks of a friendlier API),
// with the test-only probe of probe.cc beside it.
#include <string>
#include <vector>

#include "napi.h"
#include "probe.h"
#include "simulator.h"

namespace CalorixControl {
namespace {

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

// A command whose only argument is a board's serial number.
napi_value Control_onSerial(napi_env env, napi_callback_info info, const char *what, int (*command)(int)) {
  Args args;
  int serialNumber;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber)) {
    return nullptr;
  }
  return result(env, what, command(serialNumber));
}

napi_value Control_unplug(napi_env env, napi_callback_info info) {
  return Control_onSerial(env, info, "unplug", calorixSim_unplug);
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
  return Control_onSerial(env, info, "bounceOnOpen", calorixSim_bounceOnOpen);
}

napi_value Control_replugOnUnplug(napi_env env, napi_callback_info info) {
  return Control_onSerial(env, info, "replugOnUnplug", calorixSim_replugOnUnplug);
}

napi_value Control_reportAgain(napi_env env, napi_callback_info info) {
  return Control_onSerial(env, info, "reportAgain", calorixSim_reportAgain);
}

napi_value Control_closeWithoutWaiting(napi_env env, napi_callback_info info) {
  Args args;
  bool on;
  if (!getArgs(env, info, &args) || !toBool(env, args.argv[0], "on", &on)) {
    return nullptr;
  }
  calorixSim_closeWithoutWaiting(on ? 1 : 0);
  return undefined(env);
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
  int values[7];
  const char *names[7] = {"threads",  "boardsPerThread", "cycles",     "serialBase",
                          "deviceId", "errorEvery",      "replugEvery"};
  if (!getArgs(env, info, &args)) {
    return nullptr;
  }
  for (int i = 0; i < 7; i++) {
    if (!toInt(env, args.argv[i], names[i], &values[i])) {
      return nullptr;
    }
  }
  return result(env, "storm",
                calorixSim_stormStart(values[0], values[1], values[2], values[3], values[4], values[5], values[6]));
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

// ---- Module -----------------------------------------------------------

napi_value errorCodes(napi_env env) {
  napi_value codes;
  napi_create_object(env, &codes);
#define CALORIX_SIM_ERROR_PROPERTY(name, value, text) set(env, codes, #name, makeInt(env, value));
  CALORIX_SIM_ERROR_CODES(CALORIX_SIM_ERROR_PROPERTY)
#undef CALORIX_SIM_ERROR_PROPERTY
  return codes;
}

// The default board in the form lib/simulator.js's plug takes.
napi_value defaultBoard(napi_env env) {
  const CalorixSimBoard *board = calorixSim_defaultBoard();
  napi_value object, inputs, ambient;
  napi_create_object(env, &object);
  set(env, object, "deviceId", makeInt(env, board->deviceId));
  set(env, object, "deviceClass", makeInt(env, board->deviceClass));
  set(env, object, "deviceName", makeString(env, board->deviceName));
  set(env, object, "deviceVersion", makeInt(env, board->deviceVersion));
  napi_create_array_with_length(env, static_cast<size_t>(board->inputCount), &inputs);
  for (int i = 0; i < board->inputCount; i++) {
    const CalorixSimInput &input = board->inputs[i];
    napi_value element;
    napi_create_object(env, &element);
    set(env, element, "temperature", makeDouble(env, input.temperature));
    set(env, element, "temperatureMax", makeDouble(env, input.temperatureMax));
    set(env, element, "temperatureMin", makeDouble(env, input.temperatureMin));
    set(env, element, "thermocoupleType", makeInt(env, input.thermocoupleType));
    napi_set_element(env, inputs, static_cast<uint32_t>(i), element);
  }
  set(env, object, "inputs", inputs);
  napi_create_object(env, &ambient);
  set(env, ambient, "temperature", makeDouble(env, board->ambient));
  set(env, ambient, "max", makeDouble(env, board->ambientMax));
  set(env, ambient, "min", makeDouble(env, board->ambientMin));
  set(env, object, "ambient", ambient);
  return object;
}

}  // namespace
}  // namespace CalorixControl

using namespace CalorixControl;

NAPI_MODULE_INIT() {
  const Function functions[] = {
      {"plug", Control_plug},
      {"update", Control_update},
      {"unplug", Control_unplug},
      {"setTemperature", Control_setTemperature},
      {"setAmbient", Control_setAmbient},
      {"raiseError", Control_raiseError},
      {"bounceOnOpen", Control_bounceOnOpen},
      {"replugOnUnplug", Control_replugOnUnplug},
      {"reportAgain", Control_reportAgain},
      {"closeWithoutWaiting", Control_closeWithoutWaiting},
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
  };
  if (!Exports_define(env, exports, functions) || !Probe_define(env, exports)) {
    return nullptr;
  }
  set(env, exports, "errorCodes", errorCodes(env));
  set(env, exports, "temperatureSensorClass", makeInt(env, CALORIX_SIM_CLASS_TEMPERATURE_SENSOR));
  set(env, exports, "defaultBoard", defaultBoard(env));
  set(env, exports, "errorTextsKept", makeBool(env, calorixSim_errorTextsKept() != 0));
  return exports;
}
