// calorix_simulator.node: the scripts' handle on the simulated sensor
// library. A thin N-API layer over the calorixSim_ functions of simulator.h
// (lib/simulator.js adds the defaults and the checks of a friendlier API);
// the bindings of instruments.h are in control_instruments.cc.
#include <cstdio>
#include <string>
#include <vector>

#include "control_instruments.h"
#include "napi.h"
#include "simulator.h"

namespace CalorixControl {
namespace {

// ---- Boards: read and made from the field table of types.h -------------

// A board read from script, with the storage its texts and inputs point into.
struct BoardRead {
  // Zeroed first, so a field script leaves out stays 0 or null. The name and the inputs are
  // pointers into the storage members below: this struct must outlive any use of `board`, and a
  // copy of it would still point into the original.
  CalorixSimBoard board{};
  // One CALORIX_SIM_FIELD_ bit per field; serialNumber is read apart from the table and sets none.
  // This mask is what tells a field given as 0 or null from one left out.
  unsigned fields = 0;  // the fields given
// Numbers live in `board` itself and need no storage, so these two expand to nothing. A name or an
// input list gets an owner here, under the same member name as its pointer in `board`.
#define CALORIX_CONTROL_STORAGE_INT(member)
#define CALORIX_CONTROL_STORAGE_DOUBLE(member)
#define CALORIX_CONTROL_STORAGE_NAME(member) std::string member;
#define CALORIX_CONTROL_STORAGE_INPUTS(member) std::vector<CalorixSimInput> member;
#define CALORIX_CONTROL_STORAGE(member, field, kind, group, key) CALORIX_CONTROL_STORAGE_##kind(member)
  CALORIX_SIM_BOARD_FIELDS(CALORIX_CONTROL_STORAGE)
#undef CALORIX_CONTROL_STORAGE
};

// Overloads on the type of the out pointer: the input table expands to one call per member, and
// the member's C type picks the reader. A member of another type needs an overload here and one of
// makeField.
bool requiredField(napi_env env, napi_value object, const char *name, int *out) {
  return requiredInt(env, object, name, out);
}

bool requiredField(napi_env env, napi_value object, const char *name, double *out) {
  return requiredDouble(env, object, name, out);
}

// No input field is optional, in an update either: the mask has one bit for the whole list, so it
// cannot say that one field of one input was left out. On false, the fields before the failing one
// are already written; readInputs drops that element.
bool readInput(napi_env env, napi_value element, CalorixSimInput *input) {
  if (!isObject(env, element)) {
    return typeError(env, "inputs[i]", "an object");
  }
#define CALORIX_CONTROL_READ_INPUT_FIELD(member, kind)         \
  if (!requiredField(env, element, #member, &input->member)) { \
    return false;                                              \
  }
  CALORIX_SIM_INPUT_FIELDS(CALORIX_CONTROL_READ_INPUT_FIELD)
#undef CALORIX_CONTROL_READ_INPUT_FIELD
  return true;
}

// Three outcomes: false on a failure, true with *has false when the property is absent (count and
// pointer keep their zeros), true with *has true when a list was read. An empty array is the last
// case, a given list of 0 inputs, so an update can carry it.
bool readInputs(napi_env env, napi_value object, const char *name, std::vector<CalorixSimInput> *inputs, int *count,
                const CalorixSimInput **out, bool *has) {
  napi_value array;
  if (!property(env, object, name, &array, has)) {
    return false;
  }
  if (!*has) {
    return true;
  }
  bool isArray = false;
  uint32_t length = 0;
  if (!check(env, napi_is_array(env, array, &isArray)) || !isArray) {
    return typeError(env, name, "an array");
  }
  if (!check(env, napi_get_array_length(env, array, &length))) {
    return false;
  }
  // The loop must finish before `data()` is taken: push_back may move the elements, and a pointer
  // taken earlier would be left dangling.
  for (uint32_t i = 0; i < length; i++) {
    napi_value element;
    CalorixSimInput input{};
    if (!check(env, napi_get_element(env, array, i, &element)) || !readInput(env, element, &input)) {
      return false;
    }
    inputs->push_back(input);
  }
  *count = static_cast<int>(inputs->size());
  *out = inputs->data();
  return true;
}

// A text, or null for a board that reports a null name.
bool readName(napi_env env, napi_value object, const char *name, std::string *text, const char **out, bool *has) {
  napi_value value;
  if (!property(env, object, name, &value, has)) {
    return false;
  }
  if (!*has) {
    return true;
  }
  // *has stays true here, so the field's bit is set with a null pointer: an update to a null name
  // is not the same as a patch without a name.
  if (typeOf(env, value) == napi_null) {
    *out = nullptr;
    return true;
  }
  // The text is stored first and its c_str() taken after, because filling the string may move its
  // buffer.
  if (!toString(env, value, name, text)) {
    return false;
  }
  *out = text->c_str();
  return true;
}

// The readers for each kind share one shape: a bool that is false on failure, with `has` telling
// whether the field was present. They use `env`, `object`, `read` and `has` by name, so they
// expand only where those exist, as in readBoard.
#define CALORIX_CONTROL_READ_INT(member) optionalInt(env, object, #member, &read->board.member, &has)
#define CALORIX_CONTROL_READ_DOUBLE(member) optionalDouble(env, object, #member, &read->board.member, &has)
#define CALORIX_CONTROL_READ_NAME(member) readName(env, object, #member, &read->member, &read->board.member, &has)
// A list takes two members of the board: for `inputs`, the paste makes `inputsCount`.
#define CALORIX_CONTROL_READ_INPUTS(member) \
  readInputs(env, object, #member, &read->member, &read->board.member##Count, &read->board.member, &has)

// Reads the fields present on `object` (the flat form: each under its
// member's name); names the present ones in read->fields.
bool readBoard(napi_env env, napi_value object, BoardRead *read) {
  if (!isObject(env, object)) {
    return typeError(env, "board", "an object");
  }
  // Required even for an update, where it is not a change but the name of the board to change.
  if (!requiredInt(env, object, "serialNumber", &read->board.serialNumber)) {
    return false;
  }
  // One flag serves the whole table, so a reader has to set it on each successful call, to false
  // as well. Otherwise a true left by the previous field would mark an absent one as given.
  bool has = false;
// For deviceName this becomes a readName call that looks up "deviceName", stores the text in
// read->deviceName and points read->board.deviceName at it, then sets
// CALORIX_SIM_FIELD_DEVICE_NAME if it was present. The first failure ends the read and leaves
// `read` partly filled, so callers use it only on true.
#define CALORIX_CONTROL_READ_FIELD(member, field, kind, group, key) \
  if (!CALORIX_CONTROL_READ_##kind(member)) {                       \
    return false;                                                   \
  }                                                                 \
  if (has) {                                                        \
    read->fields |= CALORIX_SIM_FIELD_##field;                      \
  }
  CALORIX_SIM_BOARD_FIELDS(CALORIX_CONTROL_READ_FIELD)
#undef CALORIX_CONTROL_READ_FIELD
  return true;
}

// The result of a change of a board: a serial never plugged is named, so
// that a mistyped serial in a test fails where it is, not as a timeout.
napi_value onBoard(napi_env env, const char *what, int serialNumber, int rc) {
  // The command has already run by now, as callers pass its return code as an argument; this only
  // turns the code into a script result. Codes other than "not attached" go to the common
  // handling.
  if (rc != CALORIX_SIM_NOT_ATTACHED) {
    return result(env, what, rc);
  }
  // The fixed text is 54 characters and an int at most 11, so 66 bytes with the terminator would
  // do; snprintf would cut a longer message rather than overrun.
  char message[160];
  std::snprintf(message, sizeof message, "no board with serial number %d is plugged: plug it first", serialNumber);
  return failedWith(env, message, rc);
}

// plug(board): every field given (lib/simulator.js fills the defaults).
napi_value Control_plug(napi_env env, napi_callback_info info) {
  Args args;
  BoardRead read;
  if (!getArgs(env, info, &args) || !readBoard(env, args.argv[0], &read)) {
    return nullptr;
  }
  // The name's bit is added before comparing, so the name alone may be missing: the board is then
  // plugged with a null name. A mask that lacks another bit, such as the one for the ambient
  // temperature, still differs from the full one and is refused.
  if ((read.fields | CALORIX_SIM_FIELD_DEVICE_NAME) != CALORIX_SIM_FIELDS_ALL) {
    return typeError(env, "board", "complete (every field given)"), nullptr;
  }
  // The texts and inputs in read.board belong to `read` and go away when this function returns.
  return result(env, "plug", calorixSim_plug(&read.board));
}

// update(patch): serialNumber and the fields to change.
napi_value Control_update(napi_env env, napi_callback_info info) {
  Args args;
  BoardRead read;
  if (!getArgs(env, info, &args) || !readBoard(env, args.argv[0], &read)) {
    return nullptr;
  }
  // The mask goes along with the board because the fields not given hold zeros here, which must
  // not be taken for new values.
  return onBoard(env, "update", read.board.serialNumber, calorixSim_update(&read.board, read.fields));
}

// A command whose only argument is a board's serial number.
napi_value Control_onSerial(napi_env env, napi_callback_info info, const char *what, int (*command)(int)) {
  Args args;
  // Holds no value until toInt succeeds. The || chain returns before the command otherwise, so the
  // command never gets an unset number; the bindings below rely on the same order.
  int serialNumber;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber)) {
    return nullptr;
  }
  return onBoard(env, what, serialNumber, command(serialNumber));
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
  // The index is passed on without a range check here; World_setTemperature leaves the record as
  // it is for an index outside the board's inputs.
  return onBoard(env, "setTemperature", serialNumber, calorixSim_setTemperature(serialNumber, input, value));
}

napi_value Control_setAmbient(napi_env env, napi_callback_info info) {
  Args args;
  int serialNumber;
  double value;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber) ||
      !toDouble(env, args.argv[1], "value", &value)) {
    return nullptr;
  }
  return onBoard(env, "setAmbient", serialNumber, calorixSim_setAmbient(serialNumber, value));
}

napi_value Control_raiseError(napi_env env, napi_callback_info info) {
  Args args;
  int serialNumber, code;
  std::string text;
  if (!getArgs(env, info, &args) || !toInt(env, args.argv[0], "serialNumber", &serialNumber) ||
      !toInt(env, args.argv[1], "code", &code) || !toString(env, args.argv[2], "text", &text)) {
    return nullptr;
  }
  // The pointer is into the local `text`, so it is good only until this binding returns.
  return onBoard(env, "raiseError", serialNumber, calorixSim_raiseError(serialNumber, code, text.c_str()));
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
  return callSwitch(env, info, "on", calorixSim_closeWithoutWaiting);
}

napi_value Control_boards(napi_env env, napi_callback_info /*info*/) {
  std::vector<int> serials(64);
  int count;
  // calorixSim_boards returns how many boards there are, even when more than fit. With 100 boards,
  // the first call returns 100 for 64 places, the vector grows to 200 and the second call fits.
  // Doubling leaves room for boards plugged between the calls, and the loop ends only with `count`
  // within the vector, which the reads below depend on.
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
  // Goes through result and not onBoard: the serial may be 0 for any board, so a message naming
  // one missing board would not fit.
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
  // A synchronous call: the script thread is held until it returns, so no script callback runs on
  // it meanwhile. The number becomes true or false, so a timeout is a value to test and not an
  // exception.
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
  // The text is the caller's to give back, through calorixSim_freeText and not free(), and only
  // after the script string has been made from it. Null stands for a failed allocation, not for an
  // empty journal.
  char *text = calorixSim_journalRead(&length);
  if (text == nullptr) {
    return failed(env, "journalRead", CALORIX_SIM_NO_MEMORY);
  }
  napi_value value = makeString(env, text, length);
  calorixSim_freeText(text);
  return value;
}

// ---- Module -----------------------------------------------------------

napi_value errorCodes(napi_env env) {
  napi_value codes;
  napi_create_object(env, &codes);
// A code added to the table appears in script under its own name without a change here. The
// table's text column is not exported.
#define CALORIX_SIM_ERROR_PROPERTY(name, value, text) set(env, codes, #name, makeInt(env, value));
  CALORIX_SIM_ERROR_CODES(CALORIX_SIM_ERROR_PROPERTY)
#undef CALORIX_SIM_ERROR_PROPERTY
  return codes;
}

// The fields of a board as script knows them: [{ name, kind, group, key }]
// in the table's order, and of an input [{ name, kind }]. lib/simulator.js
// takes its field list from these.
napi_value boardFields(napi_env env) {
  napi_value fields;
  napi_create_array(env, &fields);
  uint32_t index = 0;
// The braces give each expansion its own `entry`. A field with an empty group sits on the board
// itself and is shown to script with a null group; the table must give a string there, never a
// null pointer, since its first character is read.
#define CALORIX_CONTROL_FIELD_ENTRY(member, field, kind, group, key)                  \
  {                                                                                   \
    napi_value entry;                                                                 \
    napi_create_object(env, &entry);                                                  \
    set(env, entry, "name", makeString(env, #member));                                \
    set(env, entry, "kind", makeString(env, #kind));                                  \
    set(env, entry, "group", group[0] == 0 ? makeNull(env) : makeString(env, group)); \
    set(env, entry, "key", makeString(env, key));                                     \
    napi_set_element(env, fields, index++, entry);                                    \
  }
  CALORIX_SIM_BOARD_FIELDS(CALORIX_CONTROL_FIELD_ENTRY)
#undef CALORIX_CONTROL_FIELD_ENTRY
  return fields;
}

napi_value inputFields(napi_env env) {
  napi_value fields;
  napi_create_array(env, &fields);
  uint32_t index = 0;
#define CALORIX_CONTROL_INPUT_ENTRY(member, kind)      \
  {                                                    \
    napi_value entry;                                  \
    napi_create_object(env, &entry);                   \
    set(env, entry, "name", makeString(env, #member)); \
    set(env, entry, "kind", makeString(env, #kind));   \
    napi_set_element(env, fields, index++, entry);     \
  }
  CALORIX_SIM_INPUT_FIELDS(CALORIX_CONTROL_INPUT_ENTRY)
#undef CALORIX_CONTROL_INPUT_ENTRY
  return fields;
}

// The counterpart of requiredField: the member's C type picks the overload, so one macro makes
// both number kinds.
napi_value makeField(napi_env env, int value) {
  return makeInt(env, value);
}

napi_value makeField(napi_env env, double value) {
  return makeDouble(env, value);
}

// With a count of 0 the pointer is not read, and the result is an empty array.
napi_value makeInputs(napi_env env, const CalorixSimInput *inputs, int count) {
  napi_value array;
  napi_create_array_with_length(env, static_cast<size_t>(count), &array);
  for (int i = 0; i < count; i++) {
    napi_value element;
    napi_create_object(env, &element);
#define CALORIX_CONTROL_MAKE_INPUT_FIELD(member, kind) set(env, element, #member, makeField(env, inputs[i].member));
    CALORIX_SIM_INPUT_FIELDS(CALORIX_CONTROL_MAKE_INPUT_FIELD)
#undef CALORIX_CONTROL_MAKE_INPUT_FIELD
    napi_set_element(env, array, static_cast<uint32_t>(i), element);
  }
  return array;
}

// Sets a field on the board object, or on its group's object (made on
// first use).
void setField(napi_env env, napi_value board, const char *group, const char *key, napi_value value) {
  if (group[0] == 0) {
    set(env, board, key, value);
    return;
  }
  bool has = false;
  napi_value object;
  // Of two fields in one group, the first finds nothing, makes the object and hangs it on the
  // board; the second finds that object and adds its key. The lookup also sees inherited names, so
  // a group must not be called after a member of Object.prototype, such as "constructor".
  napi_has_named_property(env, board, group, &has);
  if (has) {
    napi_get_named_property(env, board, group, &object);
  } else {
    napi_create_object(env, &object);
    set(env, board, group, object);
  }
  set(env, object, key, value);
}

#define CALORIX_CONTROL_MAKE_INT(member) makeField(env, board->member)
#define CALORIX_CONTROL_MAKE_DOUBLE(member) makeField(env, board->member)
// A null name becomes script null, which readName turns back into a null pointer.
#define CALORIX_CONTROL_MAKE_NAME(member) (board->member == nullptr ? makeNull(env) : makeString(env, board->member))
#define CALORIX_CONTROL_MAKE_INPUTS(member) makeInputs(env, board->member, board->member##Count)

// The default board in the form lib/simulator.js's plug takes.
napi_value defaultBoard(napi_env env) {
  // Points at a static of the library, so unlike the journal's text it is not given back.
  const CalorixSimBoard *board = calorixSim_defaultBoard();
  napi_value object;
  napi_create_object(env, &object);
// Places each value by group and key, while readBoard looks fields up flat by member name. This
// object is therefore not in the form Control_plug reads; the fields exported by boardFields carry
// both namings.
#define CALORIX_CONTROL_MAKE_FIELD(member, field, kind, group, key) \
  setField(env, object, group, key, CALORIX_CONTROL_MAKE_##kind(member));
  CALORIX_SIM_BOARD_FIELDS(CALORIX_CONTROL_MAKE_FIELD)
#undef CALORIX_CONTROL_MAKE_FIELD
  return object;
}

}  // namespace
}  // namespace CalorixControl

using namespace CalorixControl;

// The macro supplies `env` and `exports`. The constants set at the end are built as script objects
// on each initialization, so a script that changes its defaultBoard does not change the library's.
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
  };
  // The functions go in first, then the instruments; if either step fails, initialization stops
  // before the constants are added.
  if (!Exports_define(env, exports, functions) || !Instruments_define(env, exports)) {
    return nullptr;
  }
  set(env, exports, "errorCodes", errorCodes(env));
  set(env, exports, "temperatureSensorClass", makeInt(env, CALORIX_SIM_CLASS_TEMPERATURE_SENSOR));
  set(env, exports, "defaultBoard", defaultBoard(env));
  set(env, exports, "boardFields", boardFields(env));
  set(env, exports, "inputFields", inputFields(env));
  return exports;
}
