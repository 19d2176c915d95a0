#include <gtest/gtest.h>

#include <cstdint>

#include "policy/AllRules.h"
#include "sdk/QueryInterface.h"
#include "tests/diagnostics/RecorderFixture.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/RunTogether.h"

namespace ZTest {
namespace {

constexpr int kThreads = 8;
constexpr int kRecords = 40;

// Threads that all make the first recording call at once register the machine and the session
// once; each thread gets its row and every filter row finds its thread and object.
TEST(TimeTravelConcurrency, FirstCallsAtOnceRegisterOneSession) {
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  Z::Policy::AllRules* store = Z::Policy::AllRules::Create();
  ASSERT_EQ(store->Start(), 0u);
  auto* rules = Z::QueryInterface<Z::Policy::IAllRules>(store);
  const TestSupport::BuiltRecord shared = TestSupport::RecordBuilder().Class(1).Id(1).Pre().Process(5).Build();

  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kRecords; ++i) {
      // Half the records are the same for every thread, half are the thread's own.
      const TestSupport::BuiltRecord own =
          TestSupport::RecordBuilder().Class(1).Id(1).Pre().Process(5).OperationUid(uint64_t(t) * 1000 + i).Build();
      const TestSupport::BuiltRecord& record = i % 2 == 0 ? shared : own;
      EXPECT_EQ(host.Recorder().RecordOperation(record.Record(), record.Size(), t, true, true, false, 0, 0, i), 0u);
      if (i % 10 == 0) {
        EXPECT_EQ(host.Recorder().RecordPolicy(rules), 0u);
      }
    }
  });
  rules->Release();
  store->Stop();
  store->Release();
  host.Stop();

  auto look = host.Look();
  EXPECT_EQ(host.Count("machines"), 1);
  EXPECT_EQ(host.Count("sessions"), 1);
  EXPECT_EQ(host.Count("threads"), kThreads);
  // No thread row was written before the session row it refers to.
  EXPECT_EQ(look->Integer("SELECT COUNT(*) FROM [threads] WHERE [session_id] IS NULL;"), 0);
  EXPECT_EQ(host.Count("filters"), kThreads * kRecords);
  EXPECT_EQ(look->Integer("SELECT COUNT(*) FROM [filters] WHERE [thread_id] IS NULL OR [object_id] IS NULL;"), 0);
  EXPECT_EQ(look->Integer("SELECT COUNT(*) FROM [objects] WHERE [type] = 3;"), 1 + kThreads * kRecords / 2);
  EXPECT_EQ(look->Integer("SELECT COUNT(*) FROM [objects] WHERE [type] = 1;"), 1);
  EXPECT_EQ(host.Count("policies"), kThreads * kRecords / 10);
}

}  // namespace
}  // namespace ZTest
