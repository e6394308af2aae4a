// A device's identity: captured from the library on any thread into a
// DeviceDetails record, turned into a script object on the main thread.
#include "calorix.h"

namespace Calorix {

std::unique_ptr<DeviceDetails> Device_getDetails(CPhidgetHandle device) {
  auto details = std::make_unique<DeviceDetails>();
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

// Callers need an array: only when script cannot run here (stack exhausted,
// execution terminating) is it an empty one, and the pending exception then
// reaches the caller's script.
v8::Local<v8::Array> Devices_toArray(v8::Isolate *isolate, const DeviceRecords &records) {
  v8::Local<v8::Array> array;
  if (!Objects_devices(isolate, records).ToLocal(&array)) {
    return v8::Array::New(isolate);
  }
  return array;
}

}  // namespace Calorix
