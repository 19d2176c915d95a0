#include "platform/Environment.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/CallFaults.h"
#include "platform/win/Win32.h"

#include <userenv.h>

namespace Platform {
namespace {

// The longest text the system expands.
constexpr size_t kMaxExpanded = 32767;

bool Fail(uint32_t error) {
  ::SetLastError(error);
  return false;
}

// The system's expansion into `size` characters. Some systems (Wine) answer success with a cut
// result and 122 left behind, which is the failure it stands for.
bool ExpandWide(const wchar_t* source, wchar_t* destination, uint32_t size) {
  ::SetLastError(ERROR_SUCCESS);
  if (!::ExpandEnvironmentStringsForUserW(nullptr, source, destination, size)) return false;
  return ::GetLastError() != ERROR_INSUFFICIENT_BUFFER;
}

// UTF-8 to UTF-16, each byte that is no UTF-8 carried as the lone surrogate U+DC00 + byte, so
// that it comes back unchanged.
std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<uint8_t>(text[at]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && at + length <= text.size();
    for (size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<uint8_t>(text[at + i]);
      valid = (next >> 6) == 2;
      code = (code << 6) | (next & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      out += static_cast<char16_t>(0xDC00 + lead);
      ++at;
      continue;
    }
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    at += length;
  }
  return out;
}

void PutUtf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The way back: a carried byte is that byte again.
std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at];
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
      PutUtf8(0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[++at] - 0xDC00), out);
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out += static_cast<char>(unit - 0xDC00);
    } else {
      PutUtf8(unit, out);
    }
  }
  return out;
}

}  // namespace

// Only the system's own variables, as on the emulated system: no token, nothing inherited.
bool CreateEnvironmentBlock(void** environment, HANDLE token, bool inherit) {
  if (environment == nullptr || token != nullptr || inherit) return Fail(ERROR_INVALID_PARAMETER);
  *environment = nullptr;
  if (const uint32_t error = CallFaults::Check("CreateEnvironmentBlock")) return Fail(error);
  return Win::Ok(::CreateEnvironmentBlock(environment, nullptr, FALSE));
}

bool DestroyEnvironmentBlock(void* environment) {
  if (environment == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return Win::Ok(::DestroyEnvironmentBlock(environment));
}

bool ExpandEnvironmentStringsForUserW(HANDLE token, const char16_t* source, char16_t* destination, uint32_t size) {
  if (token != nullptr || source == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (const uint32_t error = CallFaults::Check("ExpandEnvironmentStringsForUserW")) return Fail(error);
  if (destination == nullptr) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return ExpandWide(Win::W(source), Win::W(destination), size);
}

// The system's narrow form reads the ANSI code page; the kit's narrow text is UTF-8, so the
// wide form expands it and the result is counted in UTF-8 bytes.
bool ExpandEnvironmentStringsForUserA(HANDLE token, const char* source, char* destination, uint32_t size) {
  if (token != nullptr || source == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (const uint32_t error = CallFaults::Check("ExpandEnvironmentStringsForUserA")) return Fail(error);
  const std::u16string wide = FromUtf8(source);
  std::u16string expanded(std::max<size_t>(2 * wide.size(), 256), u'\0');
  while (!ExpandWide(Win::W(wide.c_str()), Win::W(expanded.data()),
                     static_cast<uint32_t>(expanded.size()))) {
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || expanded.size() >= kMaxExpanded) return false;
    expanded.assign(std::min(2 * expanded.size(), kMaxExpanded), u'\0');
  }
  expanded.resize(std::char_traits<char16_t>::length(expanded.c_str()));
  const std::string out = ToUtf8(expanded);
  if (destination == nullptr || out.size() + 1 > size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(destination, out.c_str(), out.size() + 1);
  return true;
}

uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size) { return ::GetSystemDirectoryW(Win::W(buffer), size); }

}  // namespace Platform
