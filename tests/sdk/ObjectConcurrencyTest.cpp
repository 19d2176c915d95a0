/*
 * Checks that reference counts and object lifetime hold when several threads share one object. One
 * test has eight threads take and release references and interfaces on the same object; the other
 * hands the last reference to a second thread. Both compare the live object bytes with a value
 * taken before creation, so a leaked object shows up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/Object.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/TestObjects.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"

namespace {

// Notes the thread on which it ended.
std::atomic<std::thread::id> endingThread;

// Ends on whichever thread drops the last reference, which its destructor records for the test to
// compare.
class Traveller final : public Z::Object<Traveller, ZTest::IAlpha> {
 public:
  static constexpr const char* kClassId = "Z.Test.Traveller";
  ~Traveller() override { endingThread.store(std::this_thread::get_id()); }
  int32_t Alpha() override { return 7; }
};

// Counts and first hand-outs from many threads at once come out exact.
TEST(ObjectConcurrency, ReferencesFromManyThreadsBalance) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  const int32_t live = Z::LiveObjectBytes();
  Z::IObject* outer = ZTest::Outer::Factory(nullptr);
  ASSERT_NE(outer, nullptr);
  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads, [&](int) {
    for (int round = 0; round < kRounds; ++round) {
      // Other threads change the count at the same time, so only a lower bound can be checked: the
      // test's own reference plus the one just taken.
      checks.Check(outer->AddRef() >= 2, "AddRef counts the reference taken");
      auto* gamma = Z::QueryInterface<ZTest::IGamma>(outer);
      auto* alpha = Z::QueryInterface<ZTest::IAlpha>(outer);
      checks.Check(gamma != nullptr && gamma->Gamma() == 3, "the inner object's interface answers");
      checks.Check(alpha != nullptr && alpha->Alpha() == 10, "the outer object's interface answers");
      if (gamma != nullptr) gamma->Release();
      if (alpha != nullptr) alpha->Release();
      checks.Check(outer->Release() >= 1, "Release leaves the test's own reference");
    }
  });
  EXPECT_EQ(checks.Summary(), "");
  // With the threads joined the count is exact again: one plus this reference gives 2.
  EXPECT_EQ(outer->AddRef(), 2u);
  EXPECT_EQ(outer->Release(), 1u);
  EXPECT_EQ(outer->Release(), 0u);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

// A reference handed to another thread ends the object there when it is the last one.
TEST(ObjectConcurrency, LastReleaseOnAnotherThreadEndsTheObjectThere) {
  const int32_t live = Z::LiveObjectBytes();
  Z::IObject* object = Traveller::Factory(nullptr);
  ASSERT_NE(object, nullptr);
  auto* alpha = Z::QueryInterface<ZTest::IAlpha>(object);
  ASSERT_NE(alpha, nullptr);
  // The queried interface holds its own reference, so one remains for the other thread.
  EXPECT_EQ(object->Release(), 1u);
  std::thread::id releaser;
  std::thread([&] {
    releaser = std::this_thread::get_id();
    EXPECT_EQ(alpha->Alpha(), 7);
    EXPECT_EQ(alpha->Release(), 0u);
  }).join();
  EXPECT_EQ(endingThread.load(), releaser);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

}  // namespace
