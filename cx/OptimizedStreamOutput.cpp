#include "cx/OptimizedStreamOutput.h"

#include <new>

#include "cx/DynMemPool.h"
#include "cx/FileOutputStream.h"
#include "cx/ScopedHandle.h"
#include "platform/Files.h"
#include "platform/Synchronization.h"

namespace CX::Log {

namespace {

// The most one stream write moves.
constexpr uint64_t kMaxWrite = 0xFFFFFFFF;

// A file stream on the path, or null when there is no memory for one.
IO::IOutputStream* OpenStream(const CX::WString& path, bool append) {
  try {
    return new (std::nothrow) IO::FileOutputStream(path.c_str(), append);
  } catch (...) {
    return nullptr;
  }
}

// An empty pool for pending lines, or null when there is no memory for one.
Util::IMemPool* NewPool() { return new (std::nothrow) Util::DynMemPool(); }

// True when the file's last byte is not a line feed: a crash cut its last line short. A file
// that cannot be read counts as ending well, since nothing can be done about it.
bool EndsInsideLine(const CX::WString& path) {
  const Sys::ScopedHandle file(Platform::CreateFileW(
      path.c_str(), Platform::kGenericRead,
      Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete, nullptr,
      Platform::kOpenExisting, Platform::kFileAttributeNormal, nullptr));
  char last = '\n';
  uint32_t read = 0;
  return file && Platform::SetFilePointerEx(file.get(), -1, nullptr, Platform::kFileEnd) &&
         Platform::ReadFile(file.get(), &last, 1, &read, nullptr) && read == 1 && last != '\n';
}

}  // namespace

OptimizedStreamOutput::OptimizedStreamOutput(const char16_t* path, uint64_t maximumSize) {
  try {
    if (path != nullptr) path_.assign(path);
  } catch (...) {
    path_.clear();
  }
  if (!path_.empty()) stream_ = OpenStream(path_, true);
  (void)Start(maximumSize);
}

OptimizedStreamOutput::~OptimizedStreamOutput() { Stop(); }

Result OptimizedStreamOutput::Start(uint64_t maximumSize) {
  interval_ = kInterval;
  threshold_ = kThreshold;
  buffered_ = 0;
  limit_ = maximumSize >> 1;
  written_ = 0;
  running_ = true;
  Result failed = Result::Ok();
  if (stream_ != nullptr) {
    uint64_t size = 0;
    (void)stream_->GetSize(size);
    written_ = size;
    if (!stream_->IsOpen()) {
      delete stream_;
      stream_ = nullptr;
    } else if (size != 0 && EndsInsideLine(path_)) {
      // This run's first line must not be glued onto the cut one.
      uint64_t moved = 0;
      (void)stream_->Write("\n", 1, moved);
      written_ += moved;
    }
  }
  if (stream_ == nullptr) {
    failed = Result::Text(14, "Failed to create log file");
  } else if ((pending_ = NewPool()) == nullptr) {
    failed = Result::Text(22, "Failed to allocate memory");
  } else if (Result event = wake_.Create(false); !event.IsOk()) {
    failed = event;
  } else if (Result thread = writer_.Start([this] { WriterLoop(); }); !thread.IsOk()) {
    failed = thread;
  }
  if (!failed.IsOk()) Stop();
  return failed;
}

Result OptimizedStreamOutput::Stop() {
  if (writer_.GetHandle() != nullptr) {
    running_ = false;
    wake_.Set();
    (void)writer_.Wait();
  }
  running_ = false;
  wake_.Close();
  delete stream_;
  stream_ = nullptr;
  Sys::LockScope guard(&lock_);
  delete pending_;
  pending_ = nullptr;
  buffered_ = 0;
  return Result::Ok();
}

Result OptimizedStreamOutput::Write(uint32_t /*level*/, const char* /*tag*/, const char* line, uint64_t length) {
  Sys::LockScope guard(&lock_);
  if (pending_ != nullptr && line != nullptr && length != 0) {
    (void)pending_->Append(line, length);
    buffered_ += length;
  }
  // A failed signal only leaves the lines for the writer's next interval.
  if (buffered_ > threshold_ && wake_.GetHandle() != nullptr) (void)wake_.Set();
  return Result::Ok();
}

Result OptimizedStreamOutput::Flush() {
  (void)wake_.Set();
  return Result::Ok();
}

// Runs passes until a stop is seen. Whether to stop is read before the batch is taken, so the
// last pass holds every line written before the stop began.
void OptimizedStreamOutput::WriterLoop() {
  for (;;) {
    Platform::WaitForSingleObject(wake_.GetHandle(), interval_);
    const bool last = !running_.load();
    Util::IMemPool* batch = nullptr;
    {
      Sys::LockScope guard(&lock_);
      batch = pending_;
      pending_ = NewPool();  // without memory, lines are dropped until a later pass
      buffered_ = 0;
    }
    if (batch != nullptr && stream_ != nullptr) WriteBatch(*batch);
    delete batch;
    if (last) return;
  }
}

// Appends one batch to the file, rotating the file first when the batch would take it past
// the limit. A batch larger than the limit still goes whole into the new file.
void OptimizedStreamOutput::WriteBatch(const Util::IMemPool& batch) {
  const uint64_t size = batch.GetSize();
  if (limit_ != 0 && written_ + size > limit_) Rotate();
  if (stream_ == nullptr) return;
  const uint8_t* bytes = batch.GetData();
  uint64_t done = 0;
  do {
    const uint64_t chunk = size - done < kMaxWrite ? size - done : kMaxWrite;
    uint64_t moved = 0;
    const Result r = stream_->Write(bytes + done, chunk, moved);
    written_ += moved;
    done += moved;
    // A short write that moved something goes on with the rest; a failure drops the rest.
    if (!r.IsOk() || moved == 0) break;
  } while (done < size);
  (void)stream_->Flush();
}

// Renames the full file to "<path>.old" and starts an empty one. When the rename fails, the
// live file is reopened for appending so that nothing in it is lost, and the next pass tries
// the rotation again.
void OptimizedStreamOutput::Rotate() {
  delete stream_;
  stream_ = nullptr;
  CX::WString old;
  bool renamed = false;
  try {
    old = path_ + u".old";
    renamed = Platform::MoveFileExW(path_.c_str(), old.c_str(),
                                    Platform::kMoveFileReplaceExisting | Platform::kMoveFileWriteThrough);
  } catch (...) {
    renamed = false;
  }
  stream_ = OpenStream(path_, !renamed);
  if (stream_ != nullptr && !stream_->IsOpen()) {
    delete stream_;
    stream_ = nullptr;
  }
  if (renamed || stream_ == nullptr) {
    written_ = 0;
    return;
  }
  uint64_t size = 0;
  if (stream_->GetSize(size).IsOk()) written_ = size;
}

}  // namespace CX::Log
