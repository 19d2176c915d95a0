// Reads any text as a value, writes it, reads the writing back and writes and reads that
// again: the two trees read from the kit's own texts must agree value for value. Doubles may
// differ in their last bits: the foundation parser reads long numbers with the reader's fast,
// not exact, conversion. A first text that holds a string that is not UTF-8 may be refused by
// the writer (21), and a text that holds a non-finite double is not JSON.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cx/Formatter.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace {

class TextTarget final : public CX::Str::FormatTarget {
 public:
  uint32_t Deliver(const char* bytes, size_t length) override {
    text.append(bytes, length);
    return 0;
  }
  std::string text;
};

// The writer's status and text of a value.
uint32_t Write(const Z::IValue* value, std::string& text) {
  TextTarget target;
  const uint32_t rc = Z::JSONValueWriter::WriteTo(value, target, 0);
  text = target.text;
  return rc;
}

// Equal trees, doubles within the parser's rounding. Trees read from text nest at most 1024
// deep, so plain recursion will do here.
bool Agree(const Z::IValue* a, const Z::IValue* b) {
  if (a->GetKind() != b->GetKind()) return false;
  switch (a->GetKind()) {
    case Z::ValueKind::Double: {
      const double x = a->GetDouble(0);
      const double y = b->GetDouble(0);
      return std::fabs(x - y) <= 1e-9 || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
    }
    case Z::ValueKind::Array:
      if (a->ArrayCount() != b->ArrayCount()) return false;
      for (int32_t i = 0; i < a->ArrayCount(); ++i) {
        if (!Agree(a->Element(i), b->Element(i))) return false;
      }
      return true;
    case Z::ValueKind::Object:
      if (a->MemberCount() != b->MemberCount()) return false;
      for (int32_t i = 0; i < a->MemberCount(); ++i) {
        if (std::strcmp(a->MemberName(i), b->MemberName(i)) != 0) return false;
        if (!Agree(a->MemberValue(i), b->MemberValue(i))) return false;
      }
      return true;
    default:
      return Z::Value::Equal(a, b);
  }
}

// True when some double is a NaN or infinite: the writer gives those as "*", "#" and "-#",
// which no reader takes back.
bool HasNonFinite(const Z::IValue* v) {
  switch (v->GetKind()) {
    case Z::ValueKind::Double:
      return !std::isfinite(v->GetDouble(0));
    case Z::ValueKind::Array:
      for (int32_t i = 0; i < v->ArrayCount(); ++i) {
        if (HasNonFinite(v->Element(i))) return true;
      }
      return false;
    case Z::ValueKind::Object:
      for (int32_t i = 0; i < v->MemberCount(); ++i) {
        if (HasNonFinite(v->MemberValue(i))) return true;
      }
      return false;
    default:
      return false;
  }
}

// Owns one value for the span of an input.
struct Held {
  Z::IValue* value = Z::Value::New();
  ~Held() { value->Release(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Held first;
  if (first.value->ReadJSON(data, size) != 0) return 0;
  std::string text;
  const uint32_t rc = Write(first.value, text);
  if (rc == 21 || HasNonFinite(first.value)) return 0;
  if (rc != 0) std::abort();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }

  Held second;
  if (second.value->ReadJSON(text.data(), text.size()) != 0) std::abort();
  std::string again;
  if (Write(second.value, again) != 0) std::abort();
  Held third;
  if (third.value->ReadJSON(again.data(), again.size()) != 0) std::abort();
  if (!Agree(second.value, third.value)) std::abort();
  uint64_t hash = 0;
  if (second.value->Hash(&hash) != 0) std::abort();

  // A tree read from text has no empty blocks and no NUL in its texts, so a copy is equal.
  Held copy;
  if (copy.value->CopyFrom(second.value) != 0 || !Z::Value::Equal(copy.value, second.value)) std::abort();
  return 0;
}
