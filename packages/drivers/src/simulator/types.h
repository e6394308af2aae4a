// The records and codes shared by the simulated library's internals
// (world.h) and its control interfaces (simulator.h, instruments.h): failure
// codes, the table of a board's fields and the records that follow from it,
// handler timing.
#ifndef CALORIX_SIMULATOR_TYPES_H
#define CALORIX_SIMULATOR_TYPES_H

// The thread-locals of the library and of the control add-on sit in static
// TLS. Both are loaded with dlopen, and gcc 12's LeakSanitizer can read a
// stale dynamic-TLS entry of such a module at exit and crash (seen in
// sanitizer runs of the bench and of the examples); the few bytes fit in
// the static TLS that glibc keeps for libraries loaded later.
#define CALORIX_SIM_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local

// The library's failure codes, in the one place they are defined. The
// control add-on hands this table to scripts as errorCodes.
#define CALORIX_SIM_ERROR_CODES(X)                                                \
  X(NOT_ATTACHED, 101, "the handle's board is not attached")                      \
  X(OUT_OF_BOUNDS, 102, "the board has no such input")                            \
  X(INVALID_ARG, 103, "a null pointer or an invalid value was passed")            \
  X(WRONG_HANDLE, 104, "the handle is of another kind than the operation takes")  \
  X(BAD_STATE, 105, "the handle is already open, or the simulator is busy")       \
  X(UNKNOWN_VALUE, 106, "the input has no reading")                               \
  X(NO_MEMORY, 107, "out of memory")                                              \
  X(UNEXPECTED, 108, "an injected failure (the default code of calorixSim_fail)") \
  X(DEVICE_ERROR, 109, "a board error (the default code of raised errors)")

enum {
  CALORIX_SIM_OK = 0,
#define CALORIX_SIM_ERROR_ENUM(name, value, text) CALORIX_SIM_##name = value,
  CALORIX_SIM_ERROR_CODES(CALORIX_SIM_ERROR_ENUM)
#undef CALORIX_SIM_ERROR_ENUM
};

// The device class code of simulated temperature boards.
#define CALORIX_SIM_CLASS_TEMPERATURE_SENSOR 32

// The fields of a board, in the one place they are listed; the plug record
// below, the library's board record (world.h), the update mask, the
// control add-on's reading and default board, and the script module's
// field list (the control add-on's boardFields) all follow from it.
//   X(member, FIELD, kind, group, key)
// member: of CalorixSimBoard and the library's BoardInfo, and the key of
// the control add-on's flat form; FIELD: its bit CALORIX_SIM_FIELD_<FIELD>
// of calorixSim_update's mask; kind: INT, DOUBLE, NAME (a text, or NULL for
// a board that reports a null name) or INPUTS (the inputs, each of
// CALORIX_SIM_INPUT_FIELDS, with their count in <member>Count); group and
// key: where a script's board holds it, board[key] or board[group][key].
#define CALORIX_SIM_BOARD_FIELDS(X)                          \
  X(deviceId, DEVICE_ID, INT, "", "deviceId")                \
  X(deviceClass, DEVICE_CLASS, INT, "", "deviceClass")       \
  X(deviceName, DEVICE_NAME, NAME, "", "deviceName")         \
  X(deviceVersion, DEVICE_VERSION, INT, "", "deviceVersion") \
  X(inputs, INPUTS, INPUTS, "", "inputs")                    \
  X(ambient, AMBIENT, DOUBLE, "ambient", "temperature")      \
  X(ambientMax, AMBIENT_MAX, DOUBLE, "ambient", "max")       \
  X(ambientMin, AMBIENT_MIN, DOUBLE, "ambient", "min")

// The fields of one input: X(member, kind), kind INT or DOUBLE. A
// temperature of NaN: the input reports UNKNOWN_VALUE; thermocoupleType
// 1..4 for K, J, E, T.
#define CALORIX_SIM_INPUT_FIELDS(X) \
  X(temperature, DOUBLE)            \
  X(temperatureMax, DOUBLE)         \
  X(temperatureMin, DOUBLE)         \
  X(thermocoupleType, INT)

#define CALORIX_SIM_C_INT int
#define CALORIX_SIM_C_DOUBLE double

typedef struct CalorixSimInput {
#define CALORIX_SIM_INPUT_MEMBER(member, kind) CALORIX_SIM_C_##kind member;
  CALORIX_SIM_INPUT_FIELDS(CALORIX_SIM_INPUT_MEMBER)
#undef CALORIX_SIM_INPUT_MEMBER
} CalorixSimInput;

// What a plug describes; the texts and inputs are copied.
#define CALORIX_SIM_BOARD_MEMBER_INT(member) int member;
#define CALORIX_SIM_BOARD_MEMBER_DOUBLE(member) double member;
#define CALORIX_SIM_BOARD_MEMBER_NAME(member) const char *member;
#define CALORIX_SIM_BOARD_MEMBER_INPUTS(member) \
  int member##Count;                            \
  const CalorixSimInput *member;
typedef struct CalorixSimBoard {
  int serialNumber;  // > 0
#define CALORIX_SIM_BOARD_MEMBER(member, field, kind, group, key) CALORIX_SIM_BOARD_MEMBER_##kind(member)
  CALORIX_SIM_BOARD_FIELDS(CALORIX_SIM_BOARD_MEMBER)
#undef CALORIX_SIM_BOARD_MEMBER
} CalorixSimBoard;

// Fields of calorixSim_update: bit i is the i-th of CALORIX_SIM_BOARD_FIELDS.
enum {
#define CALORIX_SIM_FIELD_INDEX(member, field, kind, group, key) CALORIX_SIM_FIELD_INDEX_##field,
  CALORIX_SIM_BOARD_FIELDS(CALORIX_SIM_FIELD_INDEX)
#undef CALORIX_SIM_FIELD_INDEX
      CALORIX_SIM_FIELD_COUNT
};
enum {
#define CALORIX_SIM_FIELD_BIT(member, field, kind, group, key) \
  CALORIX_SIM_FIELD_##field = 1u << CALORIX_SIM_FIELD_INDEX_##field,
  CALORIX_SIM_BOARD_FIELDS(CALORIX_SIM_FIELD_BIT)
#undef CALORIX_SIM_FIELD_BIT
};
#define CALORIX_SIM_FIELDS_ALL ((1u << CALORIX_SIM_FIELD_COUNT) - 1u)

typedef struct CalorixSimHandlerStats {
  unsigned long long count;
  unsigned long long p50Ns;
  unsigned long long p99Ns;
  unsigned long long maxNs;
} CalorixSimHandlerStats;

#endif  // CALORIX_SIMULATOR_TYPES_H
