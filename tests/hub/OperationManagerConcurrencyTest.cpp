// The operation manager's registrations on many threads: handlers come and go while walks call
// them, a removal waits for the call its handler is making, and DLL interceptors registered at
// once keep exactly one image-load rule while any of them is there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/HandlerLists.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/Latch.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/RunTogether.h"
#include "tests/support/WaitUntil.h"

namespace {

using HubTests::FourthHandler;
using HubTests::Handler;
using HubTests::OtherHandler;
using HubTests::ThirdHandler;
using Z::Callbacks::ObjectCallbacks;

// Walks the global filter list directly, with no record and no hub call in between. The operation
// and the three answer pointers are null, which BasicHandler accepts because OnFilter tests each
// answer pointer before it writes.
void WalkFilters(const char* name) {
  Z::Callbacks::GlobalFilterCallbacks().Dispatch<Z::QB::IFilterHandler>(
      Z::Callbacks::PatternMatches(name), [&](Z::QB::IFilterHandler* handler, const ObjectCallbacks::Element& element) {
        handler->OnFilter(element.pattern, name, nullptr, true, 0, false, 0, 1, 2, nullptr, nullptr, nullptr);
      });
}

class OperationManagerConcurrencyTest : public HubTests::OperationManagerFixture {};

// A handler is marked before it is registered and unmarked once its unregistration returned;
// a call that finds it unmarked came after the removal.
TEST_F(OperationManagerConcurrencyTest, HandlersComeAndGoWhileWalksCallThem) {
  constexpr int kRounds = 200;
  // Each flag is written by one registering thread and read by hooks on the walking threads, hence
  // atomics.
  std::atomic<bool> marked[2] = {false, false};
  std::atomic<int> late{0};
  Handler* first = Add<Handler>("first");
  OtherHandler* second = Add<OtherHandler>("second");
  // Both hooks are set before a thread starts, because a hook is a plain std::function that
  // handlers read without a lock.
  first->hook = [&] { late += marked[0].load() ? 0 : 1; };
  second->hook = [&] { late += marked[1].load() ? 0 : 1; };
  const char* ids[] = {Handler::kClassId, OtherHandler::kClassId};
  std::atomic<int> registrarsLeft{2};

  TestSupport::RunTogether(4, [&](int t) {
    // Threads 0 and 1 register and unregister one handler each; threads 2 and 3 walk until both
    // are done.
    if (t < 2) {
      for (int round = 0; round < kRounds; ++round) {
        // The mark has to come before the first registration, since a walk may call the handler as
        // soon as one pattern is in the list.
        marked[t].store(true);
        EXPECT_EQ(hub_->RegisterFilterHandler(ids[t], "file.*"), 0u);
        // A walk for "file.write" fits both patterns, so the handler stays reachable through the
        // second after the first is taken out.
        EXPECT_EQ(hub_->RegisterFilterHandler(ids[t], "*.write"), 0u);
        EXPECT_EQ(hub_->UnregisterFilterHandler(ids[t], "file.*"), 0u);
        EXPECT_EQ(hub_->UnregisterFilterHandler(ids[t], "*.write"), 0u);
        // Only now are both patterns gone; unmarking between the two removals would count rightful
        // calls as late.
        marked[t].store(false);
      }
      // The EXPECT macros do not leave the lambda, so a failed round still gets here and the
      // walkers' loop ends.
      registrarsLeft.fetch_sub(1);
      return;
    }
    while (registrarsLeft.load() != 0) WalkFilters(t == 2 ? "file.write" : "FILE.read");
  });
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(Z::Callbacks::GlobalFilterCallbacks().Count(), 0u);
  EXPECT_EQ(Z::Callbacks::GlobalFilterCallbacks().Waiting(), 0u);
}

TEST_F(OperationManagerConcurrencyTest, AnUnregistrationWaitsForTheCallItsHandlerIsMaking) {
  // The first latch reports that the handler is inside its call, the second keeps it there until
  // the test lets go.
  TestSupport::Latch entered(1);
  TestSupport::Latch release(1);
  std::atomic<bool> finished{false};
  Handler* blocking = Add<Handler>("blocking");
  blocking->hook = [&] {
    entered.count_down();
    release.wait();
    // Set as the handler's last step, so a removal that returned before the call ended would read
    // false.
    finished.store(true);
  };
  // An ASSERT, because without the registration the hook would never run and entered.wait() would
  // block for good.
  ASSERT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "file.*"), 0u);

  std::thread walker([] { WalkFilters("file.open"); });
  // The remover starts only after this; otherwise the removal could win and the walk would find no
  // handler to call.
  entered.wait();
  std::atomic<bool> returned{false};
  // A plain bool is enough: the remover writes it and the test reads it after the join.
  bool finishedAtReturn = false;
  std::thread remover([&] {
    EXPECT_EQ(hub_->UnregisterFilterHandler(Handler::kClassId, "file.*"), 0u);
    finishedAtReturn = finished.load();
    returned.store(true);
  });
  // Shows that the remover has reached its wait, so the next check cannot pass merely because that
  // thread had not begun.
  ASSERT_TRUE(ZTest::WaitUntil([] { return Z::Callbacks::GlobalFilterCallbacks().Waiting() == 1; }));
  EXPECT_FALSE(returned.load());
  // Has to come before both joins, as the walker is held by this latch and the remover by the
  // walker's call.
  release.count_down();
  remover.join();
  walker.join();
  EXPECT_TRUE(finishedAtReturn);
  EXPECT_EQ(Z::Callbacks::GlobalFilterCallbacks().Count(), 0u);
}

// While a thread's own interceptor is registered the rule is there exactly once, whatever the
// other threads register and take out meanwhile.
TEST_F(OperationManagerConcurrencyTest, DLLInterceptorsAtOnceKeepOneRuleWhileAnyIsThere) {
  constexpr int kRounds = 100;
  ASSERT_EQ(hub_->Start(), 0u);
  Add<Handler>("a");
  Add<OtherHandler>("b");
  Add<ThirdHandler>("c");
  Add<FourthHandler>("d");
  const char* ids[] = {Handler::kClassId, OtherHandler::kClassId, ThirdHandler::kClassId, FourthHandler::kClassId};
  std::atomic<int> wrong{0};

  TestSupport::RunTogether(4, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(hub_->RegisterDLLInterceptorHandler(ids[t]), 0u);
      // Rules added minus rules removed is the number present: 3 added and 2 removed give 1, a
      // missing rule gives 0, a doubled one 2. The two reads are not one step, but this thread's
      // own interceptor is still registered, so neither number may move between them.
      if (rules_->AddedCount() - rules_->Removed().size() != 1) wrong.fetch_add(1);
      EXPECT_EQ(hub_->UnregisterDLLInterceptorHandler(ids[t]), 0u);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(hub_->CountedDLLInterceptors(), 0u);
  EXPECT_EQ(rules_->AddedCount(), rules_->Removed().size());
  // How often the rule comes and goes depends on how the 400 registrations overlap, so only the
  // lower bound is fixed.
  EXPECT_GE(rules_->AddedCount(), 1u);
  EXPECT_EQ(Z::Callbacks::DllInterceptorCallbacks().Count(), 0u);
}

// Filters and notifications on several threads while the switches change and handlers come
// and go: every call answers 0, and each record decided by a handler says so.
TEST_F(OperationManagerConcurrencyTest, OperationsRunAtOnceWhileConfigurationAndHandlersChange) {
  constexpr int kRounds = 150;
  ASSERT_EQ(hub_->Start(), 0u);
  Handler* deciding = Add<Handler>("deciding");
  // Verdict 2 in state 1, set before the registration because the answer is a plain member.
  deciding->answer = {2, 1};
  Add<OtherHandler>("listening");
  ASSERT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "block.*"), 0u);
  std::atomic<int> wrong{0};
  std::atomic<int> operatorsLeft{3};

  TestSupport::RunTogether(5, [&](int t) {
    // Threads 0 to 2 send records, thread 3 changes the configuration and thread 4 registers and
    // removes the listener.
    if (t < 3) {
      for (int round = 0; round < kRounds; ++round) {
        // A new record each round, as the hub writes its verdict into the bytes it is given.
        TestSupport::BuiltRecord filter =
            TestSupport::RecordBuilder()
                .Class(1)
                .Pre()
                .Actions(1)
                .VerdictPerAction()
                .Condition({.name = "block.write", .actions = 1, .type = Z::QB::kConditionFilter})
                .Build();
        uint64_t flags = 0;
        if (hub_->OnFilter(filter.Record(), filter.Size(), true, static_cast<uint32_t>(t), false, &flags) != 0) ++wrong;
        const uint32_t verdict = filter.VerdictAt(0).result;
        // 0 is what remains when {"status": 0} is in force, 2 is the handler's answer; anything
        // else came from neither.
        if (verdict != 0 && verdict != 2) ++wrong;
        TestSupport::BuiltRecord note = TestSupport::RecordBuilder().Class(1).Post().AsyncNotification("note.x").Build();
        if (hub_->OnNotification(note.Record(), note.Size(), static_cast<uint32_t>(t)) != 0) ++wrong;
      }
      operatorsLeft.fetch_sub(1);
      return;
    }
    const char* configs[] = {R"({"status": 0})", "{}", R"({"status_async_notifications": 0})"};
    // Runs until the last operator is done, so changes go on during the records of all three.
    for (int round = 0; operatorsLeft.load() != 0; ++round) {
      if (t == 3) {
        TestSupport::JsonValue config(configs[round % 3]);
        EXPECT_EQ(hub_->UpdateConfig(config.get()), 0u);
      } else {
        EXPECT_EQ(hub_->RegisterNotificationHandler(OtherHandler::kClassId, "note.*"), 0u);
        EXPECT_EQ(hub_->UnregisterNotificationHandler(OtherHandler::kClassId, "note.*"), 0u);
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
