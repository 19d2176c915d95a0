#pragma once
#include <cstdint>

#include "cx/IOutput.h"
#include "cx/Lock.h"
#include "cx/WideString.h"
#include "platform/Synchronization.h"
#include "sdk/ILogConfig.h"
#include "sdk/ILogConfigInternal.h"
#include "sdk/SingletonObject.h"

namespace Z::SDK {

// What the log configuration has been told, with the values a new object starts from.
struct LogSettings {
  bool registryOverride = false;
  uint32_t level = 0;
  uint32_t outputMask = 1;
  WString fileName = u"zsdk.log";
  bool fullPath = false;
  uint64_t maxFileSize = 16777216;
};

// The process-wide log configuration; only the exported entry makes it. Making it reads the
// registry override once and then sets the process logger from the settings: without an
// override the logger is silenced (level 0) and keeps only the debugger output.
class LogConfig final : public SingletonObject<LogConfig, ILogConfig, ILogConfigInternal> {
 public:
  static constexpr const char* kClassId = "Z.SDK.LogConfig";

  enum : uint32_t { kDebuggerOutput = 1, kFileOutput = 2 };

  LogConfig();
  // Flushes the logger and drops its outputs; the level stays.
  ~LogConfig() override;

  uint32_t SetLevel(uint32_t level) override;
  uint32_t GetLevel() override;
  uint32_t SetOutput(uint32_t outputMask) override;
  uint32_t GetOutput() override;
  uint32_t SetFile(const char16_t* fileName, bool fullPath) override;
  const char16_t* GetFile() override;
  bool IsFullPath() override;
  uint32_t SetMaxFileSize(uint64_t bytes) override;
  uint64_t GetMaxFileSize() override;

  uint32_t SetRegistryOverride(uint32_t level, uint32_t outputMask, uint64_t maxFileSize) override;
  uint32_t ClearRegistryOverride() override;

  // How the logger destroys the outputs this object gave it.
  static void DeleteOutput(CX::Log::IOutput* output);

 private:
  void ReadRegistryOverride();
  uint32_t ApplyLevel();
  uint32_t ApplyOutputs();

  LogSettings settings_;            // guarded by settingsLock_
  Platform::SRWLOCK settingsLock_;
  // Held by each setter from its change to the end of its application, so that two hosts'
  // threads never leave the logger with the outputs of both.
  CX::Sys::Lock applyLock_;
};

}  // namespace Z::SDK
