/*
 * Builds the machine's environment from a fixed set of variables overlaid with the registry's, and
 * uses it to make environment blocks and to expand names between percent signs. The set is put
 * together anew for each call, so a registry change shows in the next one. Names are compared in
 * upper case but given out as written. Failures set the last error and answer false, except in
 * GetSystemDirectoryW, which answers a length and uses none of this.
 */
#include "platform/Environment.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/emu/Registry.h"
#include "platform/emu/Text.h"

namespace Platform {
namespace {

// Names without case: the key is the upper-cased name, the entry keeps the name as written.
struct Variable {
  std::u16string name;
  std::u16string value;
};
using Variables = std::map<std::u16string, Variable>;

// What every emulated installation on C: has before its registry is read.
constexpr const char16_t* kFixed[][2] = {
    {u"ComSpec", u"C:\\Windows\\system32\\cmd.exe"},
    {u"Path", u"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
    {u"ProgramData", u"C:\\ProgramData"},
    {u"ProgramFiles", u"C:\\Program Files"},
    {u"SystemDrive", u"C:"},
    {u"SystemRoot", u"C:\\Windows"},
    {u"TEMP", u"C:\\Windows\\TEMP"},
    {u"TMP", u"C:\\Windows\\TEMP"},
    {u"windir", u"C:\\Windows"},
};

std::u16string TextOf(const std::vector<uint8_t>& data) {
  // An odd last byte is dropped. The text ends at its first NUL, so data stored with or without
  // one reads the same.
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

Variables SystemVariables() {
  Variables variables;
  // The fixed values go in first, so a registry value of the same name in any case replaces both
  // the value and the spelling: "PATH" takes the place of "Path".
  for (const auto& [name, value] : kFixed) variables[Emu::UpCased(name)] = Variable{name, value};
  Emu::Registry& registry = Emu::Registry::Instance();
  Emu::RegistryValue entry;
  for (uint32_t index = 0;
       registry.EnumValue(Emu::Hive::LocalMachine, kSystemEnvironmentKey, index, entry) == kErrorSuccess; ++index) {
    // Values that are not text, and the key's unnamed value, are no variables.
    if ((entry.type != kRegSz && entry.type != kRegExpandSz) || entry.name.empty()) continue;
    variables[Emu::UpCased(entry.name)] = Variable{entry.name, TextOf(entry.data)};
  }
  return variables;
}

// One pass over the text; the closing percent sign of an unknown name may open the next one.
std::u16string Expanded(std::u16string_view text, const Variables& variables) {
  std::u16string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find(u'%', at);
    const size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    // For "50%%TEMP%" the first pair encloses nothing, so "50%" is copied and the second percent
    // sign opens TEMP, which is replaced. An inserted value is not searched again, so percent
    // signs inside it stay.
    const auto found = close > open + 1 ? variables.find(Emu::UpCased(text.substr(open + 1, close - open - 1)))
                                        : variables.end();
    if (found != variables.end()) {
      out += found->second.value;
      at = close + 1;
    } else {
      out.append(text.substr(open, close - open));
      at = close;
    }
  }
  return out;
}

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

}  // namespace

bool CreateEnvironmentBlock(void** environment, HANDLE token, bool inherit) {
  // Just the machine's own variables can be had: a user token or inheriting from the process is
  // refused.
  if (environment == nullptr || token != nullptr || inherit) return Fail(kErrorInvalidParameter);
  *environment = nullptr;
  if (const uint32_t error = CallFaults::Check("CreateEnvironmentBlock")) return Fail(error);
  std::u16string block;
  // Writes "name=value" and a NUL for each variable, ordered by upper-cased name as the map keeps
  // them. One more NUL ends the block.
  for (const auto& [key, variable] : SystemVariables()) {
    block += variable.name;
    block += u'=';
    block += variable.value;
    block += u'\0';
  }
  block += u'\0';
  // The caller owns this array and must return it through DestroyEnvironmentBlock, whose delete[]
  // matches this type.
  auto* copy = new char16_t[block.size()];
  std::memcpy(copy, block.data(), block.size() * sizeof(char16_t));
  *environment = copy;
  return true;
}

bool DestroyEnvironmentBlock(void* environment) {
  if (environment == nullptr) return Fail(kErrorInvalidParameter);
  delete[] static_cast<char16_t*>(environment);
  return true;
}

bool ExpandEnvironmentStringsForUserW(HANDLE token, const char16_t* source, char16_t* destination, uint32_t size) {
  if (token != nullptr || source == nullptr) return Fail(kErrorInvalidParameter);
  if (const uint32_t error = CallFaults::Check("ExpandEnvironmentStringsForUserW")) return Fail(error);
  const std::u16string result = Expanded(source, SystemVariables());
  // `size` counts characters with the NUL. A result that does not fit is not written at all, not
  // even in part.
  if (destination == nullptr || result.size() + 1 > size) return Fail(kErrorInsufficientBuffer);
  std::memcpy(destination, result.c_str(), (result.size() + 1) * sizeof(char16_t));
  return true;
}

bool ExpandEnvironmentStringsForUserA(HANDLE token, const char* source, char* destination, uint32_t size) {
  if (token != nullptr || source == nullptr) return Fail(kErrorInvalidParameter);
  if (const uint32_t error = CallFaults::Check("ExpandEnvironmentStringsForUserA")) return Fail(error);
  // The bytes are taken as they are: only the names between percent signs are read as text.
  const Variables variables = SystemVariables();
  const std::string_view text(source);
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('%', at);
    const size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    std::u16string name;
    // A name that is not valid UTF-8 counts as unknown and its bytes are copied unchanged. Values
    // are inserted as UTF-8, and `size` counts bytes here.
    const bool named = close > open + 1 && Emu::FromUtf8(text.substr(open + 1, close - open - 1), name);
    const auto found = named ? variables.find(Emu::UpCased(name)) : variables.end();
    if (found != variables.end()) {
      out += Emu::ToUtf8(found->second.value);
      at = close + 1;
    } else {
      out.append(text.substr(open, close - open));
      at = close;
    }
  }
  if (destination == nullptr || out.size() + 1 > size) return Fail(kErrorInsufficientBuffer);
  std::memcpy(destination, out.c_str(), out.size() + 1);
  return true;
}

uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size) {
  static constexpr std::u16string_view kSystemDirectory = u"C:\\Windows\\System32";
  const auto length = static_cast<uint32_t>(kSystemDirectory.size());
  // The two answers count differently: a buffer of 19 gets 20, the size needed with the NUL, while
  // one of 20 is filled and gets 19, the length without it. An answer below `size` therefore means
  // success.
  if (buffer == nullptr || size <= length) return length + 1;
  std::memcpy(buffer, kSystemDirectory.data(), length * sizeof(char16_t));
  buffer[length] = u'\0';
  return length;
}

}  // namespace Platform
