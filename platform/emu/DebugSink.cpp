#include "platform/emu/DebugSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/DebugOutput.h"
#include "platform/emu/Immortal.h"

namespace Platform::Emu {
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

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

}  // namespace

// Never destroyed: output may come from static destructors and late threads.
DebugSink& DebugSink::Instance() {
  static DebugSink* sink = Immortal(new DebugSink());
  return *sink;
}

DebugSink::DebugSink() {
  const char* setting = std::getenv("ZSDK_DEBUG_OUTPUT");
  if (setting != nullptr) Configure(setting);
}

void DebugSink::CloseFileLocked() {
  if (ownsFd_) close(fd_);
  fd_ = -1;
  ownsFd_ = false;
}

void DebugSink::Configure(std::string_view setting) {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseFileLocked();
  if (setting.empty()) return;
  if (setting == "stderr") {
    fd_ = STDERR_FILENO;
    return;
  }
  const std::string path(setting);
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ownsFd_ = fd_ >= 0;
}

void DebugSink::Write(const char16_t* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (capture_ != nullptr) {
    capture_->Append(text);
    return;
  }
  if (fd_ < 0) return;
  WriteAll(fd_, ToUtf8(text));
}

void DebugSink::Push(DebugOutputCapture* capture) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture->previous = capture_;
  capture_ = capture;
}

// Captures may end in any order; each is unlinked from wherever it stands.
void DebugSink::Pop(DebugOutputCapture* capture) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (DebugOutputCapture** link = &capture_; *link != nullptr; link = &(*link)->previous) {
    if (*link == capture) {
      *link = capture->previous;
      return;
    }
  }
}

std::string DebugSink::ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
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

}  // namespace Platform::Emu
