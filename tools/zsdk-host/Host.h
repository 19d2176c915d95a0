// What every step of the demo host shares: its one line a step, the kit's objects held and made,
// and the texts the kit hands out, as the host prints them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "policy/IRules.h"
#include "process/ITree.h"
#include "sdk/IBuffer.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"
#include "values/IValue.h"

namespace DemoHost {

// The kit answers bare statuses; a host names the ones it meets.
inline std::string StatusName(uint32_t status) {
  static const std::map<uint32_t, const char*> kNames = {
      {0, "ok"},           {3, "not found"},         {5, "parse error"},    {13, "cannot open"},
      {16, "invalid argument"}, {17, "wrong state"}, {18, "not set up"},     {19, "not an image"},
      {20, "not offered"}, {21, "cannot convert"},   {22, "out of memory"}, {23, "operation failed"},
      {31, "no more"},     {33, "already exists"},   {34, "entry point missing"}};
  const auto found = kNames.find(status);
  return found != kNames.end() ? found->second : "status " + std::to_string(status);
}

inline bool Step(const char* area, const std::string& what, uint32_t status) {
  std::printf("%s: %s: %s\n", area, what.c_str(), StatusName(status).c_str());
  return status == 0;
}

// A step this system cannot take, and why; not a failure.
inline bool Skipped(const char* area, const std::string& why) {
  std::printf("%s: %s: skipped\n", area, why.c_str());
  return true;
}

// One reference to a kit object, released when it goes.
template <typename I>
struct Ref {
  I* p;
  explicit Ref(I* p) : p(p) {}
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  I* operator->() const { return p; }
  void Reset() {
    if (p != nullptr) p->Release();
    p = nullptr;
  }
};

// A new object of a class the kit registers, made through the SDK's object manager.
template <typename I>
I* Create(Z::IObjectManager* manager, const char* classId) {
  Z::IObject* object = manager->CreateObject(classId);
  I* part = Z::QueryInterface<I>(object);
  if (object != nullptr) object->Release();
  return part;
}

// UTF-16 from the kit, as UTF-8 for the terminal.
inline std::string Utf8(const Z::WChar* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    uint32_t c = *text;
    if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
              static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return out;
}

// UTF-8 as UTF-16 for the kit; the demo's own texts, which are ASCII or whole UTF-8.
inline std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length && i + k < text.size(); ++k) code = code << 6 | (text[i + k] & 0x3F);
    i += length;
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

// Bytes as upper-case hexadecimal.
inline std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) text += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  return text;
}

// A text property of a collection, or an empty text.
inline std::string TextProp(const Z::Props::IProps* props, const char* name) {
  uint32_t status = 0;
  const Z::Props::View* text = props->GetString(name, &status, nullptr);
  return status == 0 && text != nullptr ? std::string(text->Chars(), text->length) : std::string();
}

// A blob property as hexadecimal, or an empty text.
inline std::string BlobHex(const Z::Props::IProps* props, const char* name) {
  uint32_t status = 0;
  const Z::Props::View* blob = props->GetBlob(name, &status, nullptr);
  return status == 0 && blob != nullptr ? Hex(blob->Bytes(), blob->length) : std::string();
}

// The JSON text of a value on one line, or an empty text. The writer indents with tabs and
// line breaks, which inside strings it always escapes.
inline std::string JsonText(const Z::IValue* value) {
  Z::Util::IBuffer* buffer = nullptr;
  if (value == nullptr || value->WriteJSON(&buffer) != 0 || buffer == nullptr) return std::string();
  Ref<Z::Util::IBuffer> text(buffer);
  const auto* data = reinterpret_cast<const char*>(text->GetData());
  std::string line;
  for (uint64_t i = 0; i < text->GetSize(); ++i) {
    if (data[i] == '\n' || data[i] == '\t') continue;
    line += data[i];
    if (data[i] == ',' && i + 1 < text->GetSize() && data[i + 1] == '\n') line += ' ';
  }
  return line;
}

// Whether a layer's rules, as a document, hold a rule of that name.
inline bool LayerHolds(Z::Policy::IRules* layer, const char* rule) {
  Z::IValue* rules = nullptr;
  if (layer->GetRules(&rules) != 0) return false;
  Ref<Z::IValue> document(rules);
  return JsonText(document.p).find("\"name\": \"" + std::string(rule) + "\"") != std::string::npos;
}

// A process and its ancestors as a rule sees them; here the process alone.
class OneLevelTree final : public Z::Props::ITree {
 public:
  explicit OneLevelTree(Z::Props::IProps* props) : props_(props) {}
  Z::Props::IProp* Find(const char* name) override {
    if (std::strncmp(name, "*.", 2) == 0) name += 2;
    if (std::strncmp(name, "parent.", 7) == 0) return nullptr;
    uint32_t status = 0;
    return props_->GetProp(name, &status);
  }
  uint64_t Count() override { return 1; }
  Z::Props::IProps* At(uint64_t level) override { return level == 0 ? props_ : nullptr; }

 private:
  Z::Props::IProps* props_;
};

}  // namespace DemoHost
