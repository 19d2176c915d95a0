#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hub/PortLibrary.h"
#include "tests/support/PortClientFixture.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/RunTogether.h"

namespace {

using Platform::Emu::DriverEmulator;
using Outcome = Platform::Emu::DriverEmulator::Outcome;
using TestSupport::RecordBuilder;
using namespace Z::QB;

constexpr int kSenders = 10;
constexpr int kMessagesEach = 120;

// What each kind's answer must be when it comes: for scan kinds the recorder's result and deny
// verdicts, or the empty answer while no scan callback is registered (between a restart and
// the registration); the empty 40-byte answer for notifications; log operations take none.
std::string Judge(uint32_t kind, const DriverEmulator::Answer& answer) {
  switch (answer.outcome) {
    case Outcome::Answered:
      if (kind == 9) return answer.size == 40 && answer.result == 0 ? "" : "notification answer not empty";
      if (kind == 15) return "log operation answered";
      if (answer.result == 0 && answer.size == 40) return "";
      if (answer.result != 7 || answer.verdicts.size() != 2) return "scan answer without its verdicts";
      for (const auto& verdict : answer.verdicts) {
        if (verdict.result != kVerdictDeny) return "scan answer with another verdict";
      }
      return "";
    case Outcome::Delivered: return kind == 15 ? "" : "a message that takes an answer was only delivered";
    case Outcome::Disconnected:
    case Outcome::NoReader:
    case Outcome::NotLoaded: return "";
    case Outcome::TimedOut: return "lost: no answer and no disconnection";
    case Outcome::TooLarge: return "too large";
  }
  return "unknown outcome";
}

class PortClientUnderLoad : public TestSupport::PortClientFixture {
 protected:
  void StartAll() {
    ASSERT_EQ(ports->Init(kServiceControl), 0u);
    ASSERT_EQ(ports->Init(kServiceScan), 0u);
    ASSERT_EQ(ports->Init(kServiceAsync), 0u);
    ASSERT_EQ(recorder.Register(ports), 0u);
  }
  void StopAll() {
    ports->RemoveCallback(kCallbackScanObject);
    ports->Uninit(kServiceAsync);
    ports->Uninit(kServiceScan);
    ports->Uninit(kServiceControl);
  }
};

// The five scan ports and the asynchronous port under many senders while the kit stops and
// restarts its services, disconnects at once, and the driver drops ports and unloads: every
// message is answered once with its kind's answer or sees its port go; none is lost; nothing
// is left open at the end.
TEST_F(PortClientUnderLoad, StopsAndDisconnectsLoseNothing) {
  recorder.result = 7;
  recorder.deny = true;
  StartAll();
  std::mutex mutex;
  std::map<std::string, int> problems;
  std::atomic<int> answered{0};

  const auto send = [&](int s) {
    const uint32_t kinds[] = {1, 2, 3, 4, 5, 9, 15};
    for (int i = 0; i < kMessagesEach; ++i) {
      const uint32_t kind = kinds[(s + i) % 7];
      DriverEmulator::Message message;
      message.record = RecordBuilder().Kind(kind).Actions(5).VerdictPerAction().Build().bytes;
      message.readWaitMs = 20;
      message.replyTimeoutMs = 20000;
      const DriverEmulator::Answer answer = driver.Send(message);
      if (answer.outcome == Outcome::Answered) ++answered;
      const std::string problem = Judge(kind, answer);
      if (!problem.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        ++problems[problem];
      }
    }
  };
  const auto inject = [&] {
    const auto settle = [&] { ZTest::WaitUntil([&] { return answered.load() > 0; }, std::chrono::seconds(2)); };
    for (int round = 0; round < 3; ++round) {
      settle();
      ports->Uninit(kServiceScan);  // a stop while messages are in flight
      ASSERT_EQ(ports->Init(kServiceScan), 0u);
      ASSERT_EQ(recorder.RegisterScan(ports), 0u);
      settle();
#if !defined(_WIN32)
      // Wine keeps the workers waiting on the completion ports this closes (Windows ends the waits).
      ports->SetOption(kLocalDisconnect, 0);  // an immediate disconnect, then the stop
#endif
      ports->Uninit(kServiceScan);
      ASSERT_EQ(ports->Init(kServiceScan), 0u);
      ASSERT_EQ(recorder.RegisterScan(ports), 0u);
      settle();
      driver.Disconnect(Platform::Emu::DriverPort::Process);  // the driver drops a port
      driver.Disconnect(Platform::Emu::DriverPort::Async);
      ports->Uninit(kServiceAsync);
      ports->Uninit(kServiceScan);
      ASSERT_EQ(ports->Init(kServiceScan), 0u);
      ASSERT_EQ(ports->Init(kServiceAsync), 0u);
      ASSERT_EQ(recorder.Register(ports), 0u);
      settle();
      driver.Unload();  // and goes away altogether
      StopAll();
      StartAll();
    }
  };
  TestSupport::RunTogether(kSenders + 1, [&](int t) {
    if (t == kSenders) {
      inject();
    } else {
      send(t);
    }
  });
  StopAll();
  for (const auto& [problem, count] : problems) ADD_FAILURE() << count << " x " << problem;
  EXPECT_GT(answered.load(), 0);
}

// The scan service stopped and started again many times while senders keep every scan port
// busy: each stop ends all its workers (the stop that hangs leaves the program unable to go on)
// and every message is answered or sees its port go.
TEST_F(PortClientUnderLoad, ScanStopsUnderLoadEndEveryWorker) {
  constexpr int kRounds = 200;
  recorder.result = 7;
  recorder.deny = true;
  StartAll();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  const auto send = [&](int s) {
    for (int i = 0; !done.load(); ++i) {
      const uint32_t kind = static_cast<uint32_t>(1 + (s + i) % 5);
      DriverEmulator::Message message;
      message.record = RecordBuilder().Kind(kind).Actions(5).VerdictPerAction().Build().bytes;
      message.readWaitMs = 5;
      const DriverEmulator::Answer answer = driver.Send(message);
      if (answer.outcome == Outcome::Answered) ++answered;
      if (!Judge(kind, answer).empty()) ++wrong;
    }
  };
  const auto restart = [&] {
    for (int round = 0; round < kRounds; ++round) {
      const int before = answered.load();
      ZTest::WaitUntil([&] { return answered.load() > before; }, std::chrono::seconds(2));
      auto stopped = std::async(std::launch::async, [&] { ports->Uninit(kServiceScan); });
      if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "a scan stop under load never ended (round %d)\n", round);
        std::abort();
      }
      ASSERT_EQ(ports->Init(kServiceScan), 0u);
      ASSERT_EQ(recorder.RegisterScan(ports), 0u);
    }
    done = true;
  };
  TestSupport::RunTogether(kSenders + 1, [&](int t) {
    if (t == kSenders) {
      restart();
    } else {
      send(t);
    }
  });
  done = true;
  StopAll();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), kRounds);
}

// Many senders on every port at once without interruptions: all are answered.
TEST_F(PortClientUnderLoad, EveryMessageIsAnswered) {
  recorder.result = 7;
  recorder.deny = true;
  StartAll();
  std::atomic<int> wrong{0};
  TestSupport::RunTogether(kSenders, [&](int s) {
    for (int i = 0; i < kMessagesEach; ++i) {
      const uint32_t kind = static_cast<uint32_t>(1 + (s + i) % 5);
      DriverEmulator::Message message;
      message.record = RecordBuilder().Kind(kind).Actions(5).VerdictPerAction().Build().bytes;
      const DriverEmulator::Answer answer = driver.Send(message);
      if (answer.outcome != Outcome::Answered || !Judge(kind, answer).empty()) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(recorder.Count(), size_t{kSenders} * kMessagesEach);
  StopAll();
}

}  // namespace
