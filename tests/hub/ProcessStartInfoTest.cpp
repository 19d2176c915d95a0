/*
 * Checks the object that keeps a process-start record after the driver's message buffer has been
 * reused. SetRecord, on the extended interface, checks the bytes and takes a private copy with a
 * timestamp; readers then reach it through the one operation returned by GetOperation. A refused
 * or failed SetRecord must leave the earlier copy, its timestamp and its values as they were. The
 * fixture also checks that every reference and object byte is given back.
 */
#include "hub/ProcessStartInfo.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/HeapFaults.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "sdk/ZMem.h"
#include "tests/support/RecordBuilder.h"

namespace {

using TestSupport::BuiltRecord;
using TestSupport::ProcessStartFacts;
using TestSupport::RecordBuilder;
using Z::QB::IOperation;
using Z::QB::IProcessStartInfo;
using Z::QB::IProcessStartInfoEx;
using Z::QB::Operation;

// What a reader of the start record looks at, taken from any operation.
struct Reading {
  const void* record;
  uint64_t size;
  uint64_t timestamp;
  uint32_t creator;
  // The texts are owned copies, so a reading taken before the message is overwritten can still be
  // compared afterwards. The record pointer is kept for its address alone and must not be followed
  // once the buffer has changed.
  std::u16string creatorPath;
  std::string processUid;
  uint32_t pid;
  std::u16string ntPath;
  int64_t scanId;

  static Reading Of(IOperation& op) {
    // The initialisers follow the order of the fields: value 1 is the pid, 12 the NT path and 32
    // the scan id. GetProcessUid returns a C string that must not be null here, so this is for
    // operations that have a record.
    return {op.GetRecord(),         op.GetRecordSize(),    op.GetTimestamp(),
            op.GetProcessId(),      op.GetProcessPath(),   op.GetProcessUid(),
            op.GetValueUInt32(1),   op.GetValueWString(12), op.GetValueInt64(32)};
  }
};

class ProcessStartInfoTest : public ::testing::Test {
 protected:
  // The live byte count is taken before the object exists, so TearDown can demand exactly the same
  // figure. Each queried interface is a reference of its own.
  void SetUp() override {
    liveBefore_ = Z::LiveObjectBytes();
    object_ = Z::QB::ProcessStartInfo::Create(nullptr);
    ASSERT_NE(object_, nullptr);
    info_ = Z::QueryInterface<IProcessStartInfo>(object_);
    ex_ = Z::QueryInterface<IProcessStartInfoEx>(object_);
    ASSERT_NE(info_, nullptr);
    ASSERT_NE(ex_, nullptr);
  }
  // Both interfaces are released before the object, whose last Release must then return 0; any
  // other number means that a reference was leaked. Faults are lifted first in case a test stopped
  // with them on.
  void TearDown() override {
    Platform::HeapFaults::Reset();
    ex_->Release();
    info_->Release();
    EXPECT_EQ(object_->Release(), 0u);
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_);
  }

  // Fails every allocation from this one heap, whatever its size, while the other heaps go on
  // working. It stays in force until Reset.
  static void FailGenHeap() {
    void* heap = Z::ZMem::Heap(Z::ZMem::kGenHeap).heap;
    Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  }

  int32_t liveBefore_ = 0;
  Z::IObject* object_ = nullptr;
  IProcessStartInfo* info_ = nullptr;
  IProcessStartInfoEx* ex_ = nullptr;
};

TEST_F(ProcessStartInfoTest, StartsWithoutARecord) {
  IOperation* op = info_->GetOperation();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetRecord(), nullptr);
  EXPECT_EQ(op->GetRecordSize(), 0u);
  EXPECT_EQ(op->GetTimestamp(), 0u);
  EXPECT_EQ(op->GetValueCount(), 0u);
  EXPECT_EQ(info_->GetOperation(), op) << "the one embedded operation";
}

TEST_F(ProcessStartInfoTest, TheCopyReadsAsTheRecordDidAfterTheMessageIsReused) {
  ProcessStartFacts facts;
  facts.pid = 4242;
  facts.creatorPid = 99;
  BuiltRecord message = RecordBuilder::ProcessStart(facts).Build();
  Operation original(message.Record(), message.Size());
  const Reading before = Reading::Of(original);

  ASSERT_EQ(ex_->SetRecord(message.bytes.data(), message.Size(), original.GetTimestamp()), 0u);
  // Overwriting the whole source makes any pointer still leading into it show up as wrong values
  // below.
  std::memset(message.bytes.data(), 0xEE, message.bytes.size());  // the driver's buffer is reused

  const Reading kept = Reading::Of(*info_->GetOperation());
  EXPECT_NE(kept.record, before.record) << "a private copy";
  EXPECT_EQ(kept.size, before.size);
  EXPECT_EQ(kept.timestamp, before.timestamp);
  EXPECT_EQ(kept.creator, 99u);
  EXPECT_EQ(kept.creatorPath, facts.creatorPath);
  // The 16 id bytes read as 32 upper-case hex digits without separators, so A0 to AF gives this
  // text.
  EXPECT_EQ(kept.processUid, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  EXPECT_EQ(kept.pid, 4242u);
  EXPECT_EQ(kept.ntPath, facts.ntPath);
  EXPECT_EQ(kept.scanId, facts.scanId);
  // The message now holds only filler, so the expected bytes are built afresh from the same facts.
  EXPECT_EQ(std::memcmp(kept.record, RecordBuilder::ProcessStart(facts).Build().bytes.data(), kept.size), 0);
}

TEST_F(ProcessStartInfoTest, ANewRecordReplacesTheCopyAndForgetsItsTexts) {
  ProcessStartFacts first;
  first.creatorPuid.assign(16, 0x11);
  const BuiltRecord a = RecordBuilder::ProcessStart(first).Build();
  ASSERT_EQ(ex_->SetRecord(a.bytes.data(), a.Size(), 5), 0u);
  // This read has to come before the second SetRecord: if the operation keeps the text it made,
  // the later check catches a stale one.
  EXPECT_STREQ(info_->GetOperation()->GetProcessUid(), "11111111111111111111111111111111");

  ProcessStartFacts second;
  second.creatorPuid.assign(16, 0x22);
  second.pid = 7;
  const BuiltRecord b = RecordBuilder::ProcessStart(second).Build();
  ASSERT_EQ(ex_->SetRecord(b.bytes.data(), b.Size(), 6), 0u);
  IOperation* op = info_->GetOperation();
  EXPECT_STREQ(op->GetProcessUid(), "22222222222222222222222222222222");
  EXPECT_EQ(op->GetValueUInt32(1), 7u);
  EXPECT_EQ(op->GetTimestamp(), 6u);
}

// The new record is built before the heap starts to fail, so the fault meets SetRecord alone. The
// same pointer, timestamp 5 and the default pid afterwards show that the old copy is not dropped
// until a new one exists.
TEST_F(ProcessStartInfoTest, AFailedCopyKeepsTheOneBefore) {
  const BuiltRecord a = RecordBuilder::ProcessStart().Build();
  ASSERT_EQ(ex_->SetRecord(a.bytes.data(), a.Size(), 5), 0u);
  const void* kept = info_->GetOperation()->GetRecord();

  ProcessStartFacts other;
  other.pid = 1;
  const BuiltRecord b = RecordBuilder::ProcessStart(other).Build();
  FailGenHeap();
  EXPECT_EQ(ex_->SetRecord(b.bytes.data(), b.Size(), 6), 22u);
  Platform::HeapFaults::Reset();

  IOperation* op = info_->GetOperation();
  EXPECT_EQ(op->GetRecord(), kept);
  EXPECT_EQ(op->GetTimestamp(), 5u);
  EXPECT_EQ(op->GetValueUInt32(1), ProcessStartFacts{}.pid);
}

TEST_F(ProcessStartInfoTest, ABlockShorterThanARecordIsRefused) {
  const BuiltRecord a = RecordBuilder::ProcessStart().Build();
  // One byte under the fixed part is the largest size that must be refused for length alone. The
  // null case passes a plausible size, so the pointer itself has to be checked.
  EXPECT_EQ(ex_->SetRecord(a.bytes.data(), Z::QB::kDriverRecordFixedSize - 1, 1), 16u);
  EXPECT_EQ(ex_->SetRecord(nullptr, a.Size(), 1), 16u);
  EXPECT_EQ(info_->GetOperation()->GetRecord(), nullptr);
}

// The record may come from the host: one that fails the record check is refused with 16 and
// the copy before it stays.
TEST_F(ProcessStartInfoTest, RecordsThatFailTheCheckAreRefusedAndTheCopyBeforeStays) {
  const BuiltRecord good = RecordBuilder::ProcessStart().Build();
  ASSERT_EQ(ex_->SetRecord(good.bytes.data(), good.Size(), 5), 0u);
  const void* kept = info_->GetOperation()->GetRecord();
  // Every case starts from a fresh valid record and changes one thing, so a refusal can only come
  // from that change.
  const auto broken = [&](auto change) {
    BuiltRecord record = RecordBuilder::ProcessStart().Build();
    change(record);
    return record;
  };
  // The damage in turn: values placed at 0x40000000, a size field at byte 8 one more than the
  // bytes handed over, byte 32 overwritten, and 0x7FFFFFFF stored in the data of value 12. The
  // last shows that the check goes into single values and not just the head.
  const struct {
    const char* what;
    BuiltRecord record;
  } cases[] = {
      {"values far out", broken([](BuiltRecord& r) { r.Put<uint32_t>(offsetof(Z::QB::DriverRecord, Values), 0x40000000); })},
      {"claims more than given", broken([](BuiltRecord& r) { r.Put<uint32_t>(8, static_cast<uint32_t>(r.Size() + 1)); })},
      {"no proto header", broken([](BuiltRecord& r) { r.bytes[32] = 'X'; })},
      {"a text past the end", broken([](BuiltRecord& r) { r.Put<uint32_t>(r.at.valueData[12], 0x7FFFFFFF); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Timestamp 6 is offered while 5 is kept, so a SetRecord that stored the time before checking
    // the record would be noticed.
    EXPECT_EQ(ex_->SetRecord(c.record.bytes.data(), c.record.Size(), 6), 16u);
    EXPECT_EQ(info_->GetOperation()->GetRecord(), kept);
    EXPECT_EQ(info_->GetOperation()->GetTimestamp(), 5u);
  }
}

}  // namespace
