// A device's identity: captured from the library on any thread into a
// DeviceDetails record (objects.cc turns it into a script object on the
// main thread).
#include <cstring>

#include "calorix.h"

namespace Calorix {

void OwnedText_set(OwnedText &text, const char *from) {
  if (from == nullptr) {
    text.inlineText[0] = '\0';
    text.longer.clear();
    return;
  }
  size_t length = std::strlen(from);
  if (length < OwnedText::kInlineSize) {
    std::memcpy(text.inlineText, from, length + 1);
    text.longer.clear();
  } else {
    text.inlineText[0] = '\0';
    text.longer.assign(from, length);
  }
}

// The texts are copied at once, while the handle they came from is known
// to be alive.
DeviceDetails Device_getDetails(CPhidgetHandle device) {
  DeviceDetails details;
  // Every getter is called whatever the previous one returned; a failed one
  // leaves its field at zero or "".
  const char *deviceName = nullptr;
  const char *libraryVersion = nullptr;
  CPhidget_getSerialNumber(device, &details.serialNumber);
  CPhidget_getDeviceName(device, &deviceName);
  OwnedText_set(details.deviceName, deviceName);
  CPhidget_getDeviceVersion(device, &details.deviceVersion);
  CPhidget_getDeviceID(device, &details.deviceId);
  CPhidget_getDeviceClass(device, &details.deviceClass);
  CPhidget_getLibraryVersion(&libraryVersion);
  OwnedText_set(details.libraryVersion, libraryVersion);
  return details;
}

}  // namespace Calorix
