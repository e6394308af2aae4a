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

static v8::Local<v8::String> Device_textToString(v8::Isolate *isolate, const char *text) {
  if (text == nullptr) {
    return v8::String::Empty(isolate);
  }
  v8::Local<v8::String> result;
  if (!v8::String::NewFromUtf8(isolate, text).ToLocal(&result)) {
    return v8::String::Empty(isolate);
  }
  return result;
}

v8::Local<v8::Object> Device_toObject(v8::Isolate *isolate, const DeviceDetails *details) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const Keys &keys = Keys_get(isolate);
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  // Class and id are codes: shown as their unsigned value, never negative.
  object->CreateDataProperty(context, Key(isolate, keys.serialNumber), v8::Integer::New(isolate, details->serialNumber))
      .Check();
  object->CreateDataProperty(context, Key(isolate, keys.deviceName), Device_textToString(isolate, details->deviceName))
      .Check();
  object
      ->CreateDataProperty(context, Key(isolate, keys.deviceId),
                           v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(details->deviceId)))
      .Check();
  object
      ->CreateDataProperty(context, Key(isolate, keys.deviceClass),
                           v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(details->deviceClass)))
      .Check();
  object
      ->CreateDataProperty(context, Key(isolate, keys.deviceVersion), v8::Integer::New(isolate, details->deviceVersion))
      .Check();
  object
      ->CreateDataProperty(context, Key(isolate, keys.libraryVersion),
                           Device_textToString(isolate, details->libraryVersion))
      .Check();
  return object;
}

}  // namespace Calorix
