// A device's identity: captured from the library on any thread into a
// DeviceDetails record (objects.cc turns it into a script object on the
// main thread).
#include "calorix.h"

namespace Calorix {

DeviceDetails Device_getDetails(CPhidgetHandle device) {
  DeviceDetails details;
  // Every getter is called whatever the previous one returned; a failed one
  // leaves its field at zero or null.
  CPhidget_getSerialNumber(device, &details.serialNumber);
  CPhidget_getDeviceName(device, &details.deviceName);
  CPhidget_getDeviceVersion(device, &details.deviceVersion);
  CPhidget_getDeviceID(device, &details.deviceId);
  CPhidget_getDeviceClass(device, &details.deviceClass);
  CPhidget_getLibraryVersion(&details.libraryVersion);
  return details;
}

}  // namespace Calorix
