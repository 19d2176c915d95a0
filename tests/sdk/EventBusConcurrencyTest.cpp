#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sdk/EventCommon.h"
#include "sdk/EventManager.h"
#include "sdk/HandlerLists.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/HandlerObjects.h"
#include "tests/support/Latch.h"
#include "tests/support/RunTogether.h"
#include "tests/support/WaitUntil.h"

namespace {

using Z::Events::EventCommon;
using ZTest::Caller;
using ZTest::Held;
using ZTest::MakeCaller;
using ZTest::NameTable;
using ZTest::WaitUntil;

// The answer of a raise on another thread. A raise that has not returned after a time long
// enough for a loaded sanitizer build hangs for good, and the test program cannot go on.
uint32_t AnswerOf(std::future<uint32_t>& raised) {
  if (raised.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the raise hangs\n");
    std::abort();
  }
  return raised.get();
}

// A bus held by a name table, over the process-wide list, which each test empties.
class EventBusConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = Held<NameTable>(NameTable::Make(nullptr));
    bus = Held<Z::Events::Manager>(Z::Events::Manager::Make(nullptr));
    owner->Add("Z.Events.Manager", bus.get());
  }
  void TearDown() override { Z::Callbacks::EventCallbacks().Clear(); }

  Caller* AddHandler(const std::string& name) {
    Held<Caller> handler = MakeCaller(name);
    owner->Add(name, handler.get());
    return handler.get();
  }

  // Raises a plain event of that name at level 8.
  uint32_t Raise(const char* name) {
    Held<EventCommon> event(static_cast<EventCommon*>(EventCommon::Create(nullptr)));
    event->Set(0, "", name, 8);
    return bus->Raise(event.get());
  }

  static uint64_t Registrations() { return Z::Callbacks::EventCallbacks().Count(); }

  Held<NameTable> owner;
  Held<Z::Events::Manager> bus;
};

TEST_F(EventBusConcurrencyTest, RaisersAndRegistrationsRunAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 1000;
  Caller* steady = AddHandler("steady");
  ASSERT_EQ(bus->Register("steady", 8, "tick*"), 0u);
  std::vector<Caller*> transient;
  for (int t = 0; t < kThreads; ++t) transient.push_back(AddHandler("transient" + std::to_string(t)));
  // A handler may raise further events from inside its own delivery.
  Caller* relay = AddHandler("relay");
  relay->hook = [this] { EXPECT_EQ(Raise("relayed"), 0u); };
  ASSERT_EQ(bus->Register("relay", 8, "tick_relay"), 0u);
  Caller* sink = AddHandler("sink");
  ASSERT_EQ(bus->Register("sink", 8, "relayed"), 0u);

  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads, [&](int t) {
    const std::string name = "transient" + std::to_string(t);
    for (int round = 0; round < kRounds; ++round) {
      checks.Check(bus->Register(name.c_str(), 8, "TICK") == 0, "Register");
      checks.Check(Raise(round % 2 == 0 ? "tick" : "tick_relay") == 0, "Raise");
      checks.Check(bus->Unregister(name.c_str(), 8, "TICK") == 0, "Unregister");
    }
  });

  EXPECT_EQ(checks.Summary(), "");
  EXPECT_EQ(steady->calls.load(), kThreads * kRounds);
  EXPECT_EQ(relay->calls.load(), kThreads * kRounds / 2);
  EXPECT_EQ(sink->calls.load(), kThreads * kRounds / 2);
  for (Caller* caller : transient) EXPECT_GE(caller->calls.load(), kRounds / 2);
  EXPECT_EQ(Registrations(), 3u);
}

TEST_F(EventBusConcurrencyTest, UnregisterWaitsForTheDeliveryInFlight) {
  Caller* handler = AddHandler("h");
  TestSupport::Latch entered{1};
  TestSupport::Latch release{1};
  std::atomic<bool> finished{false};
  handler->hook = [&] {
    if (handler->calls.load() != 1) return;
    entered.count_down();
    release.wait();
    finished.store(true);
  };
  ASSERT_EQ(bus->Register("h", 8, "e"), 0u);
  std::thread raiser([&] { Raise("e"); });
  entered.wait();

  std::atomic<bool> returned{false};
  bool finishedAtReturn = false;
  std::thread remover([&] {
    EXPECT_EQ(bus->Unregister("h", 8, "e"), 0u);
    finishedAtReturn = finished.load();
    returned.store(true);
  });
  ASSERT_TRUE(WaitUntil([] { return Z::Callbacks::EventCallbacks().Waiting() == 1; }));
  // A raise that starts meanwhile no longer reaches the handler.
  Raise("e");
  EXPECT_EQ(handler->calls.load(), 1);
  EXPECT_FALSE(returned.load());

  release.count_down();
  remover.join();
  raiser.join();
  EXPECT_TRUE(finishedAtReturn);
  EXPECT_EQ(Registrations(), 0u);
}

TEST_F(EventBusConcurrencyTest, AHandlerThatUnregistersItselfDuringItsDeliveryIsAnsweredAtOnce) {
  Caller* handler = AddHandler("h");
  Caller* after = AddHandler("after");
  std::atomic<uint32_t> answer{99};
  handler->hook = [&] { answer.store(bus->Unregister("h", 8, "e*")); };
  ASSERT_EQ(bus->Register("h", 8, "e*"), 0u);
  ASSERT_EQ(bus->Register("after", 8, "e*"), 0u);

  auto raised = std::async(std::launch::async, [&] { return Raise("event"); });
  EXPECT_EQ(AnswerOf(raised), 0u);
  EXPECT_EQ(answer.load(), 0u);
  EXPECT_EQ(after->calls.load(), 1);
  EXPECT_EQ(Registrations(), 1u);

  EXPECT_EQ(Raise("event"), 0u);
  EXPECT_EQ(handler->calls.load(), 1);
  EXPECT_EQ(after->calls.load(), 2);
  // Gone, so the same registration can be made again.
  handler->hook = nullptr;
  EXPECT_EQ(bus->Register("h", 8, "e*"), 0u);
}

// The registration is in flight on two threads: the one that unregisters it from inside its
// delivery is answered at once, and the other delivery's count-down frees it.
TEST_F(EventBusConcurrencyTest, SelfUnregistrationWhileAnotherThreadDeliversToTheSameRegistration) {
  Caller* handler = AddHandler("h");
  TestSupport::Latch entered{1};
  TestSupport::Latch release{1};
  std::atomic<uint32_t> answer{99};
  handler->hook = [&] {
    if (handler->calls.load() == 1) {
      entered.count_down();
      release.wait();
    } else {
      answer.store(bus->Unregister("h", 8, "e"));
    }
  };
  ASSERT_EQ(bus->Register("h", 8, "e"), 0u);
  std::thread blocked([&] { Raise("e"); });
  entered.wait();

  auto unregistering = std::async(std::launch::async, [&] { return Raise("e"); });
  EXPECT_EQ(AnswerOf(unregistering), 0u);
  EXPECT_EQ(answer.load(), 0u);
  // Marked, so nobody picks it, but still held by the blocked delivery.
  EXPECT_EQ(Registrations(), 1u);
  EXPECT_EQ(Raise("e"), 0u);
  EXPECT_EQ(handler->calls.load(), 2);

  release.count_down();
  blocked.join();
  EXPECT_EQ(Registrations(), 0u);
  EXPECT_EQ(Z::Callbacks::EventCallbacks().Waiting(), 0u);
}

}  // namespace
