// Board records: what a plug describes, the changes of a record that
// deliver no handler (an update of fields, a reading), the serials ever
// plugged, the default board, and the texts (device names) interned for as
// long as the library is loaded. Each follows CALORIX_SIM_BOARD_FIELDS.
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

namespace {

void Field_copy(int from, BoardInfo_INT *to) {
  *to = from;
}

void Field_copy(double from, BoardInfo_DOUBLE *to) {
  *to = from;
}

void Field_copyName(const char *from, BoardInfo_NAME *to) {
  *to = Intern(from);
}

void Field_copyInputs(const CalorixSimInput *from, int count, BoardInfo_INPUTS *to) {
  for (int i = 0; i < count; i++) {
    InputState input;
#define CALORIX_SIM_COPY_INPUT_FIELD(member, kind) input.member = from[i].member;
    CALORIX_SIM_INPUT_FIELDS(CALORIX_SIM_COPY_INPUT_FIELD)
#undef CALORIX_SIM_COPY_INPUT_FIELD
    to->push_back(input);
  }
}

}  // namespace

#define CALORIX_SIM_COPY_INT(member) Field_copy(board.member, &info.member);
#define CALORIX_SIM_COPY_DOUBLE(member) Field_copy(board.member, &info.member);
#define CALORIX_SIM_COPY_NAME(member) Field_copyName(board.member, &info.member);
#define CALORIX_SIM_COPY_INPUTS(member) Field_copyInputs(board.member, board.member##Count, &info.member);

BoardInfo BoardInfo_from(const CalorixSimBoard &board) {
  BoardInfo info;
#define CALORIX_SIM_COPY_FIELD(member, field, kind, group, key) CALORIX_SIM_COPY_##kind(member)
  CALORIX_SIM_BOARD_FIELDS(CALORIX_SIM_COPY_FIELD)
#undef CALORIX_SIM_COPY_FIELD
  return info;
}

BoardInfo BoardInfo_default(int deviceId) {
  BoardInfo info = BoardInfo_from(*calorixSim_defaultBoard());
  info.deviceId = deviceId;
  return info;
}

// ---- Changes of a board's record, run on a library thread ---------------

void World_notePlugged(int serialNumber) {
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.pluggedLock);
  w.plugged.insert(serialNumber);
}

bool World_wasPlugged(int serialNumber) {
  World &w = World_state();
  std::lock_guard<std::mutex> guard(w.pluggedLock);
  return w.plugged.count(serialNumber) > 0;
}

void World_update(int serialNumber, const BoardInfo &values, unsigned fields) {
  Board *board = World_existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(board->lock);
  std::lock_guard<std::mutex> identity(board->identityLock);
  BoardInfo &info = board->info;
#define CALORIX_SIM_UPDATE_FIELD(member, field, kind, group, key) \
  if (fields & CALORIX_SIM_FIELD_##field) {                       \
    info.member = values.member;                                  \
  }
  CALORIX_SIM_BOARD_FIELDS(CALORIX_SIM_UPDATE_FIELD)
#undef CALORIX_SIM_UPDATE_FIELD
}

void World_setTemperature(int serialNumber, int input, double value) {
  Board *board = World_existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(board->lock);
  if (input >= 0 && static_cast<size_t>(input) < board->info.inputs.size()) {
    board->info.inputs[input].temperature = value;
  }
}

void World_setAmbient(int serialNumber, double value) {
  Board *board = World_existingBoard(serialNumber);
  if (board == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(board->lock);
  board->info.ambient = value;
}

std::vector<int> World_presentSerials() {
  std::vector<int> serials;
  for (Board *board : World_boards()) {
    std::lock_guard<std::mutex> guard(board->lock);
    if (board->present) {
      serials.push_back(board->serial);
    }
  }
  return serials;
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

// Set member by member, so that it follows the table's order whatever it is.
CalorixSimBoard defaultBoardOf() {
  CalorixSimBoard board{};
  board.deviceId = 50;
  board.deviceClass = CALORIX_SIM_CLASS_TEMPERATURE_SENSOR;
  board.deviceName = "Simulated Temperature Sensor";
  board.deviceVersion = 100;
  board.inputsCount = sizeof kDefaultInputs / sizeof kDefaultInputs[0];
  board.inputs = kDefaultInputs;
  board.ambient = 22.0;
  board.ambientMax = 85.0;
  board.ambientMin = -40.0;
  return board;
}

}  // namespace

extern "C" PHIDGET_API const CalorixSimBoard *calorixSim_defaultBoard(void) {
  static const CalorixSimBoard board = defaultBoardOf();
  return &board;
}
