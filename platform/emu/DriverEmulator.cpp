/*
 * Puts a thin front on the driver singleton: most calls pass straight to FilterDriver or its
 * control object, and the notification calls go to DriverNotices. What this code keeps itself is a
 * message queue with its own sender threads and a process-wide count of selections. A queued
 * message is taken by a sender thread, delivered there, and its answer is stored with the
 * message's tag until TakeAnswers collects it. Reset has to take these parts down in a fixed
 * order, because each may still have a thread at work.
 */
#include "platform/emu/DriverEmulator.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/emu/DriverControl.h"
#include "platform/emu/DriverNotices.h"
#include "platform/emu/FilterDriver.h"
#include "platform/emu/Immortal.h"
#if defined(_WIN32)
#include "platform/emu/EmulatorRoute.h"
#endif

namespace Platform::Emu {

// The emulator's own sender threads for queued messages; they live until Reset.
struct DriverEmulator::Senders {
  // Guards queue, answers and stopping; it is released while a message is being delivered.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> queue;
  std::vector<std::pair<uint64_t, Answer>> answers;
  std::vector<std::thread> threads;
  bool stopping = false;

  // With one sender, messages go out in queue order. With several, deliveries overlap and a later
  // message may be answered first, so callers match answers by tag rather than by position.
  void Run(FilterDriver& driver) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      // The wait ends with an empty queue only when stopping is set, so this is the thread's one
      // way out.
      if (queue.empty()) return;
      Message message = std::move(queue.front());
      queue.pop_front();
      // Deliver can block for the message's read wait and reply time-out. Holding the lock
      // meanwhile would stall Queue, TakeAnswers and the other senders.
      lock.unlock();
      Answer answer = driver.Deliver(message);
      lock.lock();
      answers.emplace_back(message.tag, std::move(answer));
      // Idle senders and TakeAnswers wait on the same condition variable, so all are woken to make
      // sure the collector sees the new answer.
      changed.notify_all();
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      // Run leaves only on an empty queue, so messages not yet taken are dropped here and get no
      // answer.
      queue.clear();
    }
    changed.notify_all();
    // Joined without the lock, since a sender needs it to store its last answer and to see
    // stopping. A delivery under way is finished first, so this can last as long as that message's
    // own waits.
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared after the joins, because a sender may add an answer right up to its end. Lowering
    // stopping then lets a later Queue start new threads.
    answers.clear();
    stopping = false;
  }
};

DriverEmulator& DriverEmulator::Instance() {
  static DriverEmulator* emulator = Immortal(new DriverEmulator());
  return *emulator;
}

DriverEmulator::DriverEmulator() : driver_(FilterDriver::Instance()), senders_(std::make_shared<Senders>()) {}

void DriverEmulator::Reset() {
  senders_->Stop();
  driver_.Unload();  // ends a notification on its way, so that the sender stops
  // Blocks until the notification sender has ended. Without the unload before it, that could take
  // the 2000 ms read wait plus the 10000 ms reply wait for a single notification.
  DriverNotices::Instance().Reset();
  driver_.Reset();
}

void DriverEmulator::Load() { driver_.MarkLoaded(); }
void DriverEmulator::Unload() { driver_.Unload(); }
bool DriverEmulator::Loaded() const { return driver_.Loaded(); }
void DriverEmulator::FailLoad(int32_t hresult, uint64_t count) { driver_.FailLoad(hresult, count); }
void DriverEmulator::FailConnect(DriverPort port, int32_t hresult, uint64_t count) {
  driver_.FailConnect(port, hresult, count);
}
void DriverEmulator::Disconnect(DriverPort port) { driver_.Disconnect(port); }
void DriverEmulator::DisconnectAll() {
  // Relies on DriverPort running from 0 without gaps: count 7 covers Control (0) to Async (6). The
  // ports are dropped one after another, not in one step.
  for (uint32_t i = 0; i < kDriverPortCount; ++i) driver_.Disconnect(static_cast<DriverPort>(i));
}

// Runs on the caller's thread and bypasses the queue, so it may overtake messages queued earlier.
DriverEmulator::Answer DriverEmulator::Send(const Message& message) { return driver_.Deliver(message); }

// The pool grows to the largest number asked for and stays there until Reset: 3, then 1, leaves
// three threads. With 0 on an empty pool, the message waits until a later call starts a sender.
void DriverEmulator::Queue(Message message, uint32_t senders) {
  Senders& s = *senders_;
  std::lock_guard<std::mutex> lock(s.mutex);
  while (s.threads.size() < senders) s.threads.emplace_back([&s, this] { s.Run(driver_); });
  s.queue.push_back(std::move(message));
  s.changed.notify_one();
}

std::vector<std::pair<uint64_t, DriverEmulator::Answer>> DriverEmulator::TakeAnswers(size_t count,
                                                                                    uint32_t timeoutMs) {
  Senders& s = *senders_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s.answers.size() >= count; });
  // After a time-out this returns fewer than count answers, possibly none, and otherwise it may
  // return more. The stored list is left empty, so no answer is handed out twice.
  return std::exchange(s.answers, {});
}

namespace {
std::mutex gSelectMutex;
uint32_t gSelections = 0;
}  // namespace

void DriverEmulator::Select() {
  std::lock_guard<std::mutex> lock(gSelectMutex);
#if defined(_WIN32)
  // Only the first selection installs the route; doing it under the lock keeps the route and the
  // count in step.
  if (gSelections == 0) TestHooks::RouteFilterCalls(&EmulatorRoute());
#endif
  ++gSelections;
}

void DriverEmulator::Deselect() {
  std::lock_guard<std::mutex> lock(gSelectMutex);
  // A surplus call stops at the zero test, which also keeps the unsigned count from wrapping.
  // After two Select calls, the first Deselect leaves 1 and returns, and the second reaches 0 and
  // removes the route.
  if (gSelections == 0 || --gSelections != 0) return;
#if defined(_WIN32)
  TestHooks::RouteFilterCalls(nullptr);
  ForgetClosedRoutedIo();
#endif
}

size_t DriverEmulator::PendingReads(DriverPort port) const { return driver_.PendingReads(port); }
bool DriverEmulator::WaitForReads(DriverPort port, size_t count, uint32_t timeoutMs) const {
  return driver_.WaitForReads(port, count, timeoutMs);
}
size_t DriverEmulator::Connections(DriverPort port) const { return driver_.Connections(port); }
uint64_t DriverEmulator::LateAnswers() const { return driver_.LateAnswers(); }

void DriverEmulator::SetVersion(uint32_t major, uint32_t minor) { driver_.Control().SetVersion(major, minor); }
void DriverEmulator::SetOption(uint32_t number, uint64_t value) { driver_.Control().SetOption(number, value); }
uint64_t DriverEmulator::Option(uint32_t number) const { return driver_.Control().Option(number); }
void DriverEmulator::SetAnswer(uint32_t command, std::vector<uint8_t> payload, uint64_t count) {
  driver_.Control().SetAnswer(command, std::move(payload), count);
}
void DriverEmulator::FailCommand(uint32_t command, int32_t hresult, uint64_t count) {
  driver_.Control().FailCommand(command, hresult, count);
}
void DriverEmulator::SetCommandHook(uint32_t command, std::function<void()> hook) {
  driver_.Control().SetHook(command, std::move(hook));
}
void DriverEmulator::AddScanObject(const uint8_t (&id)[16], std::u16string name, std::u16string path) {
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), id, 16);
  driver_.Control().AddScanObject(key, std::move(name), std::move(path));
}
void DriverEmulator::AddScanFile(int64_t scanId, std::u16string path) {
  driver_.Control().AddScanFile(scanId, std::move(path));
}
void DriverEmulator::QueueListRecord(uint32_t command, std::vector<uint8_t> record) {
  driver_.Control().QueueListRecord(command, std::move(record));
}
void DriverEmulator::SetImageKey(const std::array<uint8_t, 16>& key) { driver_.Control().SetImageKey(key); }

std::vector<DriverEmulator::Command> DriverEmulator::Commands() const { return driver_.Control().Commands(); }
std::vector<std::pair<uint32_t, uint64_t>> DriverEmulator::OptionWrites() const {
  return driver_.Control().OptionWrites();
}
std::vector<DriverEmulator::BackgroundNotice> DriverEmulator::BackgroundNotices() const {
  return driver_.Control().BackgroundNotices();
}
std::vector<DriverEmulator::ProcessBlock> DriverEmulator::Blocks() const { return driver_.Control().Blocks(); }
std::optional<std::vector<uint8_t>> DriverEmulator::PersistentImage() const {
  return driver_.Control().PersistentImage();
}
std::optional<std::vector<uint8_t>> DriverEmulator::SentData() const { return driver_.Control().SentData(); }
std::vector<std::pair<uint64_t, uint32_t>> DriverEmulator::SentFileHandles() const {
  return driver_.Control().SentFileHandles();
}
size_t DriverEmulator::OpenIssuedHandles() const { return driver_.Control().OpenIssuedHandles(); }
std::vector<HANDLE> DriverEmulator::IssuedHandles() const { return driver_.Control().IssuedHandles(); }
std::vector<std::string> DriverEmulator::Violations() const { return driver_.Violations(); }
std::vector<DriverEmulator::Notification> DriverEmulator::Notifications() const {
  return DriverNotices::Instance().Sent();
}
// Also true at once when nothing was ever queued; a notification still being delivered counts as
// not yet sent.
bool DriverEmulator::WaitForNotifications(uint32_t timeoutMs) const {
  return DriverNotices::Instance().WaitUntilSent(timeoutMs);
}
// Notifications still queued or on their way are kept, so they can show up in the log after this
// returns.
void DriverEmulator::ClearLogs() {
  driver_.Control().ClearLogs();
  driver_.ClearViolations();
  DriverNotices::Instance().ClearLog();
}

}  // namespace Platform::Emu
