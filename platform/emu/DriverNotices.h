#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#if defined(_WIN32)
#include <thread>
#endif

#include "platform/emu/DriverEmulator.h"

// The notifications the emulated driver sends of its own accord on the asynchronous port, as
// the real driver reports volumes, journals and short names. They flow while the kit's
// asynchronous service is on (option 8394) and the kit has switched file-system notifications
// on (option 90) since that service began; they are queued from any thread and delivered in
// order, each after the kit answered the one before, by a sender thread that ends when the
// queue is empty. When they start to flow the emulated volumes arrive (platform/emu/
// VolumeReports.h, on Linux, where the volumes are emulated).
namespace Platform::Emu {

class DriverNotices {
 public:
  using Notification = DriverEmulator::Notification;

  static DriverNotices& Instance();

  // Told of every option the kit writes, and of every load of the driver (which forgets the
  // kit's services).
  void OptionWritten(uint32_t number, uint64_t value);
  void Loaded();
  bool Flowing() const;

  // Queues a record that lists `name`; false (nothing queued) while notifications do not flow.
  bool Queue(std::string name, std::vector<uint8_t> record);
  // Waits until everything queued was delivered; false after the time-out.
  bool WaitUntilSent(uint32_t timeoutMs) const;
  std::vector<Notification> Sent() const;
  void ClearLog();
  // Stops the flow and forgets every queued notification, waiting for the sender: the driver
  // must be unloaded first, so that a delivery in progress ends.
  void Reset();

 private:
  DriverNotices() = default;
  void Run();
  static DriverEmulator::Outcome Deliver(const std::vector<uint8_t>& record);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool asyncOn_ = false;
  bool fileNotificationsOn_ = false;
  bool running_ = false;  // a sender thread is on its way
  bool sending_ = false;  // it delivers one now
  std::deque<Notification> queue_;
  std::vector<Notification> log_;
#if defined(_WIN32)
  std::thread thread_;
#endif
};

}  // namespace Platform::Emu
