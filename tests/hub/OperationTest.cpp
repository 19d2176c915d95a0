/*
 * Checks that Operation, a view over the bytes of a driver record, gives back what the record
 * holds and answers with empty values or an error status for the rest. A test builds a record with
 * RecordBuilder, lays a view over it and compares the getters with the builder's input. The view
 * reads the record in place, so the record has to outlive it; UID texts are made by the view
 * itself, and Assign must drop the old one. Later tests alter, cut or shift the finished bytes to
 * see that reads stay within the size the view was given.
 */
#include "hub/Operation.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/RecordBuilder.h"

namespace {

using TestSupport::BuiltRecord;
using TestSupport::RecordBuilder;
using TestSupport::TypedValue;
using Z::QB::Operation;
using Z::QB::OperationVerdict;

// Keeps only the record's address, so callers hold the BuiltRecord in a named variable; a
// temporary would be gone before the first getter ran.
Operation View(const BuiltRecord& r) { return Operation(r.Record(), r.Size()); }

TEST(Operation, AnswersTheFixedFields) {
  TestSupport::ProcessStartFacts facts;
  facts.creatorPid = 321;
  const BuiltRecord r = RecordBuilder::ProcessStart(facts).Trigger(3).Actions(5).Build();
  // The two-argument constructor takes the time itself. Reading the clock before and after it
  // gives bounds for a value that cannot be known exactly.
  const uint64_t before = Operation::Now();
  Operation op = View(r);
  const uint64_t after = Operation::Now();
  EXPECT_GE(op.GetTimestamp(), before);
  EXPECT_LE(op.GetTimestamp(), after);
  EXPECT_EQ(op.GetOperationType(), Z::QB::kOperationPre);
  EXPECT_EQ(op.GetTriggerEventOrLog(), 3u);
  EXPECT_EQ(op.GetOperationClassId(), Z::QB::kClassProcess);
  EXPECT_EQ(op.GetOperationId(), Z::QB::kProcessStart);
  EXPECT_EQ(op.GetProcessId(), 321u);
  // Only creatorPid was set, to 321; the thread id is expected four above it, at 325.
  EXPECT_EQ(op.GetThreadId(), 325u);
  EXPECT_EQ(op.GetActions(), 5u);
  EXPECT_EQ(std::u16string(op.GetProcessPath()), facts.creatorPath);
  // Compares addresses, not contents: the view must point at the builder's bytes and not at a
  // copy.
  EXPECT_EQ(op.GetRecord(), r.bytes.data());
  EXPECT_EQ(op.GetRecordSize(), r.Size());
}

TEST(Operation, OperationUidIsTheRecordBytesInOrder) {
  BuiltRecord r = RecordBuilder().Build();
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The operation UID lies at byte 80 of the record and takes 8 bytes. They are written straight
  // into the finished record so that their order in memory is known. Printed as a little-endian
  // number they would read 0807060504030201; the text must follow memory order instead.
  std::memcpy(r.bytes.data() + 80, bytes, 8);
  Operation op = View(r);
  const char* text = op.GetOperationUid();
  EXPECT_STREQ(text, "0102030405060708");
  // On two char pointers EXPECT_EQ compares the addresses, so this fails if the second call makes
  // a new text, even an equal one.
  EXPECT_EQ(op.GetOperationUid(), text) << "made once, then kept";

  // A UID of zero is still a UID and gives sixteen zero digits. The empty text is kept for a view
  // that has no record to read.
  const BuiltRecord zeroRecord = RecordBuilder().OperationUid(0).Build();
  Operation zero = View(zeroRecord);
  EXPECT_STREQ(zero.GetOperationUid(), "0000000000000000");
}

// The process UID is a byte array of variable length in the record, so its length has to be
// checked before it is turned into 32 hex digits. Lengths just below and just above 16 give the
// empty text, not a cut or padded one.
TEST(Operation, ProcessUidNeedsExactlySixteenBytes) {
  std::vector<uint8_t> sixteen(16);
  // Bytes from F0 to FF have their high bit set, so a conversion that went through signed char
  // would show up as wrong digits.
  for (uint8_t i = 0; i < 16; ++i) sixteen[i] = static_cast<uint8_t>(0xF0 + i);
  const struct {
    const char* what;
    RecordBuilder builder;
    const char* expected;
  } cases[] = {
      {"16 bytes", RecordBuilder().ProcessUid(sixteen), "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"},
      {"15 bytes", RecordBuilder().ProcessUid(std::vector<uint8_t>(15, 1)), ""},
      {"17 bytes", RecordBuilder().ProcessUid(std::vector<uint8_t>(17, 1)), ""},
      {"absent", RecordBuilder(), ""},
      {"empty", RecordBuilder().EmptyArrays(), ""},
  };
  for (const auto& c : cases) {
    const BuiltRecord r = c.builder.Build();
    Operation op = View(r);
    EXPECT_STREQ(op.GetProcessUid(), c.expected) << c.what;
    // The second call may be answered from a kept text; the empty answer has to be repeated just
    // as the full one is.
    EXPECT_STREQ(op.GetProcessUid(), c.expected) << c.what << ", asked again";
  }
}

// GetVerdict and GetTestVerdict copy one entry into the caller's struct and return 0, or return 16
// and leave the struct alone when the index is not below the count. The two lists are counted and
// indexed separately.
TEST(Operation, VerdictsAreCopiedOutOrRefusedPastTheCount) {
  const BuiltRecord r = RecordBuilder()
                            .Verdict({.action = 1, .result = 2, .resultType = 1, .mode = 2, .condition = 77})
                            .Verdict({.action = 4})
                            .TestVerdict({.action = 8, .result = 1, .resultType = 2, .mode = 1, .condition = 5})
                            .Unread(0xCC)
                            .Build();
  Operation op = View(r);
  ASSERT_EQ(op.GetVerdictCount(), 2u);
  ASSERT_EQ(op.GetTestVerdictCount(), 1u);
  OperationVerdict v{};
  ASSERT_EQ(op.GetVerdict(0, &v), 0u);
  EXPECT_EQ(v.ActionID, 1u);
  EXPECT_EQ(v.VerdictResult, 2u);
  EXPECT_EQ(v.VerdictResultType, 1u);
  EXPECT_EQ(v.Mode, 2u);
  EXPECT_EQ(v.ConditionID, 77u);
  // v still holds verdict 0 here, with action 1 and condition 77, so a call that reported success
  // without writing would be caught by the next two checks.
  ASSERT_EQ(op.GetTestVerdict(0, &v), 0u);
  EXPECT_EQ(v.ActionID, 8u);
  EXPECT_EQ(v.ConditionID, 5u);

  // Five different numbers mark the struct; the first and last field are looked at again after the
  // refused calls.
  OperationVerdict untouched{11, 12, 13, 14, 15};
  EXPECT_EQ(op.GetVerdict(2, &untouched), 16u);
  EXPECT_EQ(op.GetTestVerdict(1, &untouched), 16u);
  // The index must be compared with the count before it is multiplied by the entry size.
  // UINT64_MAX times 48 wraps to -48, which would point just before the first entry.
  EXPECT_EQ(op.GetVerdict(UINT64_MAX, &untouched), 16u);
  EXPECT_EQ(untouched.ActionID, 11u);
  EXPECT_EQ(untouched.ConditionID, 15u);

  const BuiltRecord bare = RecordBuilder().Build();
  Operation none = View(bare);
  EXPECT_EQ(none.GetVerdictCount(), 0u);
  EXPECT_EQ(none.GetVerdict(0, &untouched), 16u);
}

// The builder's items as the view and the record's own bytes give them back.
TEST(Operation, OneOpenVerdictPerActionBit) {
  // 0x8000000000000005 has bits 0, 2 and 63 set, which makes three verdicts with the actions 1, 4
  // and 0x8000000000000000. The top bit shows that the action is handled as 64 bits, unsigned.
  BuiltRecord r = RecordBuilder().Actions(0x8000000000000005).VerdictPerAction().Build();
  Operation op = View(r);
  ASSERT_EQ(op.GetVerdictCount(), 3u);
  const uint64_t actions[] = {1, 4, 0x8000000000000000};
  for (uint64_t i = 0; i < 3; ++i) {
    OperationVerdict v{};
    ASSERT_EQ(op.GetVerdict(i, &v), 0u);
    EXPECT_EQ(v.ActionID, actions[i]);
    EXPECT_EQ(v.VerdictResult, Z::QB::kVerdictNone);
    EXPECT_EQ(r.VerdictAt(i).action, actions[i]);
  }
  // Address of the second verdict's result: 8 bytes for the array's count, 48 for the first
  // verdict, then 24 into the second. The view already exists, so it sees the change only if it
  // reads the record anew.
  r.Put<uint32_t>(r.at.verdicts + 8 + 48 + 24, Z::QB::kVerdictDeny);  // as a write-back would
  EXPECT_EQ(r.VerdictAt(1).result, Z::QB::kVerdictDeny);
  OperationVerdict v{};
  op.GetVerdict(1, &v);
  EXPECT_EQ(v.VerdictResult, Z::QB::kVerdictDeny) << "the view reads the record in place";
}

TEST(Operation, ValueTypeMapsEveryRecordCode) {
  // Record code -> what ValueType answers; codes without a getter are invalid.
  const uint32_t expected[29] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 11, 12, 13, 14, 0, 0, 15,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  RecordBuilder b;
  // One value per code, added in code order, so a value's index equals its type code and the
  // lookups below can use the code as the index.
  for (uint8_t code = 0; code <= Z::QB::kTypeLast; ++code) {
    TypedValue v = TypedValue::Scalar(code, 0);
    // Codes with an element width refer to a separate data block. They are stored without one,
    // which also shows that the type is answered from the entry alone, whether or not there is
    // data.
    if (Z::QB::RecordValueElementWidth(code) != 0) v = TypedValue::Absent(code);
    b.Value(v);
  }
  const BuiltRecord r = b.Build();
  Operation op = View(r);
  ASSERT_EQ(op.GetValueCount(), 29u);
  // The answers are not the record codes: code 12 gives 11 and code 18 gives 15, while 10, 11, 16
  // and 17 give 0, the same answer as an index past the end.
  for (uint8_t code = 0; code <= Z::QB::kTypeLast; ++code) EXPECT_EQ(op.ValueType(code), expected[code]) << int(code);
  EXPECT_EQ(op.ValueType(29), 0u) << "past the end";
  EXPECT_EQ(op.ValueType(UINT64_MAX), 0u);
}

// Every scalar getter of one view, as 64-bit numbers, in the order of the record codes.
std::vector<int64_t> AllScalars(Operation& op, uint64_t i) {
  // The position in this list is what the `getter` column of the test below refers to, so the
  // order must not change. The cast is needed because a braced list refuses the narrowing from
  // uint64_t to int64_t.
  return {op.GetValueBool(i),   op.GetValueInt8(i),   op.GetValueUInt8(i),  op.GetValueInt16(i),
          op.GetValueUInt16(i), op.GetValueInt32(i),  op.GetValueUInt32(i), op.GetValueInt64(i),
          static_cast<int64_t>(op.GetValueUInt64(i)), op.GetValueChar(i), op.GetValueWChar(i)};
}

// A getter does not convert: asking for a type other than the stored one gives 0, even where the
// number would fit. The values are negative or near the top of their range where possible, so a
// wrong sign or width shows; UInt16 60000 read as signed would be -5536.
TEST(Operation, OnlyTheGetterOfTheStoredTypeAnswers) {
  const struct {
    TypedValue value;
    size_t getter;  // index into AllScalars
    int64_t expected;
  } cases[] = {
      {TypedValue::Bool(true), 0, 1},
      {TypedValue::Int8(-8), 1, -8},
      {TypedValue::UInt8(200), 2, 200},
      {TypedValue::Int16(-1600), 3, -1600},
      {TypedValue::UInt16(60000), 4, 60000},
      {TypedValue::Int32(-5), 5, -5},
      {TypedValue::UInt32(4000000000u), 6, 4000000000},
      {TypedValue::Int64(-6400000000), 7, -6400000000},
      {TypedValue::UInt64(0x8000000000000001), 8, static_cast<int64_t>(0x8000000000000001)},
      {TypedValue::Char('q'), 9, 'q'},
      {TypedValue::WChar(u'\u00E9'), 10, 0xE9},
  };
  RecordBuilder b;
  for (const auto& c : cases) b.Value(c.value);
  // These follow the eleven cases: index 11 is the float, 12 the text, and 13 the Int8 with extra
  // bits. Index 14 is the first one past the end.
  b.Value(TypedValue::Float32(1.0f)).Value(TypedValue::String("text"));
  // Bits above a value's width are not part of it.
  b.Value(TypedValue::Scalar(Z::QB::kTypeInt8, 0xFFFFFFFFFFFFFF7F));
  const BuiltRecord r = b.Build();
  Operation op = View(r);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::vector<int64_t> got = AllScalars(op, i);
    for (size_t g = 0; g < got.size(); ++g) {
      // Walks the full grid of 11 values by 11 getters; off the matching pair the answer must be
      // 0.
      EXPECT_EQ(got[g], g == cases[i].getter ? cases[i].expected : 0) << "value " << i << ", getter " << g;
    }
  }
  // Indices 11 and 12 hold types that AllScalars has no getter for, 14 and 1000 are past the end.
  // Index 13 is left out because its Int8 getter does answer.
  for (uint64_t i : {std::size(cases), std::size(cases) + 1, std::size(cases) + 3, uint64_t{1000}}) {
    for (int64_t got : AllScalars(op, i)) EXPECT_EQ(got, 0) << "value " << i;
  }
  // Only the low byte 0x7F counts, which is 127. Taking the upper bits along would give a negative
  // number.
  EXPECT_EQ(op.GetValueInt8(std::size(cases) + 2), 127);
}

// Text getters return a pointer to an empty text for a wrong type, absent data or an index past
// the end, so callers may use it without a null check. Buffers differ: they answer null with size
// 0. The numbers beside the values are the indices used below.
TEST(Operation, TextsAndBuffersReadEmptyRatherThanNull) {
  const std::vector<uint8_t> bytes = {9, 8, 7};
  const BuiltRecord r = RecordBuilder()
                            .Value(TypedValue::String("narrow"))                        // 0
                            .Value(TypedValue::WString(u"wide\u00E9"))                  // 1
                            .Value(TypedValue::Buffer(bytes))                           // 2
                            .Value(TypedValue::Absent(Z::QB::kTypeString))              // 3
                            .Value(TypedValue::String(""))                              // 4
                            .Value(TypedValue::Absent(Z::QB::kTypeWString))             // 5
                            .Value(TypedValue::Absent(Z::QB::kTypeUInt8Array))          // 6
                            .Value(TypedValue::Buffer({}))                              // 7
                            .Value(TypedValue::UInt32(3))                               // 8
                            .Value(TypedValue::Array<uint16_t>(Z::QB::kTypeWCharArray, {1, 2}))  // 9
                            .Build();
  Operation op = View(r);
  EXPECT_STREQ(op.GetValueString(0), "narrow");
  EXPECT_EQ(op.GetValueStringLength(0), 6u);
  EXPECT_EQ(std::u16string(op.GetValueWString(1)), u"wide\u00E9");
  // Lengths are in UTF-16 units, not bytes: four letters and one accented letter make 5, though
  // they take 10 bytes.
  EXPECT_EQ(op.GetValueWStringLength(1), 5u);
  ASSERT_NE(op.GetValueBuffer(2), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(op.GetValueBuffer(2), op.GetValueBuffer(2) + op.GetValueBufferSize(2)), bytes);

  // Index 3 has no data and 4 holds an empty text; a caller cannot tell them apart, nor from a
  // wrong type.
  for (uint64_t i : {1, 2, 3, 4, 8, 9, 100}) {
    ASSERT_NE(op.GetValueString(i), nullptr);
    EXPECT_STREQ(op.GetValueString(i), "") << i;
    EXPECT_EQ(op.GetValueStringLength(i), 0u) << i;
  }
  for (uint64_t i : {0, 2, 5, 9, 100}) {
    ASSERT_NE(op.GetValueWString(i), nullptr);
    // EXPECT_STREQ has no form for char16_t, so the terminator is looked at directly.
    EXPECT_EQ(op.GetValueWString(i)[0], 0) << i;
    EXPECT_EQ(op.GetValueWStringLength(i), 0u) << i;
  }
  // Index 7 holds a block of zero bytes and still answers null, like the absent one at 6. The
  // WChar array at 9 is not a byte buffer and is refused by its type.
  for (uint64_t i : {0, 1, 6, 7, 8, 9, 100}) {
    EXPECT_EQ(op.GetValueBuffer(i), nullptr) << i;
    EXPECT_EQ(op.GetValueBufferSize(i), 0u) << i;
  }
}

// Filter names have their own index, while both kinds of notification share one: the synchronous
// come first, the asynchronous follow. A missing name reads as "" and keeps its place in the list.
TEST(Operation, FilterAndNotificationNames) {
  const BuiltRecord r = RecordBuilder()
                            .Condition({.name = "first"})
                            .Condition({.name = std::nullopt})
                            .Condition({.name = ""})
                            .SyncNotification("s0")
                            .SyncNotification("s1")
                            .AsyncNotification("a0")
                            .AsyncNotification(std::nullopt)
                            .AsyncNotification("a2")
                            .Build();
  Operation op = View(r);
  ASSERT_EQ(op.GetFilterCount(), 3u);
  EXPECT_STREQ(op.GetFilterName(0), "first");
  EXPECT_STREQ(op.GetFilterName(1), "");
  EXPECT_STREQ(op.GetFilterName(2), "");
  EXPECT_STREQ(op.GetFilterName(3), "");
  EXPECT_EQ(op.GetSyncNotificationCount(), 2u);
  EXPECT_EQ(op.GetAsyncNotificationCount(), 3u);
  // Indices 0 and 1 are synchronous, 2 to 4 asynchronous, 5 past the end. The unnamed one at 3
  // must not pull "a2" forward.
  const char* expected[] = {"s0", "s1", "a0", "", "a2", ""};
  for (uint64_t i = 0; i < 6; ++i) EXPECT_STREQ(op.GetNotificationName(i), expected[i]) << i;
  EXPECT_STREQ(op.GetNotificationName(UINT64_MAX), "");

  const BuiltRecord onlyRecord = RecordBuilder().AsyncNotification("only").Build();
  Operation asyncOnly = View(onlyRecord);
  // With no synchronous notifications the asynchronous ones start at index 0.
  EXPECT_STREQ(asyncOnly.GetNotificationName(0), "only");
  EXPECT_STREQ(asyncOnly.GetNotificationName(1), "");
}

TEST(Operation, WithoutARecordAnswersEmpty) {
  Operation op;
  // A null path means that there is no record. A record without a path gives an empty text
  // instead, as checked further down, so callers can tell the two apart.
  EXPECT_EQ(op.GetProcessPath(), nullptr);
  EXPECT_STREQ(op.GetOperationUid(), "");
  EXPECT_STREQ(op.GetProcessUid(), "");
  EXPECT_EQ(op.GetTimestamp(), 0u);
  EXPECT_EQ(op.GetRecord(), nullptr);
  EXPECT_EQ(op.GetRecordSize(), 0u);
  EXPECT_EQ(op.GetActions(), 0u);
  EXPECT_EQ(op.GetValueCount(), 0u);
  EXPECT_STREQ(op.GetValueString(0), "");
  EXPECT_STREQ(op.GetNotificationName(0), "");

  // A record whose ProcessPath offset is 0 reads as the empty wide text.
  const BuiltRecord r = RecordBuilder().ProcessUid(std::vector<uint8_t>(16, 0xAB)).Build();
  Operation bare = View(r);
  ASSERT_NE(bare.GetProcessPath(), nullptr);
  EXPECT_EQ(bare.GetProcessPath()[0], 0);

  // Assign gives the empty view a record and forgets the old texts.
  op.Assign(r.Record(), r.Size(), 1234);
  // Assign takes the timestamp from its caller, unlike the two-argument constructor, which reads
  // the clock.
  EXPECT_EQ(op.GetTimestamp(), 1234u);
  // This call makes the text for the first record, so that the Assign below has a kept text to
  // drop; without it a stale answer could not show.
  EXPECT_STREQ(op.GetProcessUid(), "ABABABABABABABABABABABABABABABAB");
  const BuiltRecord other = RecordBuilder().ProcessUid(std::vector<uint8_t>(16, 0x01)).Build();
  op.Assign(other.Record(), other.Size(), 5);
  EXPECT_STREQ(op.GetProcessUid(), "01010101010101010101010101010101");
  // Assigning null returns the view to the state of a default-made one.
  op.Assign(nullptr, 0, 0);
  EXPECT_STREQ(op.GetProcessUid(), "");
  EXPECT_EQ(op.GetProcessPath(), nullptr);
}

// A view over a record that did not pass the check follows no offset out of it: what lies
// outside reads as absent, the rest as it stands. Each record lies in a block of exactly its
// size, so that a read past its end shows.
TEST(Operation, FollowsNoOffsetOutOfTheRecord) {
  // Holds one item of each kind that is read through an offset, so that a case can break one of
  // them and see the others unharmed.
  const auto base = [] {
    return RecordBuilder()
        .Class(3)
        .ProcessPath(u"C:\\a.exe")
        .Verdict({.action = 1})
        .Value(TypedValue::Int32(-4))
        .Value(TypedValue::String("text"))
        .Value(TypedValue::WString(u"wide"))
        .Value(TypedValue::Buffer({1, 2}))
        .Condition({.name = "filter"})
        .SyncNotification("sync")
        .Build();
  };
  // What a view says about a record, gathered in one comparable value. Texts are copied, so a
  // Reading stays valid after the view and its bytes are gone.
  struct Reading {
    uint64_t classId;
    uint32_t values, verdicts, filters, notifications;
    int32_t int32;
    std::string text, filter, notification;
    std::u16string wide, path;
    uint32_t buffer;
    bool operator==(const Reading&) const = default;
  };
  const auto read = [](const std::vector<uint8_t>& bytes) {
    // The strings are built straight from the returned pointers, which must not be null. That
    // holds for the path only while the view has a record it can read.
    Operation op(reinterpret_cast<const Z::QB::DriverRecord*>(bytes.data()), bytes.size());
    return Reading{op.GetOperationClassId(), op.GetValueCount(), op.GetVerdictCount(), op.GetFilterCount(),
                   op.GetSyncNotificationCount(), op.GetValueInt32(0), op.GetValueString(1), op.GetFilterName(0),
                   op.GetNotificationName(0), op.GetValueWString(2), op.GetProcessPath(), op.GetValueBufferSize(3)};
  };
  // Changes the finished bytes, so the other offsets and lengths stay as the builder wrote them.
  // The copy is sized from the range, which gives the exact block that the test relies on.
  const auto hostile = [&](auto change) {
    BuiltRecord record = base();
    change(record);
    return std::vector<uint8_t>(record.bytes.begin(), record.bytes.end());
  };
  const Reading whole{3, 4, 1, 1, 1, -4, "text", "filter", "sync", u"wide", u"C:\\a.exe", 2};
  // The untouched record must read in full first; otherwise an empty answer in a case could come
  // from the setup.
  ASSERT_EQ(read(hostile([](BuiltRecord&) {})), whole);
  constexpr uint32_t kFar = 0x40000000;
  // Starts from the full reading and changes only what the case is expected to lose, so everything
  // else is compared too.
  const auto with = [&](auto edit) {
    Reading r = whole;
    edit(r);
    return r;
  };
  // The first two cases lose the whole value array: the count becomes 0 and values 0 to 3 read as
  // 0, "", an empty wide text and size 0. A broken block of a single value costs only that value,
  // and the count stays 4.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    Reading expected;
  } cases[] = {
      {"values far out", hostile([&](BuiltRecord& r) { r.Put<uint32_t>(offsetof(Z::QB::DriverRecord, Values), kFar); }),
       with([](Reading& r) { r = {3, 0, 1, 1, 1, 0, "", "filter", "sync", u"", u"C:\\a.exe", 0}; })},
      {"more values than fit", hostile([](BuiltRecord& r) { r.Put<uint32_t>(r.at.values, 0x10000000); }),
       with([](Reading& r) { r = {3, 0, 1, 1, 1, 0, "", "filter", "sync", u"", u"C:\\a.exe", 0}; })},
      {"verdicts far out", hostile([&](BuiltRecord& r) { r.Put<uint32_t>(offsetof(Z::QB::DriverRecord, Verdicts), kFar); }),
       with([](Reading& r) { r.verdicts = 0; })},
      {"a text block far out", hostile([&](BuiltRecord& r) { r.Put<uint32_t>(r.at.value[1] + 8, kFar); }),
       with([](Reading& r) { r.text = ""; })},
      {"a wide text without its end", hostile([](BuiltRecord& r) { r.Put<uint32_t>(r.at.valueData[2], 0x7FFFFFFF); }),
       with([](Reading& r) { r.wide = u""; })},
      {"a buffer past the end", hostile([](BuiltRecord& r) { r.Put<uint32_t>(r.at.valueData[3], 0x00FFFFFF); }),
       with([](Reading& r) { r.buffer = 0; })},
      {"a filter name far out", hostile([&](BuiltRecord& r) { r.Put<uint32_t>(r.at.conditions + 8 + 16, kFar); }),
       with([](Reading& r) { r.filter = ""; })},
      {"a path far out", hostile([&](BuiltRecord& r) { r.Put<uint32_t>(offsetof(Z::QB::DriverRecord, ProcessPath), kFar); }),
       with([](Reading& r) { r.path = u""; })},
      {"notifications far out",
       hostile([&](BuiltRecord& r) { r.Put<uint32_t>(offsetof(Z::QB::DriverRecord, SyncNotifications), kFar); }),
       with([](Reading& r) {
         // The record has no asynchronous notification to move up, so name 0 becomes empty along
         // with the count.
         r.notifications = 0;
         r.notification = "";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.bytes), c.expected);
  }
  // Shorter than the fixed part: nothing is read at all.
  const BuiltRecord full = base();
  // The UID at bytes 80 to 87 lies inside these 100 bytes and still reads as empty: a record
  // shorter than the fixed part is refused as a whole. GetRecordSize alone repeats the size that
  // was passed in.
  const std::vector<uint8_t> stub(full.bytes.begin(), full.bytes.begin() + 100);
  Operation op(reinterpret_cast<const Z::QB::DriverRecord*>(stub.data()), stub.size());
  EXPECT_EQ(op.GetOperationClassId(), 0u);
  EXPECT_STREQ(op.GetOperationUid(), "");
  EXPECT_EQ(op.GetValueCount(), 0u);
  EXPECT_EQ(op.GetRecordSize(), 100u);
}

TEST(Operation, ReadsRecordsAtAnyAlignment) {
  const BuiltRecord r = RecordBuilder::ProcessStart().Packed().Value(TypedValue::Int64(-9)).Build();
  // Heap blocks start at an even, aligned address, so shifting by 3 puts the record at an odd one.
  // Its fields of two or more bytes are then misaligned and must be read by copying.
  std::vector<uint8_t> shifted(r.Size() + 3);
  std::memcpy(shifted.data() + 3, r.bytes.data(), r.Size());
  const auto* record = reinterpret_cast<const Z::QB::DriverRecord*>(shifted.data() + 3);
  // Takes the record and the buffer it lies in, here the whole block with the 3 leading bytes.
  ASSERT_TRUE(Z::QB::ValidateDriverRecord(record, shifted.data(), shifted.size()));
  Operation op(record, r.Size());
  // ProcessStart fills indices 0 to 32, so the added value is number 33.
  EXPECT_EQ(op.GetValueInt64(33), -9);
  EXPECT_EQ(op.GetValueInt64(17), TestSupport::ProcessStartFacts{}.startTime);
  EXPECT_EQ(op.GetValueUInt32(1), TestSupport::ProcessStartFacts{}.pid);
  // Wide texts of an odd record are odd too: compare their bytes.
  const std::u16string dos = TestSupport::ProcessStartFacts{}.dosPath;
  ASSERT_EQ(op.GetValueWStringLength(13), dos.size());
  // The length counts UTF-16 units, so the byte count is twice that.
  EXPECT_EQ(std::memcmp(op.GetValueWString(13), dos.data(), 2 * dos.size()), 0);
  OperationVerdict v{};
  EXPECT_EQ(op.GetVerdict(0, &v), 0u);
  EXPECT_EQ(v.ActionID, 1u);
}

}  // namespace
