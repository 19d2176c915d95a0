/*
 * Reads one integer setting from an initialization file. GetPrivateProfileIntW turns the Windows
 * path into a host path, loads the whole file, decodes it to UTF-16, scans it line by line for the
 * section and key, and parses the value found. Nothing is cached, so each call that gets as far as
 * the file reads it afresh. The helpers pass views into the decoded text, which must outlive them.
 */
#include "platform/Profile.h"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/LastError.h"
#include "platform/emu/FileObject.h"
#include "platform/emu/Text.h"

namespace Platform {
namespace {

// Dropping the carriage return here lets FindValue split on the newline alone and still take CRLF
// files.
std::u16string_view Trim(std::u16string_view text) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The file's text: UTF-16LE after its mark, else one unit a byte (a UTF-8 mark skipped).
std::u16string Decode(const std::string& bytes) {
  std::u16string text;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    // Low byte first: 0x61 0x01 becomes 0x0161. An odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    return text;
  }
  size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  // The unsigned cast keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes 0x00E9, not
  // 0xFFE9.
  for (size_t i = start; i < bytes.size(); ++i) text.push_back(static_cast<uint8_t>(bytes[i]));
  return text;
}

// The value text of the key in the section; false when either is missing.
bool FindValue(std::u16string_view text, std::u16string_view section, std::u16string_view key,
               std::u16string_view& value) {
  bool inSection = false;
  while (!text.empty()) {
    const size_t end = text.find(u'\n');
    const std::u16string_view line = Trim(text.substr(0, end));
    // The last line may lack a newline; npos + 1 wraps to 0 and would start the scan over without
    // end.
    text = end == std::u16string_view::npos ? std::u16string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      const size_t close = line.find(u']');
      // Set anew at each header, so a section that appears twice is searched in both places, and a
      // header without its bracket ends the current section.
      inSection = close != std::u16string_view::npos && Emu::EqualNoCase(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    const size_t equals = line.find(u'=');
    if (!inSection || equals == std::u16string_view::npos) continue;
    if (Emu::EqualNoCase(Trim(line.substr(0, equals)), key)) {
      // The split is at the first equals sign, so "Key = a=b" yields "a=b". The first matching key
      // wins.
      value = Trim(line.substr(equals + 1));
      return true;
    }
  }
  return false;
}

int32_t ParseInteger(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - u'0');  // wraps as 32-bit arithmetic does
  }
  // Negating while unsigned avoids signed overflow: "-2147483648" comes out as the lowest int32_t.
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// The host file of a Windows path whose last component may name a stream ("a.exe:Zone.Identifier").
bool HostFileOf(std::u16string_view path, std::string& host) {
  const size_t lastSlash = path.rfind(u'\\');
  // Searching from the last backslash passes over the drive colon: in
  // "C:\dir\app.exe:Zone.Identifier" the colon at 14 is found, not the one at 1.
  const size_t colon = lastSlash == std::u16string_view::npos ? std::u16string_view::npos : path.find(u':', lastSlash);
  const std::u16string base(path.substr(0, colon));
  const Emu::ResolvedPath resolved = Emu::ResolveFilePath(base.c_str());
  if (resolved.error != 0 || resolved.parentMissing || resolved.device) return false;
  host = resolved.host;
  if (colon != std::u16string_view::npos) {
    host += Emu::ToUtf8(path.substr(colon));
  }
  return true;
}

}  // namespace

uint32_t GetPrivateProfileIntW(const char16_t* appName, const char16_t* keyName, int32_t defaultValue,
                               const char16_t* fileName) {
  const uint32_t fallback = static_cast<uint32_t>(defaultValue);
  if (appName == nullptr || keyName == nullptr || fileName == nullptr) return fallback;
  std::string host;
  if (!HostFileOf(fileName, host)) {
    SetLastError(kErrorFileNotFound);
    return fallback;
  }
  std::ifstream in(host, std::ios::binary);
  if (!in) {
    SetLastError(kErrorFileNotFound);
    return fallback;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string_view value;
  const std::u16string text = Decode(bytes);
  // "Key=" gives the default, while "Key=abc" is a value without digits and gives 0.
  if (!FindValue(text, appName, keyName, value) || value.empty()) return fallback;
  return static_cast<uint32_t>(ParseInteger(value));
}

}  // namespace Platform
