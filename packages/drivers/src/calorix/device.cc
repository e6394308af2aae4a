// A device's identity: captured from the library on any thread into a
// DeviceDetails record (objects.cc turns it into a script object on the
// main thread).
#include <atomic>
#include <cstring>

#include "calorix.h"

namespace Calorix {

// The interned texts, filled from the front and never emptied: an entry,
// once published, stays unchanged for the life of the process. Found by
// content without a lock: a thread that finds a slot empty publishes its
// own copy there, or, when another thread was first, compares with that
// one and goes on. Static storage that is never destroyed, as the entries.
static std::atomic<const InternedText *> internedTexts[kInternedTexts];

static const InternedText *InternedTexts_find(const char *text, size_t length) {
  if (length > InternedText::kLongest) {
    return nullptr;
  }
  InternedText *made = nullptr;
  const InternedText *found = nullptr;
  for (size_t i = 0; i < kInternedTexts && found == nullptr; i++) {
    const InternedText *entry = internedTexts[i].load(std::memory_order_acquire);
    if (entry == nullptr) {
      if (made == nullptr) {
        made = new InternedText();
        made->length = static_cast<uint32_t>(length);
        std::memcpy(made->text, text, length);
      }
      made->slot = static_cast<uint32_t>(i);
      if (internedTexts[i].compare_exchange_strong(entry, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return made;
      }
      // Another thread published its text here first: entry is that one.
    }
    if (entry->length == length && std::memcmp(entry->text, text, length) == 0) {
      found = entry;
    }
  }
  delete made;
  return found;
}

void OwnedText_set(OwnedText &text, const char *from) {
  text.interned = nullptr;
  text.own.reset();
  if (from == nullptr || from[0] == '\0') {
    return;
  }
  size_t length = std::strlen(from);
  text.interned = InternedTexts_find(from, length);
  if (text.interned == nullptr) {
    text.own.reset(new char[length + 1]);
    std::memcpy(text.own.get(), from, length + 1);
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
