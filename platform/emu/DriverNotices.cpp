#include "platform/emu/DriverNotices.h"

#include <chrono>
#include <exception>

#include "platform/emu/FilterDriver.h"
#include "platform/emu/Immortal.h"
#if !defined(_WIN32)
#include "platform/emu/VolumeReports.h"
#include "platform/emu/WorkerThreads.h"
#endif

namespace Platform::Emu {
namespace {

constexpr uint32_t kAsyncService = 8394;
constexpr uint32_t kFileNotifications = 90;
// How long a notification waits for one of the kit's reads, and for its answer.
constexpr uint32_t kReadWaitMs = 2000;
constexpr uint32_t kReplyTimeoutMs = 10000;
// The log keeps the latest ones, so that a long-running host does not grow it without end.
constexpr size_t kLogKept = 1024;

}  // namespace

DriverNotices& DriverNotices::Instance() {
  static DriverNotices* notices = Immortal(new DriverNotices());
  return *notices;
}

bool DriverNotices::Flowing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return asyncOn_ && fileNotificationsOn_;
}

// The switches of a service end with it: a kit that starts its asynchronous service again
// switches its notifications on again once it can take them.
void DriverNotices::OptionWritten(uint32_t number, uint64_t value) {
  if (number != kAsyncService && number != kFileNotifications) return;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool before = asyncOn_ && fileNotificationsOn_;
    if (number == kAsyncService) {
      asyncOn_ = value != 0;
      if (!asyncOn_) fileNotificationsOn_ = false;
    } else {
      fileNotificationsOn_ = asyncOn_ && value != 0;
    }
    const bool now = asyncOn_ && fileNotificationsOn_;
    if (before && !now) queue_.clear();
    started = !before && now;
  }
#if !defined(_WIN32)
  if (started) VolumeReports::Instance().FlowStarted();
#else
  (void)started;
#endif
}

void DriverNotices::Loaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  asyncOn_ = false;
  fileNotificationsOn_ = false;
  queue_.clear();
}

bool DriverNotices::Queue(std::string name, std::vector<uint8_t> record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!asyncOn_ || !fileNotificationsOn_) return false;
  queue_.push_back(Notification{std::move(name), std::move(record), DriverEmulator::Outcome::NotLoaded});
  changed_.notify_all();
  if (running_) return true;
  running_ = true;
#if defined(_WIN32)
  if (thread_.joinable()) thread_.join();  // it has ended: it let go of the lock for good
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    running_ = false;
  }
#else
  // The library's own thread list, so that its unload waits for the sender.
  if (!WorkerThreads::Instance().Start(nullptr, [this] { Run(); })) running_ = false;
#endif
  if (!running_) queue_.clear();
  return running_;
}

void DriverNotices::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    Notification notification = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    notification.outcome = Deliver(notification.record);
    lock.lock();
    sending_ = false;
    if (log_.size() == kLogKept) log_.erase(log_.begin());
    log_.push_back(std::move(notification));
    changed_.notify_all();
  }
  running_ = false;
  changed_.notify_all();
}

// A kit that is not connected gets nothing: the driver does not wait for it.
DriverEmulator::Outcome DriverNotices::Deliver(const std::vector<uint8_t>& record) {
  FilterDriver& driver = FilterDriver::Instance();
  if (driver.Connections(DriverPort::Async) == 0) return DriverEmulator::Outcome::NoReader;
  DriverEmulator::Message message;
  message.record = record;
  message.port = DriverPort::Async;
  message.readWaitMs = kReadWaitMs;
  message.replyTimeoutMs = kReplyTimeoutMs;
  return driver.Deliver(message).outcome;
}

bool DriverNotices::WaitUntilSent(uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return queue_.empty() && !sending_; });
}

std::vector<DriverNotices::Notification> DriverNotices::Sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void DriverNotices::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

void DriverNotices::Reset() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    asyncOn_ = false;
    fileNotificationsOn_ = false;
    queue_.clear();
    changed_.wait(lock, [&] { return !running_; });
    log_.clear();
#if defined(_WIN32)
    if (thread_.joinable()) thread_.join();
#endif
  }
#if !defined(_WIN32)
  VolumeReports::Instance().Reset();
#endif
}

}  // namespace Platform::Emu
