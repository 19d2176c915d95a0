#include "cx/Logger.h"

#include <new>

#include "cx/DefaultFormatter.h"

namespace CX::Log {

namespace {

// A message buffer that grew past this is given back after the call instead of kept.
constexpr size_t kKeptMessageCapacity = 64 * 1024;

}  // namespace

Logger::Logger() : formatter_(new (std::nothrow) DefaultFormatter(DefaultFormatter::kDefaultFlags)) {}

Logger::~Logger() { Shutdown(); }

Result Logger::LogArgs(uint32_t callLevel, const char* tag, const char* format, const Str::FormatArg* args,
                       size_t count) {
  Sys::LockScope guard(&lock_);
  if (formatter_ == nullptr) return Result::Text(18, "No formatter defined");
  if (outputs_.empty()) return Result::Text(18, "No outputs defined");
  message_.clear();
  Str::Detail::StringTarget<CX::String> target(message_);
  const uint32_t code = Str::FormatArgs(target, format, args, count);
  if (code == 0) {
    for (const OutputEntry& entry : outputs_) {
      if (entry.first != nullptr) formatter_->Format(entry.first, callLevel, tag, message_.c_str(), message_.size());
    }
  }
  if (message_.capacity() > kKeptMessageCapacity) CX::String().swap(message_);
  return code == 0 ? Result::Ok() : Result::Code(code);
}

Result Logger::AddOutput(IOutput* output, Deleter deleter) {
  Sys::LockScope guard(&lock_);
  try {
    outputs_.emplace_back(output, deleter);
  } catch (...) {
    return Result::Text(22, "Memory allocation error");
  }
  return Result::Ok();
}

Result Logger::RemoveOutputs() {
  Sys::LockScope guard(&lock_);
  for (const OutputEntry& entry : outputs_) {
    if (entry.first != nullptr && entry.second != nullptr) entry.second(entry.first);
  }
  outputs_.clear();
  return Result::Ok();
}

Result Logger::Flush() {
  Sys::LockScope guard(&lock_);
  for (const OutputEntry& entry : outputs_) {
    if (entry.first != nullptr) entry.first->Flush();
  }
  return Result::Ok();
}

void Logger::Shutdown() {
  RemoveOutputs();
  Sys::LockScope guard(&lock_);
  delete formatter_;
  formatter_ = nullptr;
  decltype(outputs_)().swap(outputs_);
  CX::String().swap(message_);
}

namespace Detail {

LoggerStorage::LoggerStorage() : logger() {}
LoggerStorage::~LoggerStorage() { logger.Shutdown(); }

// Built before the library's other static objects and shut down after them, so that their
// constructors and destructors may log. The platform's own state outlives every static.
LoggerStorage gLoggerStorage __attribute__((init_priority(101)));

}  // namespace Detail

}  // namespace CX::Log
