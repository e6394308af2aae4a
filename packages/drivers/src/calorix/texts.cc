// The library's texts (device names, the library version) as strings.
#include <cstring>
#include <string>

#include "factories.h"

namespace Calorix {

// Few distinct texts exist (device names and the library version), so the
// strings made last are kept and found by their content alone: the texts
// come from records' own copies, whose addresses say nothing about what
// they hold.
struct CachedText {
  std::string text;
  v8::Global<v8::String> value;
};
static constexpr size_t kCachedTexts = 16;
static CachedText *const cachedTexts = new CachedText[kCachedTexts];
static size_t nextCachedText = 0;

v8::Local<v8::String> Text_toString(v8::Isolate *isolate, const char *text) {
  if (text == nullptr || text[0] == '\0') {
    return v8::String::Empty(isolate);
  }
  for (size_t i = 0; i < kCachedTexts; i++) {
    CachedText &entry = cachedTexts[i];
    if (!entry.value.IsEmpty() && entry.text == text) {
      return entry.value.Get(isolate);
    }
  }
  v8::Local<v8::String> value;
  if (!v8::String::NewFromUtf8(isolate, text).ToLocal(&value)) {
    return v8::String::Empty(isolate);
  }
  CachedText &entry = cachedTexts[nextCachedText];
  nextCachedText = (nextCachedText + 1) % kCachedTexts;
  entry.text = text;
  entry.value.Reset(isolate, value);
  return value;
}

// An interned text's string, made once per entry: found by the entry's slot
// without comparing any text.
static v8::Global<v8::String> *const internedStrings = new v8::Global<v8::String>[kInternedTexts];

v8::Local<v8::String> OwnedText_toString(v8::Isolate *isolate, const OwnedText &text) {
  if (text.interned == nullptr) {
    return Text_toString(isolate, OwnedText_get(text));
  }
  v8::Global<v8::String> &cached = internedStrings[text.interned->slot];
  if (!cached.IsEmpty()) {
    return cached.Get(isolate);
  }
  v8::Local<v8::String> value;
  if (!v8::String::NewFromUtf8(isolate, text.interned->text, v8::NewStringType::kNormal,
                               static_cast<int>(text.interned->length))
           .ToLocal(&value)) {
    return v8::String::Empty(isolate);
  }
  cached.Reset(isolate, value);
  return value;
}

}  // namespace Calorix
