#pragma once
#include <mutex>
#include <string>
#include <string_view>

namespace Platform {
class DebugOutputCapture;
}

namespace Platform::Emu {

// Where debugger output goes: a capture when a test installed one, else standard error or a
// file when configured, else nowhere. Configured from ZSDK_DEBUG_OUTPUT on first use.
class DebugSink {
 public:
  static DebugSink& Instance();

  // "stderr", a file path (appended to), or empty to drop the output.
  void Configure(std::string_view setting);
  void Write(const char16_t* text);
  void Push(DebugOutputCapture* capture);
  void Pop(DebugOutputCapture* capture);

  // Unpaired surrogates become U+FFFD; the sink never fails on text.
  static std::string ToUtf8(std::u16string_view text);

 private:
  DebugSink();
  void CloseFileLocked();

  std::mutex mutex_;
  DebugOutputCapture* capture_ = nullptr;
  int fd_ = -1;
  bool ownsFd_ = false;
};

}  // namespace Platform::Emu
