/*
 * Stores debugger texts in the order they arrive and turns them into UTF-8 on request. Append,
 * Clear and Lines take the same mutex, so texts may arrive on one thread while another reads. Text
 * builds on Lines and ToUtf8.
 */
#include "platform/DebugOutput.h"

#include <cstdint>

// What a capture keeps, and the conversion both backends' sinks write UTF-8 with.
namespace Platform {
namespace {

void AppendCodePoint(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// By hand, so that a test's failing text conversions never reach what it reads back.
std::string DebugOutputCapture::ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra step of i then skips the low half, which would otherwise come out as U+FFFD.
      AppendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendCodePoint(out, 0xFFFD);
    } else {
      AppendCodePoint(out, unit);
    }
  }
  return out;
}

std::vector<std::u16string> DebugOutputCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string DebugOutputCapture::Text() const {
  std::string text;
  // Lines takes the lock and returns a copy, so the conversion runs unlocked. Holding mutex_ here
  // as well would lock it twice on one thread.
  for (const std::u16string& line : Lines()) text += ToUtf8(line);
  return text;
}

void DebugOutputCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void DebugOutputCapture::Append(const char16_t* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(text);
}

}  // namespace Platform
