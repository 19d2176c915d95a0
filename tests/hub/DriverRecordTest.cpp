/*
 * Checks the two gates a driver record passes before it is read. ValidateDriverRecord tests that
 * the fixed 168 bytes, and whatever the offsets and counts lead to, lie inside a buffer;
 * CheckDriverRecord also tests the record's own size field and protocol header, and reports the
 * size. Records come from RecordBuilder, whose `at` positions tell the tests where to write.
 * Refusal tests first prove the record valid, then do one damage and expect a no, while other
 * tests place data exactly at the end to pin the limits from the accepting side.
 */
#include "hub/DriverRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/RecordBuilder.h"

namespace {

using TestSupport::BuiltRecord;
using TestSupport::ConditionItem;
using TestSupport::RecordBuilder;
using TestSupport::TypedValue;
using Z::QB::CheckDriverRecord;
using Z::QB::DriverRecord;
using Z::QB::ValidateDriverRecord;

// The buffer starts at the record itself and its length is that of the bytes, so a test that
// shortens `bytes` moves the limit without touching the record's size field.
bool Valid(const BuiltRecord& r) { return ValidateDriverRecord(r.Record(), r.bytes.data(), r.Size()); }

// A record with one of everything, each string long enough to damage.
RecordBuilder Everything() {
  // "narrow" is added after the values of the process start and so is the last one; the terminator
  // test relies on this when it takes valueData.back(). One condition and one notification have no
  // name, which must pass as well.
  RecordBuilder b = RecordBuilder::ProcessStart();
  b.TestVerdict({.action = 1, .result = 2, .resultType = 1, .mode = 1, .condition = 9});
  b.Value(TypedValue::String("narrow"));
  b.Condition({.name = "filter-one", .actions = 1, .type = Z::QB::kConditionFilter, .id = 5});
  b.Condition({.name = std::nullopt, .actions = 2});
  b.SyncNotification("sync-one").AsyncNotification("async-one").AsyncNotification(std::nullopt);
  return b;
}

TEST(DriverRecord, EveryKindTheBuilderMakesPassesTheCheck) {
  std::vector<TypedValue> allTypes = {
      TypedValue::NotSet(), TypedValue::Bool(true), TypedValue::Int8(-1), TypedValue::UInt8(1),
      TypedValue::Int16(-2), TypedValue::UInt16(2), TypedValue::Int32(-3), TypedValue::UInt32(3),
      TypedValue::Int64(-4), TypedValue::UInt64(4), TypedValue::Float32(1.5f), TypedValue::Float64(2.5),
      TypedValue::Char('c'), TypedValue::WChar(u'w'), TypedValue::String("s"), TypedValue::WString(u"w"),
  };
  for (uint8_t code = Z::QB::kTypeBoolArray; code <= Z::QB::kTypeLast; ++code) {
    // Three elements of the type's own width: for a uint32 array 3 * 4 = 12 bytes, passed on with
    // the count 3. The loop runs to kTypeLast, so a type added there is covered without a change
    // here.
    const std::vector<uint8_t> bytes(3 * Z::QB::RecordValueElementWidth(code), 0x5A);
    allTypes.push_back(TypedValue::Array(code, bytes.data(), bytes.size(), 3));
  }
  RecordBuilder typed = RecordBuilder().Class(7).Id(3);
  for (const TypedValue& v : allTypes) typed.Value(v);

  const struct {
    const char* what;
    RecordBuilder builder;
  } cases[] = {
      {"bare", RecordBuilder()},
      {"empty arrays", RecordBuilder().EmptyArrays()},
      {"process start", RecordBuilder::ProcessStart()},
      {"image load", RecordBuilder::ImageLoad()},
      {"process stop", RecordBuilder::ProcessStop(12)},
      {"every value type", typed},
      {"everything", Everything()},
      {"everything packed", Everything().Packed()},
      {"everything with unread bytes set", Everything().Unread(0xCC).ProtoTopByte(0x00)},
  };
  for (const auto& c : cases) {
    const BuiltRecord r = c.builder.Build();
    uint64_t size = 0;
    EXPECT_TRUE(CheckDriverRecord(r.bytes.data(), r.Size(), &size)) << c.what;
    // The reported size must be the whole record, which is what a caller would use to step past it
    // or to bound later reads.
    EXPECT_EQ(size, r.Size()) << c.what;
  }
}

TEST(DriverRecord, FixedPartMustLieInsideTheBuffer) {
  // All zeros passes here although the size field and the protocol header are zero too:
  // ValidateDriverRecord looks at reach alone, and an offset of 0 means the part is absent.
  std::vector<uint8_t> buffer(200, 0);
  const auto* base = buffer.data();
  auto at = [&](size_t d) { return reinterpret_cast<const DriverRecord*>(base + d); };
  EXPECT_TRUE(ValidateDriverRecord(at(0), base, 168)) << "168 bytes, every offset 0";
  EXPECT_FALSE(ValidateDriverRecord(at(0), base, 167));
  // 32 + 168 = 200, the buffer's size; from 33 on the fixed part would end at 201.
  EXPECT_TRUE(ValidateDriverRecord(at(32), base, 200)) << "ends exactly at the end";
  EXPECT_FALSE(ValidateDriverRecord(at(33), base, 200)) << "one byte past it";
  EXPECT_FALSE(ValidateDriverRecord(at(0), nullptr, 168));
  EXPECT_FALSE(ValidateDriverRecord(at(0), base + 1, 168)) << "record below base";
  EXPECT_FALSE(ValidateDriverRecord(at(0), base, 0));
  EXPECT_FALSE(ValidateDriverRecord(nullptr, base, 168));
}

// One damage done to a valid record; the check must then refuse it.
struct Damage {
  const char* what;
  // Kept as a builder, not as a built record, so each case damages fresh bytes of its own.
  RecordBuilder builder;
  std::function<void(BuiltRecord&)> apply;
};

TEST(DriverRecord, RefusesEveryReachOutsideTheRecord) {
  // Most offsets are aimed just past what fits, so an error of one in a limit shows up; the
  // largest 32-bit numbers are there for sums and products that would wrap around and look small.
  // The Packed cases lose their last bytes, so the part under test has to be the one that ends the
  // record.
  const Damage damages[] = {
      {"ProcessUID offset past the end", Everything(),
       [](BuiltRecord& r) { r.Put<uint32_t>(104, static_cast<uint32_t>(r.Size() - 7)); }},
      {"ProcessUID count one too many at the end", RecordBuilder().Packed().ProcessUid({1, 2, 3}),
       [](BuiltRecord& r) { r.Put<uint32_t>(r.at.processUid, 4); }},
      {"ProcessPath without room for its terminator", RecordBuilder().Packed().ProcessPath(u"abc"),
       [](BuiltRecord& r) { r.bytes.resize(r.Size() - 2); }},
      {"verdict items one more than fit", Everything(),
       [](BuiltRecord& r) {
         // The list is an 8-byte header followed by 48-byte items. With 100 bytes left after the
         // header two items fit (96), so the count becomes 100 / 48 + 1 = 3, which needs 144.
         r.Put<uint32_t>(r.at.verdicts, static_cast<uint32_t>((r.Size() - r.at.verdicts - 8) / 48 + 1));
       }},
      {"test verdict offset at the last byte", Everything(),
       [](BuiltRecord& r) { r.Put<uint32_t>(148, static_cast<uint32_t>(r.Size() - 1)); }},
      {"value count past the end", Everything(), [](BuiltRecord& r) { r.Put<uint32_t>(r.at.values, 1000); }},
      {"value type 29", Everything(), [](BuiltRecord& r) { r.bytes[r.at.value[0]] = 29; }},
      {"uint32 array one byte short",
       RecordBuilder().Packed().Value(TypedValue::Array<uint32_t>(Z::QB::kTypeUInt32Array, {1, 2, 3})),
       [](BuiltRecord& r) { r.bytes.resize(r.Size() - 1); }},
      {"wide string value count too large", Everything(),
       [](BuiltRecord& r) { r.Put<uint32_t>(r.at.valueData[12], 0x7FFFFFFF); }},
      {"nested value offset past the end", Everything(),
       [](BuiltRecord& r) { r.Put<uint32_t>(r.at.value[13] + 8, 0xFFFFFFF0); }},
      {"condition name offset past the end", Everything(),
       [](BuiltRecord& r) {
         // The first item follows the 8-byte header. Its name offset, 16 bytes into the item,
         // counts from the item and not from the record, so size minus item points exactly at the
         // record's end.
         const uint64_t item = r.at.conditions + 8;
         r.Put<uint32_t>(item + 16, static_cast<uint32_t>(r.Size() - item));
       }},
      {"condition name without room for its zero byte",
       RecordBuilder().Packed().Condition({.name = "abc"}),
       [](BuiltRecord& r) { r.bytes.resize(r.Size() - 1); }},
      {"sync notification items past the end", Everything(),
       [](BuiltRecord& r) { r.Put<uint32_t>(r.at.syncNotifications, 0xFFFFFFFF); }},
      {"async notification name count past the end", Everything(),
       [](BuiltRecord& r) { r.Put<uint32_t>(r.at.asyncName[0], 0xFFFFFFFF); }},
      {"every offset and count at its largest", Everything(),
       [](BuiltRecord& r) {
         // Seven neighbouring 4-byte fields, from 140 to 164, the last of the 168 fixed bytes.
         for (uint64_t field = 140; field < 168; field += 4) r.Put<uint32_t>(field, 0xFFFFFFFF);
       }},
  };
  for (const Damage& d : damages) {
    BuiltRecord r = d.builder.Build();
    // Without this a record that was invalid from the start would make the refusal below pass for
    // the wrong reason.
    ASSERT_TRUE(Valid(r)) << d.what;
    d.apply(r);
    EXPECT_FALSE(Valid(r)) << d.what;
  }
}

// Every text that readers hand out NUL-terminated must end in its zero.
TEST(DriverRecord, RefusesTextsWhoseTerminatorIsNotZero) {
  const Damage damages[] = {
      {"process path", Everything(),
       [](BuiltRecord& r) { r.Put<char16_t>(r.at.processPath + 8 + 2 * r.Get<uint32_t>(r.at.processPath), u'x'); }},
      {"narrow string value", Everything(),
       [](BuiltRecord& r) {
         // A text is an 8-byte header that starts with its count, then the characters, then the
         // zero. For "narrow" the count is 6, so the terminator is byte 8 + 6 = 14 of the data.
         const uint64_t data = r.at.valueData.back();
         r.bytes[data + 8 + r.Get<uint32_t>(data)] = 'x';
       }},
      {"wide string value, high byte", Everything(),
       [](BuiltRecord& r) {
         const uint64_t data = r.at.valueData[12];
         // Only the upper half of the two-byte terminator is changed. With a count of 3 it
         // occupies bytes 14 and 15 and byte 15 becomes 1, so a check that looked at the lower
         // byte alone would miss it.
         r.bytes[data + 8 + 2 * r.Get<uint32_t>(data) + 1] = 1;
       }},
      {"condition name", Everything(),
       [](BuiltRecord& r) { r.bytes[r.at.conditionName[0] + 8 + r.Get<uint32_t>(r.at.conditionName[0])] = '!'; }},
      {"notification name", Everything(),
       [](BuiltRecord& r) { r.bytes[r.at.syncName[0] + 8 + r.Get<uint32_t>(r.at.syncName[0])] = '!'; }},
  };
  for (const Damage& d : damages) {
    BuiltRecord r = d.builder.Build();
    ASSERT_TRUE(Valid(r)) << d.what;
    d.apply(r);
    EXPECT_FALSE(Valid(r)) << d.what;
  }
}

TEST(DriverRecord, AcceptsWhatEndsExactlyAtTheEnd) {
  const struct {
    const char* what;
    RecordBuilder builder;
  } cases[] = {
      {"uint32 array of 3 needs 8 + 12 bytes",
       RecordBuilder().Packed().Value(TypedValue::Array<uint32_t>(Z::QB::kTypeUInt32Array, {1, 2, 3}))},
      {"wide path and its terminator", RecordBuilder().Packed().ProcessPath(u"abc")},
      {"condition name and its zero byte", RecordBuilder().Packed().Condition({.name = "abc"})},
      {"string value of code 14 with offset 0", RecordBuilder().Value(TypedValue::Absent(Z::QB::kTypeString))},
      {"empty name: count 0, no terminator needed", RecordBuilder().Packed().SyncNotification("")},
  };
  for (const auto& c : cases) {
    const BuiltRecord r = c.builder.Build();
    EXPECT_TRUE(Valid(r)) << c.what;
  }
  // An empty array whose header is the buffer's last 8 bytes.
  BuiltRecord r = RecordBuilder().Build();
  // 168 + 8 = 176: the bytes added are zero, so the header at 168 has a count of 0 and nothing
  // needs to follow it. One byte fewer and the header itself no longer fits.
  r.bytes.resize(176, 0);
  r.Put<uint32_t>(156, 168);
  EXPECT_TRUE(Valid(r));
  r.bytes.resize(175);
  EXPECT_FALSE(Valid(r));
}

TEST(DriverRecord, ChecksNestedOffsetsFromTheBufferNotTheRecord) {
  // The record starts 40 bytes into the buffer; its offsets count from its own start.
  const BuiltRecord r = Everything().Build();
  // The filler is not zero, so a check that counted offsets from the buffer's start would not
  // happen to read harmless zeros.
  std::vector<uint8_t> buffer(40, 0xEE);
  buffer.insert(buffer.end(), r.bytes.begin(), r.bytes.end());
  const auto* record = reinterpret_cast<const DriverRecord*>(buffer.data() + 40);
  EXPECT_TRUE(ValidateDriverRecord(record, buffer.data(), buffer.size()));
  // The record's last part reaches its last byte, so losing one byte is enough to refuse it.
  EXPECT_FALSE(ValidateDriverRecord(record, buffer.data(), buffer.size() - 1));
}

TEST(DriverRecord, TheRecordIsBoundedByTheBytesReceived) {
  const BuiltRecord r = Everything().Build();
  uint64_t size = 0;
  EXPECT_FALSE(CheckDriverRecord(r.bytes.data(), r.Size() - 1, &size)) << "size field claims more than arrived";
  EXPECT_EQ(size, 0u);

  // More bytes than the record: only the record's own size is read.
  std::vector<uint8_t> longer = r.bytes;
  // The 64 extra bytes must neither be refused nor counted in the size.
  longer.resize(r.Size() + 64, 0);
  EXPECT_TRUE(CheckDriverRecord(longer.data(), longer.size(), &size));
  EXPECT_EQ(size, r.Size());

  // An offset past the record's size but inside the received bytes is outside the record.
  BuiltRecord reaching = RecordBuilder().Build();
  // 184 bytes arrive but the size field at 8 says 168, and the offset at 152 points to 168.
  // Bounded by the received bytes the part would fit; bounded by the record it lies outside.
  reaching.bytes.resize(168 + 16, 0);
  reaching.Put<uint32_t>(8, 168);
  reaching.Put<uint32_t>(152, 168);
  EXPECT_FALSE(CheckDriverRecord(reaching.bytes.data(), reaching.Size(), nullptr));

  EXPECT_FALSE(CheckDriverRecord(r.bytes.data(), 167, nullptr));
  EXPECT_FALSE(CheckDriverRecord(nullptr, 1000, nullptr));
  // A size field below the fixed 168 bytes is refused even though 168 bytes did arrive.
  EXPECT_FALSE(CheckDriverRecord(RecordBuilder().SizeField(167).Build().bytes.data(), 168, nullptr));
}

TEST(DriverRecord, ProtoHeaderIsComparedOnItsLowBits) {
  // The top byte may hold anything, so each of these values has to pass.
  for (uint8_t top : {0x00, 0xFF, 0x5A}) {
    const BuiltRecord r = RecordBuilder().ProtoTopByte(top).Build();
    EXPECT_TRUE(CheckDriverRecord(r.bytes.data(), r.Size(), nullptr)) << int(top);
  }
  for (size_t byte : {32, 34, 36, 40, 44}) {
    BuiltRecord r = RecordBuilder().Build();
    // Flipping a bit, instead of writing a value, makes sure the byte differs from what the
    // builder put there.
    r.bytes[byte] ^= 0x01;
    EXPECT_FALSE(CheckDriverRecord(r.bytes.data(), r.Size(), nullptr)) << byte;
  }
}

}  // namespace
