#include "platform/DebugOutput.h"

#include "platform/emu/DebugSink.h"

namespace Platform {

void OutputDebugStringW(const char16_t* text) { Emu::DebugSink::Instance().Write(text); }

DebugOutputCapture::DebugOutputCapture() { Emu::DebugSink::Instance().Push(this); }

DebugOutputCapture::~DebugOutputCapture() { Emu::DebugSink::Instance().Pop(this); }

std::vector<std::u16string> DebugOutputCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string DebugOutputCapture::Text() const {
  std::string text;
  for (const std::u16string& line : Lines()) text += Emu::DebugSink::ToUtf8(line);
  return text;
}

void DebugOutputCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void DebugOutputCapture::Append(const char16_t* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(text);
}

}  // namespace Platform
