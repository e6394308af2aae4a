// The control interface of world changes (simulator.h): the changes are
// queued to the dispatcher; failures, settling and the journal pass
// through. The instruments (instruments.h) are in instruments.cc.
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator.h"
#include "world.h"

using namespace CalorixSim;

namespace {

constexpr int kMaxInputs = 1024;

// No inputs at all is valid, even with a null pointer; a positive count needs an array. 1024
// inputs pass, 1025 do not.
bool Field_isValid(const CalorixSimInput *inputs, int count) {
  return count >= 0 && count <= kMaxInputs && (count == 0 || inputs != nullptr);
}

// One macro for each field kind, picked by pasting the kind's name, so a new kind in the field
// table needs one here to compile. Numbers and names are accepted as they are, including a NULL
// name.
#define CALORIX_SIM_VALID_INT(member) true
#define CALORIX_SIM_VALID_DOUBLE(member) true
#define CALORIX_SIM_VALID_NAME(member) true
// Relies on the parameter of Board_isValid being called board; for the member inputs it checks
// board->inputs against board->inputsCount.
#define CALORIX_SIM_VALID_INPUTS(member) Field_isValid(board->member, board->member##Count)

// The field table expands to a chain of && terms after the serial test. The null test has to stay
// first, since the later terms read through the pointer.
bool Board_isValid(const CalorixSimBoard *board) {
#define CALORIX_SIM_VALID_FIELD(member, field, kind, group, key) &&CALORIX_SIM_VALID_##kind(member)
  return board != nullptr && board->serialNumber > 0 CALORIX_SIM_BOARD_FIELDS(CALORIX_SIM_VALID_FIELD);
#undef CALORIX_SIM_VALID_FIELD
}

// The check of a change of a board: INVALID_ARG for a serial that is none,
// NOT_ATTACHED for one never plugged (a change of it would be lost).
int Serial_check(int serialNumber) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  // Asks whether the serial was ever plugged, not whether it is present, so a change for a board
  // since unplugged is still queued.
  return World_wasPlugged(serialNumber) ? CALORIX_SIM_OK : CALORIX_SIM_NOT_ATTACHED;
}

}  // namespace

extern "C" {

PHIDGET_API int calorixSim_plug(const CalorixSimBoard *board) {
  if (!Board_isValid(board)) {
    return CALORIX_SIM_INVALID_ARG;
  }
  int serialNumber = board->serialNumber;
  // The record is copied before posting because the caller may free the board, its texts and its
  // inputs once this returns.
  BoardInfo info = BoardInfo_from(*board);
  // Noted on the calling thread, ahead of the queued plug; otherwise an update or a reading sent
  // right after this call could be refused with NOT_ATTACHED while the plug still waits.
  World_notePlugged(serialNumber);
  Dispatcher_post([serialNumber, info] { World_plug(serialNumber, info); });
  return CALORIX_SIM_OK;
}

// The whole patch must be valid, even the fields its mask leaves out: a bad inputs count fails an
// update of the ambient alone, whose mask is 1u << 5, or 32.
PHIDGET_API int calorixSim_update(const CalorixSimBoard *patch, unsigned fields) {
  if (!Board_isValid(patch)) {
    return CALORIX_SIM_INVALID_ARG;
  }
  if (int rc = Serial_check(patch->serialNumber)) {
    return rc;
  }
  int serialNumber = patch->serialNumber;
  BoardInfo values = BoardInfo_from(*patch);
  Dispatcher_post([serialNumber, values, fields] { World_update(serialNumber, values, fields); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_unplug(int serialNumber) {
  if (int rc = Serial_check(serialNumber)) {
    return rc;
  }
  Dispatcher_post([serialNumber] { World_unplug(serialNumber); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_setTemperature(int serialNumber, int input, double value) {
  // Tested before the serial, so a negative input gives INVALID_ARG even for a board never
  // plugged. An input past the board's last one is not refused here.
  if (input < 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  if (int rc = Serial_check(serialNumber)) {
    return rc;
  }
  Dispatcher_post([serialNumber, input, value] { World_setTemperature(serialNumber, input, value); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_setAmbient(int serialNumber, double value) {
  if (int rc = Serial_check(serialNumber)) {
    return rc;
  }
  Dispatcher_post([serialNumber, value] { World_setAmbient(serialNumber, value); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_raiseError(int serialNumber, int code, const char *text) {
  if (int rc = Serial_check(serialNumber)) {
    return rc;
  }
  // Remembers NULL apart from an empty text, which the std::string copy alone could not tell from
  // each other. The copy belongs to the queued closure, so the caller's text need not outlive this
  // call.
  bool hasText = text != nullptr;
  std::string copy = hasText ? text : "";
  Dispatcher_post(
      [serialNumber, code, hasText, copy] { World_raiseError(serialNumber, code, hasText ? copy.c_str() : nullptr); });
  return CALORIX_SIM_OK;
}

// Armed directly rather than queued, and without the check for an earlier plug, so it can be set
// before the board is first plugged.
PHIDGET_API int calorixSim_bounceOnOpen(int serialNumber) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  World_armBounce(serialNumber);
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_replugOnUnplug(int serialNumber) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  World_armReplug(serialNumber);
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_reportAgain(int serialNumber) {
  if (int rc = Serial_check(serialNumber)) {
    return rc;
  }
  Dispatcher_post([serialNumber] { World_reportAgain(serialNumber); });
  return CALORIX_SIM_OK;
}

PHIDGET_API void calorixSim_closeWithoutWaiting(int on) {
  closeWithoutWaiting.store(on != 0);
}

// A null array or a capacity of 0 just asks for the count. With boards 5, 7 and 9 and a capacity
// of 2, it writes 5 and 7 and returns 3. The count can change between two calls.
PHIDGET_API int calorixSim_boards(int *serialNumbers, int capacity) {
  std::vector<int> serials = World_presentSerials();
  for (int i = 0; serialNumbers != nullptr && i < capacity && static_cast<size_t>(i) < serials.size(); i++) {
    serialNumbers[i] = serials[i];
  }
  return static_cast<int>(serials.size());
}

PHIDGET_API int calorixSim_fail(const char *op, int serialNumber, int input, int code, int times) {
  return Failure_arm(Op_find(op), serialNumber, input, code, times);
}

PHIDGET_API void calorixSim_clearFailures(void) {
  Failure_clear();
}

PHIDGET_API int calorixSim_settle(int timeoutMs) {
  return Dispatcher_settle(timeoutMs) ? 1 : 0;
}

PHIDGET_API void calorixSim_journalStart(void) {
  Journal_setOn(true);
}

PHIDGET_API void calorixSim_journalStop(void) {
  Journal_setOn(false);
}

PHIDGET_API void calorixSim_journalClear(void) {
  Journal_clear();
}

PHIDGET_API char *calorixSim_journalRead(size_t *length) {
  std::string text = Journal_text();
  // Allocated with malloc because the text is handed over a C interface and released with free in
  // calorixSim_freeText. The extra byte holds the NUL, which *length does not count; if the
  // allocation fails, *length stays unwritten.
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) {
    return nullptr;
  }
  std::memcpy(copy, text.c_str(), text.size() + 1);
  if (length != nullptr) {
    *length = text.size();
  }
  return copy;
}

// NULL is accepted and does nothing, so the result of a failed read can be passed on.
PHIDGET_API void calorixSim_freeText(char *text) {
  std::free(text);
}

}  // extern "C"
