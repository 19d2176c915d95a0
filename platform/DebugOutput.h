#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Debugger output. Without a debugger to receive it, it is dropped, unless the environment
// variable ZSDK_DEBUG_OUTPUT says "stderr" or names a file: each text then goes there as UTF-8.
namespace Platform {

void OutputDebugStringW(const char16_t* text);

// While one exists, debugger output goes to it instead of anywhere else; tests read it back.
// The newest capture receives; destroying it gives the output back to the one before.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // One entry per OutputDebugStringW call.
  std::vector<std::u16string> Lines() const;
  // All of it, converted to UTF-8.
  std::string Text() const;
  void Clear();

  void Append(const char16_t* text);
  // UTF-8 of a text, unpaired surrogates as U+FFFD; never fails, and never goes through the
  // text conversions a test may have made fail.
  static std::string ToUtf8(std::u16string_view text);
  DebugOutputCapture* previous = nullptr;  // guarded by the sink's lock

 private:
  mutable std::mutex mutex_;
  std::vector<std::u16string> lines_;
};

}  // namespace Platform
