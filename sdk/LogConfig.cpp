#include "sdk/LogConfig.h"

#include <fmt/format.h>

#include <new>
#include <utility>

#include "cx/Logger.h"
#include "cx/OptimizedStreamOutput.h"
#include "cx/SystemOutput.h"
#include "platform/Modules.h"
#include "platform/Registry.h"
#include "platform/Time.h"
#include "sdk/ModuleFileName.h"
#include "sdk/SRWLockGuard.h"

namespace Z::SDK {
namespace {

constexpr const char16_t* kDebugKey = u"SOFTWARE\\Quorvant\\ZSDK\\Debug";
constexpr const char16_t* kDebugLogKey = u"SOFTWARE\\Quorvant\\ZSDK\\Debug\\Log";

// A REG_DWORD of the local machine within [low, high]; anything else counts as absent.
bool ReadDword(const char16_t* key, const char16_t* name, uint64_t low, uint64_t high, uint32_t& value) {
  uint32_t data = 0;
  uint32_t size = sizeof data;
  if (Platform::RegGetValueW(Platform::kHKeyLocalMachine, key, name, Platform::kRrfRtRegDword, nullptr,
                             &data, &size) != 0) {
    return false;
  }
  if (data < low || data > high) return false;
  value = data;
  return true;
}

// The level the logger runs at for a stored level: the unused 3 and anything unknown write
// information and above.
uint32_t EffectiveLevel(uint32_t level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 5:
      return level;
    default:
      return CX::Log::kInformation;
  }
}

// Hands a new output to the logger; one it cannot take is destroyed here.
void AddOutput(CX::Log::IOutput* output) {
  if (!CX::Log::Logger::Instance().AddOutput(output, &LogConfig::DeleteOutput).IsOk()) {
    LogConfig::DeleteOutput(output);
  }
}

// "zsdk_<microseconds since 1601>.log": every application under the override starts a file.
WString PerRunName() {
  Platform::FILETIME now{};
  Platform::GetSystemTimeAsFileTime(&now);
  const std::string name = fmt::format("zsdk_{}.log", Platform::FileTimeValue(now) / 10);
  return WString(name.begin(), name.end());
}

// The log file's path: the kit library's folder unless the name is a full path.
WString LogFilePath(const LogSettings& settings) {
  WString path;
  if (!settings.fullPath) {
    WString module;
    (void)Debug::GetModuleFileNameString(module);
    const size_t cut = module.find_last_of(u"\\/");
    if (cut != WString::npos) path.assign(module, 0, cut);
    path += Platform::kHostPathSeparator;
  }
  path += settings.registryOverride ? PerRunName() : settings.fileName;
  return path;
}

}  // namespace

// Start values, the registry's word, then the logger follows.
LogConfig::LogConfig() {
  ReadRegistryOverride();
  (void)ApplyLevel();
  (void)ApplyOutputs();
}

// The file output writes out what it holds as the logger destroys it.
LogConfig::~LogConfig() {
  (void)CX::Log::Logger::Instance().Flush();
  (void)CX::Log::Logger::Instance().RemoveOutputs();
}

// Destroys through the virtual destructor; null is allowed.
void LogConfig::DeleteOutput(CX::Log::IOutput* output) { delete output; }

// Stores the raw value; the logger gets its effective level.
uint32_t LogConfig::SetLevel(uint32_t level) {
  CX::Sys::LockScope serial(&applyLock_);
  {
    SRWExclusiveGuard guard(settingsLock_);
    if (settings_.registryOverride) return 0;
    settings_.level = level;
  }
  return ApplyLevel();
}

uint32_t LogConfig::GetLevel() {
  SRWSharedGuard guard(settingsLock_);
  return settings_.level;
}

// Every call replaces the logger's outputs, even with the same mask.
uint32_t LogConfig::SetOutput(uint32_t outputMask) {
  CX::Sys::LockScope serial(&applyLock_);
  {
    SRWExclusiveGuard guard(settingsLock_);
    if (settings_.registryOverride) return 0;
    settings_.outputMask = outputMask;
  }
  return ApplyOutputs();
}

uint32_t LogConfig::GetOutput() {
  SRWSharedGuard guard(settingsLock_);
  return settings_.outputMask;
}

// The file moves at once while the file output exists; otherwise the name waits for it.
uint32_t LogConfig::SetFile(const char16_t* fileName, bool fullPath) {
  CX::Sys::LockScope serial(&applyLock_);
  WString name;
  try {
    if (fileName != nullptr) name.assign(fileName);
  } catch (...) {
    return 22;
  }
  bool fileOutput = false;
  {
    SRWExclusiveGuard guard(settingsLock_);
    if (settings_.registryOverride) return 0;
    settings_.fileName.swap(name);
    settings_.fullPath = fullPath;
    fileOutput = (settings_.outputMask & kFileOutput) != 0;
  }
  return fileOutput ? ApplyOutputs() : 0;
}

// The name is not handed out.
const char16_t* LogConfig::GetFile() { return u"<not_supported>"; }

bool LogConfig::IsFullPath() {
  SRWSharedGuard guard(settingsLock_);
  return settings_.fullPath;
}

// Like SetFile, the new limit reaches a file output only by making it again.
uint32_t LogConfig::SetMaxFileSize(uint64_t bytes) {
  CX::Sys::LockScope serial(&applyLock_);
  bool fileOutput = false;
  {
    SRWExclusiveGuard guard(settingsLock_);
    if (settings_.registryOverride) return 0;
    settings_.maxFileSize = bytes;
    fileOutput = (settings_.outputMask & kFileOutput) != 0;
  }
  return fileOutput ? ApplyOutputs() : 0;
}

uint64_t LogConfig::GetMaxFileSize() {
  SRWSharedGuard guard(settingsLock_);
  return settings_.maxFileSize;
}

// The override always logs to the library's folder under a per-run name.
uint32_t LogConfig::SetRegistryOverride(uint32_t level, uint32_t outputMask, uint64_t maxFileSize) {
  CX::Sys::LockScope serial(&applyLock_);
  WString name;
  try {
    name.assign(u"zsdk.log");
  } catch (...) {
    return 22;
  }
  {
    SRWExclusiveGuard guard(settingsLock_);
    settings_.registryOverride = true;
    settings_.level = level;
    settings_.outputMask = outputMask;
    settings_.maxFileSize = maxFileSize;
    settings_.fileName.swap(name);
    settings_.fullPath = false;
  }
  (void)ApplyLevel();
  return ApplyOutputs();
}

// Nothing is applied: the override's outputs stay until a setter replaces them.
uint32_t LogConfig::ClearRegistryOverride() {
  SRWExclusiveGuard guard(settingsLock_);
  settings_.registryOverride = false;
  return 0;
}

// Read once, while the object is made. The override holds only when both switches are on
// and every value is a readable REG_DWORD within its range; otherwise nothing is said.
void LogConfig::ReadRegistryOverride() {
  uint32_t debugEnabled = 0;
  if (!ReadDword(kDebugKey, u"enabled", 0, 1, debugEnabled)) debugEnabled = 0;
  uint32_t logEnabled = 0;
  uint32_t level = 0;
  uint32_t outputMask = 0;
  uint32_t maxFileSize = 0;
  const bool complete = ReadDword(kDebugLogKey, u"enabled", 0, 1, logEnabled) &&
                        ReadDword(kDebugLogKey, u"level", 0, 5, level) &&
                        ReadDword(kDebugLogKey, u"output", 0, 2, outputMask) &&
                        ReadDword(kDebugLogKey, u"maxfilesize", 1048576, 2147483648u, maxFileSize);
  if (complete && debugEnabled == 1 && logEnabled == 1) {
    (void)SetRegistryOverride(level, outputMask, maxFileSize);
  } else {
    (void)ClearRegistryOverride();
  }
}

uint32_t LogConfig::ApplyLevel() {
  uint32_t level = 0;
  {
    SRWSharedGuard guard(settingsLock_);
    level = settings_.level;
  }
  CX::Log::Logger::Instance().level.store(EffectiveLevel(level), std::memory_order_relaxed);
  return 0;
}

// Replaces the logger's outputs with new ones for the mask. An output without memory, or a
// file path that cannot be formed, goes in as null, which the logger skips.
uint32_t LogConfig::ApplyOutputs() {
  LogSettings settings;
  try {
    SRWSharedGuard guard(settingsLock_);
    settings = settings_;
  } catch (...) {
    return 22;
  }
  CX::Log::Logger& logger = CX::Log::Logger::Instance();
  (void)logger.RemoveOutputs();
  if ((settings.outputMask & kDebuggerOutput) != 0) {
    AddOutput(new (std::nothrow) CX::Log::SystemOutput());
  }
  if ((settings.outputMask & kFileOutput) != 0) {
    CX::Log::IOutput* file = nullptr;
    try {
      const WString path = LogFilePath(settings);
      file = new (std::nothrow) CX::Log::OptimizedStreamOutput(path.c_str(), settings.maxFileSize);
    } catch (...) {
      file = nullptr;
    }
    AddOutput(file);
  }
  return 0;
}

}  // namespace Z::SDK
