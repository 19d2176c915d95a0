/*
 * Runs eight sending threads against a trace provider, once while a controller keeps switching it
 * on and off and a reader copies the records, and once with a fixed number of refusals. The
 * registered callback publishes the logger handle in a shared block of atomics, and the senders
 * read it without a lock. Each test then compares the senders' own tallies with what
 * TraceController recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/LastError.h"
#include "platform/Trace.h"
#include "platform/TraceController.h"

namespace Platform {
namespace {

constexpr GUID kControl{0x7B000001, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 1}};
constexpr GUID kMessage{0x7B000002, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 2}};
constexpr uint32_t kSenders = 8;
constexpr uint32_t kMessages = 2000;

// The control block as the kit keeps it: written by the callback, read by senders unlocked.
struct ControlBlock {
  std::atomic<TRACEHANDLE> logger{0};
  std::atomic<uint32_t> flags{0};

  static uint32_t Callback(uint32_t request, void* context, uint32_t*, void* buffer) {
    auto* self = static_cast<ControlBlock*>(context);
    if (request == kWmiEnableEvents) {
      // On enabling, the flags are stored before the handle, and on disabling the handle is
      // cleared first. The stores are relaxed, so other threads are not promised that order;
      // Sender relies on the handle alone.
      const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
      self->flags.store(GetTraceEnableFlags(logger), std::memory_order_relaxed);
      self->logger.store(logger, std::memory_order_relaxed);
    } else {
      self->logger.store(0, std::memory_order_relaxed);
      self->flags.store(0, std::memory_order_relaxed);
    }
    return kErrorSuccess;
  }
};

class TraceConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceController::Reset();
    ASSERT_EQ(RegisterTraceGuidsW(&ControlBlock::Callback, &block_, &kControl, 0, nullptr, nullptr,
                                  nullptr, &registration_),
              kErrorSuccess);
  }
  void TearDown() override {
    // The registration holds a pointer to block_, so it has to end before the fixture is
    // destroyed.
    UnregisterTraceGuids(registration_);
    TraceController::Reset();
  }

  // Sends (sender, counter) pairs while the provider is enabled; counts what was taken.
  void Sender(uint32_t sender, std::atomic<uint64_t>* taken, std::atomic<uint64_t>* refused) {
    for (uint32_t counter = 1; counter <= kMessages; ++counter) {
      const TRACEHANDLE logger = block_.logger.load(std::memory_order_relaxed);
      // The counter still advances when the provider is off, so a sender's recorded numbers may
      // have gaps but must rise. A handle that goes stale between this load and the send gives
      // another status, which neither tally counts.
      if (logger == 0) continue;
      const uint32_t status = TraceMessage(logger, 43, &kMessage, 10, &sender, sizeof(sender),
                                           &counter, sizeof(counter), nullptr, 0);
      if (status == kErrorSuccess) ++*taken;
      else if (status == kErrorNotEnoughMemory) ++*refused;
    }
  }

  ControlBlock block_;
  TRACEHANDLE registration_ = 0;
};

TEST_F(TraceConcurrency, SendersRaceTheControllerAndEveryTakenMessageIsKeptWhole) {
  TraceController::Enable(kControl, 5, 4);
  std::atomic<uint64_t> taken{0}, refused{0};
  std::atomic<uint32_t> finished{0};
  std::vector<std::thread> threads;
  for (uint32_t s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      Sender(s, &taken, &refused);
      ++finished;
    });
  }
  // Toggles for as long as anyone sends.
  std::thread controller([&] {
    // Starts with Disable because the test has already enabled the provider, and ends when the
    // last sender has raised finished.
    for (int i = 0; finished.load() < kSenders; ++i) {
      if (i % 2) TraceController::Enable(kControl, 5, 4);
      else TraceController::Disable(kControl);
    }
  });
  std::thread reader([] {
    // Copies the records while they are being added to, without judging the size.
    for (int i = 0; i < 50; ++i) (void)TraceController::Records(kControl).size();
  });
  for (auto& t : threads) t.join();
  controller.join();
  reader.join();

  const auto records = TraceController::Records(kControl);
  // Exact equality means no accepted message was lost and no rejected one recorded.
  EXPECT_EQ(records.size(), taken.load());
  EXPECT_EQ(refused.load(), 0u);
  // Counters start at 1, so 0 lies below any sender's first message.
  std::vector<uint32_t> last(kSenders, 0);
  uint64_t sequence = 0;
  for (const TraceRecord& record : records) {
    ASSERT_EQ(record.data.size(), 2u);
    ASSERT_EQ(record.data[0].size(), 4u);
    ASSERT_EQ(record.data[1].size(), 4u);
    uint32_t sender = 0, counter = 0;
    std::memcpy(&sender, record.data[0].data(), 4);
    std::memcpy(&counter, record.data[1].data(), 4);
    ASSERT_LT(sender, kSenders);
    EXPECT_GT(counter, last[sender]) << "a sender's messages keep their order";
    last[sender] = counter;
    EXPECT_GT(record.sequence, sequence);
    sequence = record.sequence;
  }
}

TEST_F(TraceConcurrency, RefusalsAreCountedExactlyAcrossThreads) {
  TraceController::Enable(kControl, 5, 4);
  // No controller runs here, so the handle stays valid and each send reaches the sink: 8 * 2000 =
  // 16,000 attempts less 1000 refusals leave 15,000 taken.
  TraceController::Refuse(1000);
  std::atomic<uint64_t> taken{0}, refused{0};
  std::vector<std::thread> threads;
  for (uint32_t s = 0; s < kSenders; ++s) threads.emplace_back([&, s] { Sender(s, &taken, &refused); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 1000u);
  EXPECT_EQ(taken.load(), kSenders * kMessages - 1000);
  EXPECT_EQ(TraceController::Records(kControl).size(), taken.load());
}

}  // namespace
}  // namespace Platform
