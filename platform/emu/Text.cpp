/*
 * Converts between UTF-16 and UTF-8 and maps case by fixed ranges, without consulting the locale.
 * Encoding replaces what it cannot represent, while decoding refuses the whole text at the first
 * ill-formed sequence. The case-blind comparisons go through UpCase one UTF-16 unit at a time, so
 * case mapping keeps a text's length and texts of different lengths are unequal.
 */
#include "platform/emu/Text.h"

namespace Platform::Emu {
namespace {

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For example, U+20AC gives E2 82 AC: the top 4 bits go into the lead byte and two groups of 6
    // bits follow.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Latin Extended-A pairs: in 0x100-0x137 and 0x14A-0x177 the even code is upper case, in
// 0x139-0x148 and 0x179-0x17E the odd one.
bool EvenIsUpper(char16_t c) {
  // 0x138, 0x149, 0x178 and 0x17F belong to neither range. Of these only 0x178 is mapped, as the
  // capital of 0xFF, by its own tests in UpCase and DownCase.
  return (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
}
bool OddIsUpper(char16_t c) {
  return (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment skips the
      // low half, which is already used.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Only this one unit is replaced; the unit after it is examined in its own right.
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

bool FromUtf8(std::string_view text, std::u16string& out) {
  // After a failure, out holds whatever was decoded before the bad sequence, so callers should go
  // by the result.
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F, extra = 1, minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, extra = 2, minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, extra = 3, minimum = 0x10000;
    } else {
      // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
      // and by F5 and above, which would exceed U+10FFFF.
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      // Checked before the read, so a sequence cut off by the end of the text fails instead of
      // running past it.
      if (i + k >= text.size()) return false;
      const uint8_t t = static_cast<uint8_t>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // The lead byte alone does not rule out every bad value. E0 80 AF decodes to 0x2F, below the
    // minimum of 0x800, and F4 90 80 80 decodes to 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

size_t Length(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

char16_t UpCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  // 0xF7 is the division sign, which sits among the letters but has no case; DownCase leaves out
  // the multiplication sign 0xD7 likewise.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (EvenIsUpper(c) && (c & 1)) return static_cast<char16_t>(c - 1);
  if (OddIsUpper(c) && !(c & 1)) return static_cast<char16_t>(c - 1);
  // Final sigma shares its capital with 0x3C3, so the two compare equal. DownCase turns 0x3A3 into
  // 0x3C3, so a final sigma does not survive the round trip.
  if (c == 0x3C2) return 0x3A3;
  if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

char16_t DownCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  if (c == 0x178) return 0xFF;
  if (EvenIsUpper(c) && !(c & 1)) return static_cast<char16_t>(c + 1);
  if (OddIsUpper(c) && (c & 1)) return static_cast<char16_t>(c + 1);
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  return c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && UpCase(a[i]) != UpCase(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  // The size test comes first so that substr yields exactly the prefix's length. An empty prefix
  // matches every text.
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

uint8_t UpCaseAnsi(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint8_t>(c - 0x20);
  // These three pairs lie 0x10 apart rather than 0x20: 0x9A becomes 0x8A.
  if (c == 0x9A || c == 0x9C || c == 0x9E) return static_cast<uint8_t>(c - 0x10);
  if (c == 0xFF) return 0x9F;
  return c;
}

uint8_t DownCaseAnsi(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<uint8_t>(c + 0x20);
  if (c == 0x8A || c == 0x8C || c == 0x8E) return static_cast<uint8_t>(c + 0x10);
  if (c == 0x9F) return 0xFF;
  return c;
}

std::u16string UpCased(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = UpCase(c);
  return out;
}

}  // namespace Platform::Emu
