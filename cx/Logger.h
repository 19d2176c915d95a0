#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cx/Formatter.h"
#include "cx/IFormatter.h"
#include "cx/IOutput.h"
#include "cx/Lock.h"
#include "cx/Result.h"
#include "cx/String.h"
#include "cx/Wpp.h"

namespace CX::Log {

// Levels of log calls; the logger writes a call whose level is not above its own.
enum : uint32_t { kOff = 0, kError = 1, kWarning = 2, kInformation = 3, kVerbose = 4, kDebug = 5 };

// The process's logger: a level, one line formatter and an ordered list of outputs, all used
// under one lock that is held for the whole of a log call, so lines never interleave.
class Logger {
 public:
  using Deleter = void (*)(IOutput* output);

  // Level 3, the default formatter with flags 31, no outputs.
  Logger();
  // Destroys every output through its deleter, then the formatter.
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The one logger of the process; it exists before any other initialiser of the library runs.
  static Logger& Instance();
  // The call-site test: one relaxed read of the level and one comparison.
  static bool IsWritten(uint32_t callLevel) {
    return callLevel <= Instance().level.load(std::memory_order_relaxed);
  }

  // Formats the message once and hands it to every output through the formatter. 30 when the
  // level is above the logger's; 18 without a formatter or without outputs; the formatter's
  // code (16 for a malformed placeholder) when the message cannot be formatted. What the
  // outputs answer is ignored.
  template <typename... Args>
  Result Log(uint32_t callLevel, const char* tag, const char* format, const Args&... args);

  // Appends an output and the function that destroys it; an absent output is kept and skipped.
  // 22 (and the caller keeps the output) when the list cannot grow.
  Result AddOutput(IOutput* output, Deleter deleter);
  // Destroys every output through its deleter and empties the list; always 0.
  Result RemoveOutputs();
  // Asks every output to flush; always 0.
  Result Flush();

  // What destruction does, for the process's logger at unload: it stays addressable and its
  // lock usable, and later log calls answer 18.
  void Shutdown();

  // Highest level written; 0 turns logging off. Read and written without the lock.
  std::atomic<uint32_t> level{kInformation};

 private:
  Result LogArgs(uint32_t callLevel, const char* tag, const char* format, const Str::FormatArg* args,
                 size_t count);

  using OutputEntry = std::pair<IOutput*, Deleter>;
  IFormatter* formatter_ = nullptr;
  std::vector<OutputEntry, ProcessHeapAlloc<OutputEntry>> outputs_;
  Sys::Lock lock_;
  // The message text of the call in progress, kept between calls so that a log call does
  // not allocate; guarded by the lock.
  CX::String message_;
};

namespace Detail {

// Static storage of the process's logger. Built by the library's first initialiser; its
// destruction only shuts the logger down, so a late call still finds a usable object.
union LoggerStorage {
  LoggerStorage();
  ~LoggerStorage();
  Logger logger;
};
extern LoggerStorage gLoggerStorage;

}  // namespace Detail

inline Logger& Logger::Instance() { return Detail::gLoggerStorage.logger; }

namespace Detail {

// The written branch of a call site, kept out of line so that a call site costs only the level
// test and one call, and the result record lives in this frame instead of the caller's.
template <typename... Args>
[[gnu::noinline]] void LogAndForget(uint32_t callLevel, const char* tag, const char* format, const Args&... args) {
  (void)Logger::Instance().Log(callLevel, tag, format, args...);
}

}  // namespace Detail

template <typename... Args>
Result Logger::Log(uint32_t callLevel, const char* tag, const char* format, const Args&... args) {
  if (callLevel > level.load(std::memory_order_relaxed)) return Result::Text(30, "Level not allowed");
  if constexpr (sizeof...(Args) == 0) {
    return LogArgs(callLevel, tag, format, nullptr, 0);
  } else {
    const Str::FormatArg array[] = {Str::Detail::MakeArg(args)...};
    return LogArgs(callLevel, tag, format, array, sizeof...(Args));
  }
}

}  // namespace CX::Log

// A log call site: tests the level first, so a call that is not written evaluates and formats
// none of its arguments. Then the statement's trace message, under its own enable test and
// whatever the logger's level (cx/Wpp.h); an enabled trace evaluates the arguments again.
#define CX_LOG(level, tag, format, ...)                                                    \
  do {                                                                                     \
    const uint32_t cxLogLevel = (level);                                                   \
    if (::CX::Log::Logger::IsWritten(cxLogLevel)) {                                        \
      ::CX::Log::Detail::LogAndForget(cxLogLevel, (tag), (format) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                      \
    Z_WPP_LOG_TRACE(cxLogLevel __VA_OPT__(, ) __VA_ARGS__);                                \
  } while (false)
