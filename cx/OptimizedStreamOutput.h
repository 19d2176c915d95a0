#pragma once
#include <atomic>
#include <cstdint>

#include "cx/Event.h"
#include "cx/IMemPool.h"
#include "cx/IOutput.h"
#include "cx/IOutputStream.h"
#include "cx/Lock.h"
#include "cx/String.h"
#include "cx/Thread.h"

namespace CX::Log {

// The log file. Logging threads only copy their lines into memory; a writer thread appends
// them to the file in batches, at least every 3 seconds and earlier when more than 1 MiB waits
// or on Flush. When the file would grow past half the maximum size, it is renamed to the same
// path with ".old" appended and a new, empty file is started.
class OptimizedStreamOutput final : public IOutput {
 public:
  static constexpr uint32_t kInterval = 3000;
  static constexpr uint64_t kThreshold = 0x100000;

  // Opens the file for appending (created when missing) and starts the writer; a file whose
  // last line was cut short gets a line feed first. A file that cannot be opened leaves the
  // output inert: it drops every line.
  OptimizedStreamOutput(const char16_t* path, uint64_t maximumSize);
  // Lets the writer write out everything pending, then ends it.
  ~OptimizedStreamOutput() override;
  OptimizedStreamOutput(const OptimizedStreamOutput&) = delete;
  OptimizedStreamOutput& operator=(const OptimizedStreamOutput&) = delete;

  // Queues the line for the writer; always 0.
  Result Write(uint32_t level, const char* tag, const char* line, uint64_t length) override;
  // Wakes the writer without waiting for it; always 0.
  Result Flush() override;

 private:
  // What the constructor runs: 14 when the file is not open, 22 without memory for pending
  // lines, 23 when the event cannot be made, or the thread's failure; then the output is inert.
  Result Start(uint64_t maximumSize);
  // Ends the writer after its last pass and releases the stream, the event and the pending lines.
  Result Stop();
  void WriterLoop();
  void WriteBatch(const Util::IMemPool& batch);
  void Rotate();

  CX::WString path_;
  IO::IOutputStream* stream_ = nullptr;  // the writer's alone while it runs
  Sys::Thread writer_;
  Sys::Event wake_;
  std::atomic<bool> running_{false};
  Util::IMemPool* pending_ = nullptr;  // guarded by lock_
  Sys::Lock lock_;
  uint32_t interval_ = kInterval;
  uint64_t threshold_ = kThreshold;
  uint64_t buffered_ = 0;  // guarded by lock_
  uint64_t limit_ = 0;     // 0: never rotate
  uint64_t written_ = 0;   // bytes in the current file, the writer's alone while it runs
};

}  // namespace CX::Log
