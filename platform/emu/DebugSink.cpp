/*
 * Sends debug text to one place at a time: the latest capture still installed, else a file
 * descriptor, else nowhere. Captures form a linked stack through their own `previous` fields, and
 * one mutex guards the stack and the descriptor.
 */
#include "platform/emu/DebugSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/DebugOutput.h"
#include "platform/emu/Immortal.h"

namespace Platform::Emu {
namespace {

void WriteAll(int fd, const std::string& bytes) {
  // A write may take only part of the bytes, so the rest is tried again; an error other than an
  // interruption drops it silently.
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
  // Standard error is only borrowed and must stay open.
  if (ownsFd_) close(fd_);
  fd_ = -1;
  ownsFd_ = false;
}

void DebugSink::Configure(std::string_view setting) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old destination goes first, so an empty setting or a failed open leaves output dropped.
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
  // The link lives in the capture itself, which must therefore outlive its place in the stack.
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

std::string DebugSink::ToUtf8(std::u16string_view text) { return DebugOutputCapture::ToUtf8(text); }

}  // namespace Platform::Emu
