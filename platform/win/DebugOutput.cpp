#include "platform/DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/win/Win32.h"

namespace Platform {
namespace {

// The debugger receives every text, as on Windows; a test's capture takes it instead, and
// ZSDK_DEBUG_OUTPUT copies it to standard error or a file for a host without a debugger.
class Sink {
 public:
  static Sink& Instance() {
    static Sink* sink = new Sink();  // output may come from static destructors and late threads
    return *sink;
  }

  void Write(const char16_t* text) {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (capture_ != nullptr) {
      capture_->Append(text);
      return;
    }
    ::OutputDebugStringW(Win::W(text));
    if (copy_ == nullptr) return;
    const std::string bytes = DebugOutputCapture::ToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), copy_);
    std::fflush(copy_);
  }

  void Push(DebugOutputCapture* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    capture->previous = capture_;
    capture_ = capture;
  }

  // Captures may end in any order; each is unlinked from wherever it stands.
  void Pop(DebugOutputCapture* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (DebugOutputCapture** link = &capture_; *link != nullptr; link = &(*link)->previous) {
      if (*link == capture) {
        *link = capture->previous;
        return;
      }
    }
  }

 private:
  Sink() {
    const char* setting = std::getenv("ZSDK_DEBUG_OUTPUT");
    if (setting == nullptr || *setting == '\0') return;
    copy_ = std::string_view(setting) == "stderr" ? stderr : std::fopen(setting, "ab");
  }

  std::mutex mutex_;
  DebugOutputCapture* capture_ = nullptr;
  std::FILE* copy_ = nullptr;
};

}  // namespace

void OutputDebugStringW(const char16_t* text) { Sink::Instance().Write(text); }

DebugOutputCapture::DebugOutputCapture() { Sink::Instance().Push(this); }

DebugOutputCapture::~DebugOutputCapture() { Sink::Instance().Pop(this); }

}  // namespace Platform
