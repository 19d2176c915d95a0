// Text conversion takes outside input (paths, names, policy texts). Arbitrary bytes must convert
// without faults both ways; well-formed text must survive the round trip unchanged, and the JSON
// escaper must accept exactly the texts that survive it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cx/JsonEscape.h"
#include "cx/Utf8Conversion.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// No unit of a converted text may be an unpaired surrogate.
bool WellFormed(const char16_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// UTF-8 in: the bytes as given (inner NULs included), then as a terminated text.
void FromUtf8(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  Z::WString kit;
  Require(Z::Str::UTF8ToWString(bytes, kit, size) == 0);
  Require(WellFormed(kit.data(), kit.size()));
  Require(kit.size() <= size);

  CX::String text(bytes, size);  // stops the C-string view at the first NUL
  CX::WString wide;
  Require(CX::Str::UTF8ToWide(text.c_str(), wide).code == 0);
  CX::String back;
  Require(CX::Str::WideToUTF8String(wide.c_str(), back).code == 0);
  const bool roundTrips = std::strcmp(back.c_str(), text.c_str()) == 0;
  CX::String escaped;
  const bool valid = CX::Data::JSON::EscapeString(text.c_str(), escaped).code == 0;
  Require(valid == roundTrips);
  for (char c : escaped) Require(static_cast<unsigned char>(c) < 0x80);
  // Whatever came in, what came back out is well-formed and now round-trips exactly.
  CX::WString again;
  Require(CX::Str::UTF8ToWide(back.c_str(), again).code == 0);
  Require(again == wide);
}

// UTF-16 in: the bytes as units up to the first NUL unit.
void FromUtf16(const uint8_t* data, size_t size) {
  CX::WString units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  const char16_t* text = units.c_str();
  const size_t length = std::char_traits<char16_t>::length(text);
  CX::String narrow;
  Require(CX::Str::WideToUTF8String(text, narrow).code == 0);
  CX::String appended;
  Require(CX::Str::WideToUTF8(text, appended));
  Require(appended == narrow);
  CX::WString back;
  Require(CX::Str::UTF8ToWide(narrow.c_str(), back).code == 0);
  Require((back == CX::WString(text, length)) == WellFormed(text, length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FromUtf8(data, size);
  FromUtf16(data, size);
  return 0;
}
