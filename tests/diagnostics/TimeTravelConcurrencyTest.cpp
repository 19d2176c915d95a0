#include <gtest/gtest.h>

#include <cstdint>

#include "policy/AllRules.h"
#include "sdk/Buffer.h"
#include "storage/IDBHelperAsyncMgr.h"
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

// Readers walk the recording down to every filter row while writers record and the shared writer
// commits on the same connection: every step gives a row or the end, and each row's bytes are
// those its MD5 text names.
TEST(TimeTravelConcurrency, CursorsReadWhileRecordingGoesOn) {
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  Z::Debug::TimeTravel& recorder = host.Recorder();
  constexpr int kWriters = 2;
  constexpr int kReaders = 3;
  TestSupport::RunTogether(kWriters + kReaders, [&](int t) {
    if (t < kWriters) {
      for (int i = 0; i < kRecords * 4; ++i) {
        const TestSupport::BuiltRecord record =
            TestSupport::RecordBuilder().Class(1).Id(1).Pre().OperationUid(uint64_t(t) * 1000 + i).Build();
        EXPECT_EQ(recorder.RecordOperation(record.Record(), record.Size(), t, true, true, false, 0, 0, i), 0u);
        if (i % 20 == 0) recorder.GetWriter()->FlushAll();
      }
      return;
    }
    Z::Util::Buffer* data = Z::Util::Buffer::Make(nullptr);
    Z::Debug::ITimeTravel::FilterRow row;
    row.data = data;
    for (int walk = 0; walk < 20; ++walk) {
      Z::Debug::Cursor* threads = nullptr;
      ASSERT_EQ(recorder.OpenThreads(&threads, kSessionUid), 0u);
      uint32_t id = 0;
      const char* uid = nullptr;
      uint32_t status = 0;
      while ((status = recorder.NextThread(threads, &id, &uid)) == 0) {
        const std::string threadUid = uid;
        Z::Debug::Cursor* filters = nullptr;
        ASSERT_EQ(recorder.OpenFilters(&filters, threadUid.c_str()), 0u);
        uint32_t next = 0;
        while ((next = recorder.NextFilter(filters, &row)) == 0) {
          EXPECT_EQ(UpperMd5(data->GetData(), data->GetSize()), row.md5.c_str());
        }
        EXPECT_EQ(next, 31u);
        EXPECT_EQ(recorder.CloseCursor(filters), 0u);
      }
      EXPECT_EQ(status, 31u);
      EXPECT_EQ(recorder.CloseCursor(threads), 0u);
    }
    data->Release();
  });
  host.Stop();
  EXPECT_EQ(host.Count("filters"), kWriters * kRecords * 4);
}

}  // namespace
}  // namespace ZTest
