// The minimal-handler floor: the least a module's library handlers can do.
#include <mutex>
#include <vector>

#include "peer.h"

namespace Peer {

// The least a module's library handlers can do for one board: the
// manager's handler reads the serial, creates a sensor, sets its handlers
// and opens it; the sensor's attach handler reads the serial; its detach
// handler closes it. No table and no queue: a closed handle is kept in a
// list of its thread's own, handed over when the thread ends and deleted by
// minimalHandlersReclaim() between storms.
struct ClosedHandles {
  std::vector<CPhidgetHandle> handles;
  ~ClosedHandles();
};
static std::mutex &closedHandlesLock = *new std::mutex();
static std::vector<CPhidgetHandle> &closedHandles = *new std::vector<CPhidgetHandle>();
ClosedHandles::~ClosedHandles() {
  std::lock_guard<std::mutex> guard(closedHandlesLock);
  closedHandles.insert(closedHandles.end(), handles.begin(), handles.end());
}
static thread_local ClosedHandles threadClosedHandles;

static int PHIDGET_CALL MinimalSensor_onAttach(CPhidgetHandle device, void * /*user*/) {
  int serialNumber = 0;
  library.serialNumber(device, &serialNumber);
  return 0;
}

static int PHIDGET_CALL MinimalSensor_onDetach(CPhidgetHandle device, void * /*user*/) {
  library.close(device);
  threadClosedHandles.handles.push_back(device);
  return 0;
}

static int PHIDGET_CALL MinimalSensor_onError(CPhidgetHandle /*device*/, void * /*user*/, int /*code*/,
                                              const char * /*text*/) {
  return 0;
}

static int PHIDGET_CALL MinimalManager_onAttach(CPhidgetHandle device, void * /*user*/) {
  int serialNumber = 0;
  library.serialNumber(device, &serialNumber);
  CPhidgetTemperatureSensorHandle sensor = nullptr;
  if (library.sensorCreate(&sensor) != 0) {
    return 0;
  }
  auto *handle = reinterpret_cast<CPhidgetHandle>(sensor);
  library.onAttach(handle, MinimalSensor_onAttach, nullptr);
  library.onDetach(handle, MinimalSensor_onDetach, nullptr);
  library.onError(handle, MinimalSensor_onError, nullptr);
  library.open(handle, serialNumber);
  return 0;
}

// minimalHandlers(path) -> whether the library is loaded and a manager with
// the minimal handlers is open. For a process in which calorix is not
// started: both managers would open every board.
void Peer_minimalHandlers(const v8::FunctionCallbackInfo<v8::Value> &info) {
  v8::String::Utf8Value path(info.GetIsolate(), info[0]);
  bool isOpen = *path != nullptr && Library_load(*path) && library.managerCreate(&library.manager) == 0 &&
                library.managerOnAttach(library.manager, MinimalManager_onAttach, nullptr) == 0 &&
                library.managerOpen(library.manager) == 0;
  info.GetReturnValue().Set(isOpen);
}

// minimalHandlersReclaim() -> the count of closed handles deleted: those of
// the storm threads that have ended.
void Peer_minimalHandlersReclaim(const v8::FunctionCallbackInfo<v8::Value> &info) {
  std::vector<CPhidgetHandle> handles;
  {
    std::lock_guard<std::mutex> guard(closedHandlesLock);
    handles.swap(closedHandles);
  }
  for (CPhidgetHandle handle : handles) {
    library.remove(handle);
  }
  info.GetReturnValue().Set(static_cast<double>(handles.size()));
}

}  // namespace Peer
