// A record of the peers' event transports, shared by the V8 module and the
// N-API one.
#ifndef PEER_RECORD_H
#define PEER_RECORD_H

#include <cstdint>

namespace Peer {

// The bare transports' record: allocated by its producer, one per event,
// and freed by the drain (the drain floor holds calorix's records by value
// instead: drain_floor.cc).
struct Record {
  int32_t serialNumber = 0;
  int32_t deviceVersion = 0;
  const char *deviceName = nullptr;
  int deviceClass = 0;
  int deviceId = 0;
  const char *libraryVersion = nullptr;
};

inline Record *Record_new(int32_t serialNumber) {
  auto *record = new Record();
  record->serialNumber = serialNumber;
  record->deviceId = 50;
  return record;
}

}  // namespace Peer

#endif  // PEER_RECORD_H
