// The records and codes shared by the simulated library's internals
// (world.h) and its control interface (simulator.h): failure codes, the
// board description a plug takes, the fields of an update, handler timing.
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

typedef struct CalorixSimInput {
  double temperature;  // NaN: the input reports UNKNOWN_VALUE
  double temperatureMax;
  double temperatureMin;
  int thermocoupleType;  // 1..4 for K, J, E, T
} CalorixSimInput;

typedef struct CalorixSimBoard {
  int serialNumber;  // > 0
  int deviceId;
  int deviceClass;
  int deviceVersion;
  const char *deviceName;  // copied; NULL: the board reports a null name
  int inputCount;
  const CalorixSimInput *inputs;  // copied
  double ambient;
  double ambientMax;
  double ambientMin;
} CalorixSimBoard;

// Fields of calorixSim_update.
#define CALORIX_SIM_FIELD_DEVICE_ID 0x01u
#define CALORIX_SIM_FIELD_DEVICE_CLASS 0x02u
#define CALORIX_SIM_FIELD_DEVICE_NAME 0x04u
#define CALORIX_SIM_FIELD_DEVICE_VERSION 0x08u
#define CALORIX_SIM_FIELD_INPUTS 0x10u
#define CALORIX_SIM_FIELD_AMBIENT 0x20u
#define CALORIX_SIM_FIELD_AMBIENT_MAX 0x40u
#define CALORIX_SIM_FIELD_AMBIENT_MIN 0x80u

typedef struct CalorixSimHandlerStats {
  unsigned long long count;
  unsigned long long p50Ns;
  unsigned long long p99Ns;
  unsigned long long maxNs;
} CalorixSimHandlerStats;

#endif  // CALORIX_SIMULATOR_TYPES_H
