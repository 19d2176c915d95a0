/*
 * Runs the object manager under contention and checks what must hold whatever the interleaving.
 * The first test mixes adds, lookups, walks and removals; the second races adds of one name; the
 * third removes a handler while a call through the filter list is still running. Latches and flags
 * bring the threads to the critical moment together, and the exact counts are checked once the
 * threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hub/IFilterHandler.h"
#include "sdk/HandlerLists.h"
#include "sdk/ObjectManager.h"
#include "tests/sdk/ObjectManagerTestObjects.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/Latch.h"
#include "tests/support/WaitUntil.h"

namespace {

using ZTest::IAlpha;
using ZTest::Probe;

class ObjectManagerConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = Z::ObjectManager::Make(nullptr); }
  void TearDown() override {
    // The manager goes first, so that anything its end adds to the shared journal is taken out as
    // well and the next test starts with an empty one.
    manager_->Release();
    ZTest::EndJournal::Instance().Take();
  }

  Z::ObjectManager* manager_ = nullptr;
};

// The context must point to a std::atomic<int>; each object visited adds one to it.
uint32_t CountVisit(void* context, Z::IObject*) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
  return 0;
}

// Adders, lookers-up, walkers and removers at once: every thread's own objects come and go as
// it says, and the object added first keeps answering for its interface throughout.
TEST_F(ObjectManagerConcurrencyTest, AddLookUpWalkAndRemoveAtOnce) {
  // The value -7 marks this object. The adders give their objects 0 to 5, so a lookup answered by
  // one of those would be noticed.
  Probe* base = Probe::New("Z.Test.Base", ZTest::kAlpha, -7);
  ASSERT_EQ(manager_->AddObject(base), 0u);
  base->Release();

  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  // Counts the adders and the two looping threads below, so that all eight start at once.
  TestSupport::Latch start(kThreads + 2);
  std::atomic<bool> done{false};
  TestSupport::FailedChecks checks;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "Z.Test.T" + std::to_string(t) + "." + std::to_string(i);
        Probe* probe = Probe::New(name, ZTest::kAlpha | ZTest::kBeta, t);
        checks.Check(manager_->AddObject(probe) == 0, "AddObject");
        // Gives up the adder's own reference. From here the pointer serves only for comparing
        // addresses, and the object is reached again through the reference that GetObject returns.
        probe->Release();
        Z::IObject* found = manager_->GetObject(name.c_str());
        checks.Check(found == probe, "GetObject finds the object just added");
        if (found != nullptr) found->Release();
        // Odd rounds stay; even ones go again.
        if (i % 2 == 0) checks.Check(manager_->RemoveObject(name.c_str()) == 0, "RemoveObject");
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (!done.load()) {
      IAlpha* alpha = Z::GetInterface<IAlpha>(manager_);
      checks.Check(alpha != nullptr && alpha->Alpha() == -7, "GetInterface answers the object added first");
      if (alpha != nullptr) alpha->Release();
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    const char* const beta[] = {ZTest::IBeta::kInterfaceId, nullptr};
    while (!done.load()) {
      std::atomic<int> visited{0};
      manager_->ForEach(&CountVisit, &visited, false, true, nullptr, beta);
    }
  });
  for (int t = 0; t < kThreads; ++t) threads[t].join();
  // The lookup and walk threads loop until this is set, so it comes after the adders are joined,
  // which keeps both running for the whole contention, and before their own joins, which would
  // otherwise never return.
  done.store(true);
  threads[kThreads].join();
  threads[kThreads + 1].join();

  EXPECT_EQ(checks.Summary(), "");
  std::atomic<int> left{0};
  EXPECT_EQ(manager_->ForEach(&CountVisit, &left, false, false, nullptr, nullptr), 0u);
  // Each of the 6 threads leaves its 75 odd rounds behind, and the base object makes one more: 1 +
  // 6 * 150 / 2 = 451.
  EXPECT_EQ(left.load(), 1 + kThreads * kRounds / 2);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "Z.Test.T" + std::to_string(t) + "." + std::to_string(i);
      // A sequence number of 0 means that no object of that name is present.
      const bool present = manager_->SequenceNumber(name.c_str()) != 0;
      EXPECT_EQ(present, i % 2 == 1) << name;
    }
  }
}

// Many threads add objects of one name at once: exactly one is taken, the others are left to
// their callers untouched.
TEST_F(ObjectManagerConcurrencyTest, OneNameRacedByManyAddsIsTakenOnce) {
  constexpr int kThreads = 8;
  std::vector<Probe*> probes;
  for (int t = 0; t < kThreads; ++t) probes.push_back(Probe::New("Z.Test.Same", ZTest::kAlpha, t));
  TestSupport::Latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // A refused add answers 0 as well, so the return value does not tell the winner; the lookup
      // after the join does.
      EXPECT_EQ(manager_->AddObject(probes[t]), 0u);
    });
  }
  for (std::thread& thread : threads) thread.join();

  Z::IObject* held = manager_->GetObject("Z.Test.Same");
  ASSERT_NE(held, nullptr);
  // The probes still hold the test's own references, so the pointer can be compared below after
  // this release.
  held->Release();
  int taken = 0;
  for (Probe* probe : probes) {
    const uint32_t references = ZTest::References(probe);
    if (probe == held) {
      ++taken;
      // One reference is the test's and one the manager's. A refused probe has the test's alone
      // and no owner.
      EXPECT_EQ(references, 2u);
      EXPECT_NE(probe->GetOwner(), nullptr);
    } else {
      EXPECT_EQ(references, 1u);
      EXPECT_EQ(probe->GetOwner(), nullptr);
    }
  }
  EXPECT_EQ(taken, 1);
  // Every add was numbered, the refused ones too.
  EXPECT_LE(manager_->SequenceNumber("Z.Test.Same"), static_cast<uint64_t>(kThreads));
  Probe* after = Probe::New("Z.Test.After");
  ASSERT_EQ(manager_->AddObject(after), 0u);
  // The eight racing adds used up 1 to 8 whichever of them won, so this one gets 9.
  EXPECT_EQ(manager_->SequenceNumber("Z.Test.After"), static_cast<uint64_t>(kThreads) + 1);
  after->Release();
  for (Probe* probe : probes) probe->Release();
}

// A handler call in flight looks things up in the manager while RemoveObject of that handler
// waits for the call to end: the removal has let go of the manager's lock by then, so the
// lookups answer and the removal completes once the call returns.
TEST_F(ObjectManagerConcurrencyTest, HandlerInFlightMayLookUpWhileItsRemovalWaits) {
  Z::Callbacks::ObjectCallbacks& filters = Z::Callbacks::FilterCallbacks();
  Probe* other = Probe::New("Z.Test.Other", ZTest::kBeta, 3);
  ZTest::HandlerProbe* handler = ZTest::HandlerProbe::New("Z.Test.Handler", ZTest::kFilter, 1);
  ASSERT_EQ(manager_->AddObject(other), 0u);
  ASSERT_EQ(manager_->AddObject(handler), 0u);
  other->Release();
  // The filter list is shared by the whole program, so the test looks for a rise over this value
  // instead of a fixed count.
  const uint64_t waitingBefore = filters.Waiting();

  std::atomic<bool> inside{false};
  std::atomic<bool> removalStarted{false};
  std::atomic<bool> removed{false};
  std::atomic<bool> lookedUp{false};
  // Plain flags are enough here: the calling thread writes them and the test reads them after
  // joining it.
  bool foundOther = false;
  bool handlerGone = false;
  std::thread caller([&] {
    // The lambda never calls the handler; it simply stays inside the dispatch, which is what keeps
    // a call in flight.
    filters.Dispatch<Z::QB::IFilterHandler>(Z::Callbacks::ClassIdEquals("Z.Test.Handler"),
                                            [&](Z::QB::IFilterHandler*, const Z::Callbacks::ObjectCallbacks::Element&) {
      inside.store(true);
      // Go on only once the removal waits for this very call.
      if (!ZTest::WaitUntil([&] { return removalStarted.load() && filters.Waiting() > waitingBefore; })) {
        std::fprintf(stderr, "the removal never waited for the call\n");
        // Leaves the process at once, since returning would let the test go on without the
        // situation it is about.
        std::_Exit(1);
      }
      Z::IObject* found = manager_->GetObject("Z.Test.Other");
      foundOther = found == other;
      if (found != nullptr) found->Release();
      Z::IInterface* alpha = manager_->GetInterface(IAlpha::kInterfaceId);
      handlerGone = alpha == nullptr;
      if (alpha != nullptr) alpha->Release();
      lookedUp.store(true);
      // The removal cannot end while this call is in flight.
      if (removed.load()) lookedUp.store(false);
    });
  });
  // The removal starts only when the call is known to be running. Started earlier, it could finish
  // first and have nothing to wait for.
  ASSERT_TRUE(ZTest::WaitUntil([&] { return inside.load(); }));
  std::thread remover([&] {
    removalStarted.store(true);
    EXPECT_EQ(manager_->RemoveObject("Z.Test.Handler"), 0u);
    removed.store(true);
  });
  // Checked before the joins: if a lookup were stuck on the manager's lock, joining would hang
  // instead of giving a message.
  if (!ZTest::WaitUntil([&] { return lookedUp.load(); })) {
    std::fprintf(stderr, "a lookup from the handler in flight did not come back\n");
    std::_Exit(1);
  }
  caller.join();
  remover.join();
  EXPECT_TRUE(lookedUp.load());
  EXPECT_TRUE(foundOther);
  EXPECT_TRUE(handlerGone);
  EXPECT_EQ(handler->GetOwner(), nullptr);
  // The removal has dropped the manager's reference, which leaves the test's own for the release
  // below.
  EXPECT_EQ(ZTest::References(handler), 1u);
  handler->Release();
}

}  // namespace
