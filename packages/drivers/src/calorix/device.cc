// A device's identity: captured from the library on any thread into a
// DeviceDetails record, turned into a script object on the main thread.
#include "calorix.h"

namespace Calorix {

DeviceDetails *Device_getDetails(CPhidgetHandle device) {
  auto *details = new DeviceDetails();
  // Every getter is called whatever the previous one returned; a failed one
  // leaves its field at zero or null.
  CPhidget_getSerialNumber(device, &details->serialNumber);
  CPhidget_getDeviceName(device, &details->deviceName);
  CPhidget_getDeviceVersion(device, &details->deviceVersion);
  CPhidget_getDeviceID(device, &details->deviceId);
  CPhidget_getDeviceClass(device, &details->deviceClass);
  CPhidget_getLibraryVersion(&details->libraryVersion);
  return details;
}

// Callers need an object: only when script cannot run here (stack exhausted,
// execution terminating) is it an empty one, and the pending exception then
// reaches the caller's script.
v8::Local<v8::Object> Device_toObject(v8::Isolate *isolate, const DeviceDetails *details) {
  v8::Local<v8::Object> object;
  if (!Objects_device(isolate, details).ToLocal(&object)) {
    return v8::Object::New(isolate);
  }
  return object;
}

}  // namespace Calorix
