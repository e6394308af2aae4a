// A record of the peers' event transports, shared by the V8 module and the
// N-API one.
#ifndef PEER_RECORD_H
#define PEER_RECORD_H

#include <cstdint>

namespace Peer {

// As large as calorix's DeviceDetails, so that producers allocate and the
// drain frees what calorix's handlers and drains do.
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
