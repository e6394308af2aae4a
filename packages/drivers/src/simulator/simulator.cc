// The control interface (simulator.h): world changes are queued to the
// dispatcher; failures, settling, the journal and handler timing pass
// through. Storms and bursts are in load.cc.
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator.h"
#include "world.h"

using namespace CalorixSim;

namespace {

constexpr int kMaxInputs = 1024;

bool Board_isValid(const CalorixSimBoard *board) {
  return board != nullptr && board->serialNumber > 0 && board->inputCount >= 0 && board->inputCount <= kMaxInputs &&
         (board->inputCount == 0 || board->inputs != nullptr);
}

}  // namespace

extern "C" {

PHIDGET_API int calorixSim_plug(const CalorixSimBoard *board) {
  if (!Board_isValid(board)) {
    return CALORIX_SIM_INVALID_ARG;
  }
  int serialNumber = board->serialNumber;
  BoardInfo info = BoardInfo_from(*board);
  Dispatcher_post([serialNumber, info] { World_plug(serialNumber, info); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_update(const CalorixSimBoard *patch, unsigned fields) {
  if (!Board_isValid(patch)) {
    return CALORIX_SIM_INVALID_ARG;
  }
  int serialNumber = patch->serialNumber;
  BoardInfo values = BoardInfo_from(*patch);
  Dispatcher_post([serialNumber, values, fields] { World_update(serialNumber, values, fields); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_unplug(int serialNumber) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Dispatcher_post([serialNumber] { World_unplug(serialNumber); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_setTemperature(int serialNumber, int input, double value) {
  if (serialNumber <= 0 || input < 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Dispatcher_post([serialNumber, input, value] { World_setTemperature(serialNumber, input, value); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_setAmbient(int serialNumber, double value) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Dispatcher_post([serialNumber, value] { World_setAmbient(serialNumber, value); });
  return CALORIX_SIM_OK;
}

PHIDGET_API int calorixSim_raiseError(int serialNumber, int code, const char *text) {
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  bool hasText = text != nullptr;
  std::string copy = hasText ? text : "";
  Dispatcher_post(
      [serialNumber, code, hasText, copy] { World_raiseError(serialNumber, code, hasText ? copy.c_str() : nullptr); });
  return CALORIX_SIM_OK;
}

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
  if (serialNumber <= 0) {
    return CALORIX_SIM_INVALID_ARG;
  }
  Dispatcher_post([serialNumber] { World_reportAgain(serialNumber); });
  return CALORIX_SIM_OK;
}

PHIDGET_API void calorixSim_closeWithoutWaiting(int on) {
  closeWithoutWaiting.store(on != 0);
}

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

PHIDGET_API void calorixSim_freeText(char *text) {
  std::free(text);
}
PHIDGET_API void calorixSim_handlerStatsEnable(int on) {
  handlerStatsOn.store(on != 0, std::memory_order_relaxed);
}

PHIDGET_API void calorixSim_handlerStatsReset(void) {
  HandlerStats_reset();
}

PHIDGET_API void calorixSim_handlerStats(CalorixSimHandlerStats *stats) {
  if (stats != nullptr) {
    HandlerStats_read(stats);
  }
}

}  // extern "C"
