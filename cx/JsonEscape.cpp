#include "cx/JsonEscape.h"

#include <cstddef>
#include <cstdint>

namespace CX::Data::JSON {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Escapes are gathered here and appended in blocks, so that a long text costs few appends.
class Pending {
 public:
  explicit Pending(CX::String& out) : out_(out) {}

  void Unit(uint32_t unit) {
    Reserve(6);
    data_[count_++] = '\\';
    data_[count_++] = 'u';
    data_[count_++] = kHex[(unit >> 12) & 0xF];
    data_[count_++] = kHex[(unit >> 8) & 0xF];
    data_[count_++] = kHex[(unit >> 4) & 0xF];
    data_[count_++] = kHex[unit & 0xF];
  }
  void Escaped(char c) {
    Reserve(2);
    data_[count_++] = '\\';
    data_[count_++] = c;
  }
  void Run(const char* bytes, size_t length) {
    Flush();
    out_.append(bytes, length);
  }
  void Flush() {
    if (count_ == 0) return;
    out_.append(data_, count_);
    count_ = 0;
  }

 private:
  void Reserve(size_t n) {
    if (count_ + n > sizeof(data_)) Flush();
  }

  CX::String& out_;
  size_t count_ = 0;
  char data_[256];
};

// Decodes one well-formed multi-byte sequence at p; returns its length, or 0 when it is
// malformed (a NUL inside the sequence included).
size_t DecodeSequence(const uint8_t* p, uint32_t& cp) {
  const uint8_t lead = p[0];
  size_t need;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    // The terminator is below 0x80, so a text that ends early fails here without reading on.
    if (p[i] < lo || p[i] > hi) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

bool IsPlain(uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '/' && c != '\\'; }

// The walk itself; may throw when the string cannot grow.
Result Escape(const uint8_t* p, CX::String& out) {
  Pending pending(out);
  while (*p != 0) {
    const uint8_t* run = p;
    while (IsPlain(*p)) ++p;
    if (p != run) pending.Run(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    const uint8_t c = *p;
    if (c == 0) break;
    if (c < 0x20) {
      pending.Unit(c);
      ++p;
    } else if (c < 0x80) {
      pending.Escaped(static_cast<char>(c));
      ++p;
    } else {
      uint32_t cp = 0;
      const size_t length = DecodeSequence(p, cp);
      if (length == 0) {
        pending.Flush();
        return Result::Text(16, "Invalid UTF8 string");
      }
      if (cp < 0x10000) {
        pending.Unit(cp);
      } else {
        pending.Unit(0xD800 + ((cp - 0x10000) >> 10));
        pending.Unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      p += length;
    }
  }
  pending.Flush();
  return Result::Ok();
}

}  // namespace

Result EscapeString(const char* text, CX::String& out) {
  if (text == nullptr) return Result::Code(16);
  try {
    return Escape(reinterpret_cast<const uint8_t*>(text), out);
  } catch (...) {
    return Result::Text(22, "Memory allocation error");
  }
}

}  // namespace CX::Data::JSON
