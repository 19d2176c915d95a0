/*
 * Drives one callback list from several threads at once, mixing registration, dispatch,
 * unregistration, purging and clearing. The first test is a stress run judged by its final counts,
 * while the others stop one handler in mid-call and look at removals that arrive meanwhile. Those
 * follow a fixed order: a dispatcher thread enters the blocked handler, removers start, the test
 * polls `Waiting()` until they are held up, and then it opens the latch and joins. Joining before
 * the latch is opened would hang, because both the dispatcher and the removers depend on that call
 * ending.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ObjectCallbacks.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/HandlerObjects.h"
#include "tests/support/Latch.h"
#include "tests/support/RunTogether.h"
#include "tests/support/WaitUntil.h"

namespace {

using Z::Callbacks::EveryElement;
using Z::Callbacks::ObjectCallbacks;
using Z::Callbacks::PatternMatches;
using ZTest::Caller;
using ZTest::Held;
using ZTest::ICall;
using ZTest::MakeCaller;
using ZTest::WaitUntil;

using Strings = std::vector<std::string>;

// Handlers run in the calling thread, so this returns after the handlers it picked have returned.
// That is why a dispatch that meets a blocker gets a thread of its own.
void CallAll(ObjectCallbacks& list) {
  list.Dispatch<ICall>(EveryElement{}, [](ICall* handler, const ObjectCallbacks::Element&) { handler->Call(); });
}

// A caller whose first call stops until the test lets it go; later calls pass straight through.
// `finished` tells whether that first call has returned.
struct Blocker {
  // The hook keeps `this`, so a blocker must stay where it was built; the atomic member already
  // rules out copying and moving it.
  Blocker() {
    caller->hook = [this] {
      // The count already includes the current call: the first one sees 1 and stops, while a
      // probing dispatch sees 2 or more and returns at once.
      if (caller->calls.load() != 1) return;
      entered.count_down();
      release.wait();
      // Set as the hook's last step, so a remover that reads true right after its removal returned
      // knows the blocked call had got past the latch.
      finished.store(true);
    };
  }
  Held<Caller> caller = MakeCaller("blocker");
  TestSupport::Latch entered{1};
  TestSupport::Latch release{1};
  std::atomic<bool> finished{false};
};

// True once a fresh dispatch no longer reaches the caller, that is once a removal has marked it.
bool NoLongerPicked(ObjectCallbacks& list, Caller* caller) {
  // The call in flight was counted when it began, so a higher count can come only from the
  // dispatch below. Until the removal has marked the element, each probe really calls the handler
  // once more.
  const int before = caller->calls.load();
  CallAll(list);
  return caller->calls.load() == before;
}

TEST(HandlerListsConcurrencyTest, ManyThreadsRegisterCallAndRemoveAtOnce) {
  ObjectCallbacks list("stress_callbacks", false);
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  std::vector<Held<Caller>> shared;
  for (int i = 0; i < 3; ++i) shared.push_back(MakeCaller("shared" + std::to_string(i)));
  std::vector<Held<Caller>> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(MakeCaller("own" + std::to_string(t)));
  // A handler may change other elements of its own list while it runs.
  std::vector<Held<Caller>> helpers;
  // One helper per thread, so no two threads register or remove the same helper and both answers
  // must be 0.
  for (int t = 0; t < kThreads; ++t) helpers.push_back(MakeCaller("helper" + std::to_string(t)));
  // Each thread has its own copy, and the constant -1 holds there without the thread passing this
  // line. The hook runs in the dispatching thread and so reads that thread's index.
  thread_local int threadIndex = -1;
  // Changes the list from inside a dispatch over it; a list that held a non-recursive lock during
  // handler calls would hang here. The pattern "helper" does not fit "op_1_open", so helpers are
  // never called.
  shared[0]->hook = [&] {
    if (threadIndex < 0) return;
    Caller* helper = helpers[threadIndex].get();
    EXPECT_EQ(list.Register(helper, "helper"), 0u);
    EXPECT_EQ(list.Unregister(helper, "helper"), 0u);
  };
  for (auto& caller : shared) ASSERT_EQ(list.Register(caller.get(), "op_*"), 0u);

  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads + 1, [&](int t) {
    // The last thread keeps purging a shared caller and putting it back.
    if (t == kThreads) {
      // Each round ends with the registration, so the shared caller is back in the list when the
      // loop ends and the final count of 3 holds.
      for (int round = 0; round < kRounds; ++round) {
        list.Purge(shared[2].get(), false);
        list.Register(shared[2].get(), "op_*");
      }
      return;
    }
    threadIndex = t;
    Caller* mine = own[t].get();
    for (int round = 0; round < kRounds; ++round) {
      // The patterns go round "op_0*", "op_1*" and "op_2*", and only "op_1*" fits "op_1_open". In
      // 1500 rounds a thread's own caller is therefore due at least 500 calls from its own
      // dispatches.
      const std::string pattern = "op_" + std::to_string(round % 3) + "*";
      checks.Check(list.Register(mine, pattern.c_str()) == 0, "Register");
      list.Dispatch<ICall>(PatternMatches("op_1_open"),
                           [](ICall* handler, const ObjectCallbacks::Element&) { handler->Call(); });
      checks.Check(list.Unregister(mine, pattern.c_str()) == 0, "Unregister");
    }
  });

  EXPECT_EQ(checks.Summary(), "");
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Waiting(), 0u);
  // This caller stays registered throughout, so each dispatch reaches it exactly once: 8 * 1500 =
  // 12000. The purged one is left out, since its count depends on timing.
  EXPECT_EQ(shared[1]->calls.load(), kThreads * kRounds);
  // Each thread's own dispatch sees its own caller whenever the pattern fits; others may too.
  for (int t = 0; t < kThreads; ++t) EXPECT_GE(own[t]->calls.load(), kRounds / 3) << t;
  // The callers are declared after the list and so are released before it is destroyed; clearing
  // it here leaves no element behind by then.
  list.Clear();
}

TEST(HandlerListsConcurrencyTest, RemovalWaitsForTheCallInFlight) {
  ObjectCallbacks list("test_callbacks", true);
  Blocker blocker;
  Held<Caller> other = MakeCaller("other");
  ASSERT_EQ(list.Register(blocker.caller.get()), 0u);
  ASSERT_EQ(list.Register(other.get()), 0u);

  std::thread dispatcher([&] { CallAll(list); });
  // The remover may start only once the handler is running; otherwise it could take the element
  // out before there is a call to wait for.
  blocker.entered.wait();
  std::atomic<bool> returned{false};
  uint32_t status = 99;
  bool finishedAtReturn = false;
  // `status` and `finishedAtReturn` are plain variables, read by the test only after the join.
  // `finished` is sampled directly after the removal returns, before anything else can delay it.
  std::thread remover([&] {
    status = list.Unregister(blocker.caller.get());
    finishedAtReturn = blocker.finished.load();
    returned.store(true);
  });

  // Calls that start meanwhile pass the element by, and the removal is still waiting.
  ASSERT_TRUE(WaitUntil([&] { return NoLongerPicked(list, blocker.caller.get()); }));
  ASSERT_TRUE(WaitUntil([&] { return list.Waiting() == 1; }));
  EXPECT_FALSE(returned.load());
  EXPECT_GE(other->calls.load(), 1);  // the other element is still called meanwhile

  blocker.release.count_down();
  remover.join();
  dispatcher.join();
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(finishedAtReturn);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Waiting(), 0u);
  list.Clear();
}

TEST(HandlerListsConcurrencyTest, SeveralRemoversOfOneElementFreeItOnce) {
  ObjectCallbacks list("test_callbacks", true);
  Blocker blocker;
  Caller* target = blocker.caller.get();
  ASSERT_EQ(list.Register(target), 0u);
  std::thread dispatcher([&] { CallAll(list); });
  blocker.entered.wait();
  // Capture starts after the registration, so nothing logged by that can get into the messages
  // compared at the end.
  ZTest::LogCapture log;

  uint32_t statuses[4] = {99, 99, 99, 99};
  std::vector<std::thread> removers;
  removers.emplace_back([&] { statuses[0] = list.Unregister(target); });
  // The first remover must have marked the element before the rest start, or another of them could
  // be the one that marks and logs it.
  ASSERT_TRUE(WaitUntil([&] { return list.Waiting() == 1; }));
  removers.emplace_back([&] { statuses[1] = list.Unregister(target); });
  removers.emplace_back([&] { statuses[2] = list.Purge(target, true); });
  removers.emplace_back([&] { statuses[3] = list.Clear(); });
  // All four are held up by the same call before it is let go, so none comes late to a list that
  // is already empty.
  ASSERT_TRUE(WaitUntil([&] { return list.Waiting() == 4; }));
  EXPECT_FALSE(blocker.finished.load());

  blocker.release.count_down();
  for (auto& remover : removers) remover.join();
  dispatcher.join();
  for (const uint32_t status : statuses) EXPECT_EQ(status, 0u);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Waiting(), 0u);
  // Only the removal that marked the element says so; the purge found it marked already.
  EXPECT_EQ(log.Messages(), (Strings{"Unregistering Z.Test.Caller as test_callbacks"}));
}

TEST(HandlerListsConcurrencyTest, PurgeReportsOnlyElementsNobodyWasRemovingYet) {
  ObjectCallbacks list("test_callbacks", true);
  Blocker blocker;
  Caller* target = blocker.caller.get();
  ASSERT_EQ(list.Register(target, "x"), 0u);
  // Same handler, two elements: the dispatch holds only "x". The purge covers both, finds "x"
  // marked by the remover, and so reports just "y".
  ASSERT_EQ(list.Register(target, "y"), 0u);
  std::thread dispatcher([&] {
    list.Dispatch<ICall>(PatternMatches("x"), [](ICall* handler, const ObjectCallbacks::Element&) { handler->Call(); });
  });
  blocker.entered.wait();
  ZTest::LogCapture log;

  uint32_t unregistered = 99;
  uint32_t purged = 99;
  std::thread remover([&] { unregistered = list.Unregister(target, "x"); });
  ASSERT_TRUE(WaitUntil([&] { return list.Waiting() == 1; }));
  std::thread purger([&] { purged = list.Purge(target, true); });
  ASSERT_TRUE(WaitUntil([&] { return list.Waiting() == 2; }));

  blocker.release.count_down();
  remover.join();
  purger.join();
  dispatcher.join();
  EXPECT_EQ(unregistered, 0u);
  EXPECT_EQ(purged, 0u);
  EXPECT_EQ(list.Count(), 0u);
  Strings messages = log.Messages();
  // Sorted, so the check does not depend on which thread logs first.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (Strings{"Force removal of Z.Test.Caller from test_callbacks",
                               "Unregistering Z.Test.Caller as test_callbacks"}));
}

}  // namespace
