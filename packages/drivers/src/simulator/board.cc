// Board records: what a plug describes, the default board, and the texts
// (device names) interned for as long as the library is loaded.
#include <string>
#include <unordered_set>

#include "simulator.h"
#include "world.h"

namespace CalorixSim {
namespace {

struct Interned {
  std::mutex lock;
  std::unordered_set<std::string> texts;  // elements never move
};

Interned &internedTexts() {
  static Interned *instance = new Interned;
  return *instance;
}

__attribute__((constructor)) void Interned_makeState() {
  internedTexts();
}

}  // namespace

const char *Intern(const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  Interned &interned = internedTexts();
  std::lock_guard<std::mutex> guard(interned.lock);
  return interned.texts.emplace(text).first->c_str();
}

BoardInfo BoardInfo_from(const CalorixSimBoard &board) {
  BoardInfo info;
  info.deviceId = board.deviceId;
  info.deviceClass = board.deviceClass;
  info.deviceVersion = board.deviceVersion;
  info.deviceName = Intern(board.deviceName);
  for (int i = 0; i < board.inputCount; i++) {
    const CalorixSimInput &input = board.inputs[i];
    info.inputs.push_back({input.temperature, input.temperatureMax, input.temperatureMin, input.thermocoupleType});
  }
  info.ambient = board.ambient;
  info.ambientMax = board.ambientMax;
  info.ambientMin = board.ambientMin;
  return info;
}

BoardInfo BoardInfo_default(int deviceId) {
  BoardInfo info = BoardInfo_from(*calorixSim_defaultBoard());
  info.deviceId = deviceId;
  return info;
}

}  // namespace CalorixSim

namespace {

// The board a plug describes where it leaves fields out, and the one storms
// plug: four type-K inputs.
const CalorixSimInput kDefaultInputs[] = {
    {20.0, 1250.0, -200.0, 1},
    {21.5, 1250.0, -200.0, 1},
    {23.0, 1250.0, -200.0, 1},
    {24.5, 1250.0, -200.0, 1},
};

const CalorixSimBoard kDefaultBoard = {
    0,
    50,
    CALORIX_SIM_CLASS_TEMPERATURE_SENSOR,
    100,
    "Simulated Temperature Sensor",
    sizeof kDefaultInputs / sizeof kDefaultInputs[0],
    kDefaultInputs,
    22.0,
    85.0,
    -40.0,
};

}  // namespace

extern "C" PHIDGET_API const CalorixSimBoard *calorixSim_defaultBoard(void) {
  return &kDefaultBoard;
}
