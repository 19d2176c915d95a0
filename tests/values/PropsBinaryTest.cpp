/*
 * Checks the binary form of a property collection byte by byte, and its way through memory,
 * streams and files. A record is a type byte, a flag byte, a 16-bit id and the value, low byte
 * first. Names are not in the data, so the same id dictionary has to serve writing and reading.
 * Binary and Read use the collection's own operations, while stream and file tests call
 * BinarySerializer directly. Other tests cut the data or make the disk and heaps fail: records
 * completed before a failure stay, and a failed save keeps the earlier file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cx/Wpp.h"
#include "platform/FileFaults.h"
#include "platform/LastError.h"
#include "tests/support/KitTrace.h"
#include "tests/support/MemoryIDs.h"
#include "tests/support/ProcessHeapFaults.h"
#include "tests/support/TempFolder.h"
#include "tests/values/PropsTestSupport.h"
#include "values/BinarySerializer.h"
#include "values/PropsV1.h"

namespace {

using Z::Props::BinarySerializer;
using Z::Props::IProps;
using Z::Props::View;
using ZTest::Hex;
using ZTest::HeldProps;

const View kEmpty{0, nullptr};

std::string Text(const View* view) { return std::string(view->Chars(), view->length); }

// The binary form of a collection, through the collection's own operation.
std::vector<uint8_t> Binary(const IProps* props, Z::Props::IIDs* ids, bool onlyFlagged = false,
                            std::vector<const char*> skip = {}, uint32_t* rc = nullptr) {
  uint8_t* data = nullptr;
  // The odd start value shows whether ToBinary sets the size itself: when it hands out no block,
  // the size has to be 0.
  uint64_t size = 99;
  const uint32_t status = props->ToBinary(ids, &data, &size, onlyFlagged, skip.data(), skip.size());
  if (rc != nullptr) *rc = status;
  std::vector<uint8_t> bytes(data, data + (data != nullptr ? size : 0));
  if (data == nullptr) {
    EXPECT_EQ(size, 0u);
  }
  // The block came from ToBinary and goes back through FreeBinary once it has been copied. This
  // also runs with a null pointer when there was nothing to write.
  props->FreeBinary(data);
  return bytes;
}

// Reads exactly these bytes from a block of their own size, so that a read past them shows.
uint32_t Read(IProps* props, Z::Props::IIDs* ids, const std::vector<uint8_t>& bytes, bool keep = true) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return props->FromBinary(ids, bytes.empty() ? nullptr : block.get(), bytes.size(), keep);
}

struct RecordCase {
  const char* what;
  void (*set)(IProps*);
  const char* bytes;  // the record of the property "p", id 1, flag 1
};

// After type, flag and id, a single value follows at its own width: 1234 is 0x04D2 and is stored
// as D2 04 00 00. A text has a 16-bit length in units, then the units and a terminator the length
// leaves out, so "ab" is 0200 616200. A blob has a length and no terminator. Arrays begin with
// their element count, and the items of text and blob arrays repeat the text or blob layout. An
// empty text still has its terminator; an empty array is just its count.
const RecordCase kRecords[] = {
    {"bool", [](IProps* p) { p->SetBool("p", true); }, "01 01 0100 01"},
    {"i8", [](IProps* p) { p->SetInt8("p", int8_t{-2}); }, "02 01 0100 FE"},
    {"u8", [](IProps* p) { p->SetUInt8("p", uint8_t{200}); }, "03 01 0100 C8"},
    {"i16", [](IProps* p) { p->SetInt16("p", int16_t{-2}); }, "04 01 0100 FEFF"},
    {"u16", [](IProps* p) { p->SetUInt16("p", uint16_t{0x1234}); }, "05 01 0100 3412"},
    {"i32", [](IProps* p) { p->SetInt32("p", -2); }, "06 01 0100 FEFFFFFF"},
    {"u32", [](IProps* p) { p->SetUInt32("p", 1234u); }, "07 01 0100 D2040000"},
    {"i64", [](IProps* p) { p->SetInt64("p", int64_t{-2}); }, "08 01 0100 FEFFFFFFFFFFFFFF"},
    {"u64", [](IProps* p) { p->SetUInt64("p", uint64_t{0x0102030405060708}); }, "09 01 0100 0807060504030201"},
    {"f32", [](IProps* p) { p->SetFloat("p", 1.5f); }, "0A 01 0100 0000C03F"},
    {"f64", [](IProps* p) { p->SetDouble("p", 1.5); }, "0B 01 0100 000000000000F83F"},
    {"chr", [](IProps* p) { p->SetChar("p", 'A'); }, "0C 01 0100 41"},
    {"wchr", [](IProps* p) { p->SetWChar("p", u'\u20AC'); }, "0D 01 0100 AC20"},
    {"str", [](IProps* p) { p->SetString("p", "ab"); }, "0E 01 0100 0200 616200"},
    {"empty str", [](IProps* p) { p->SetString("p", ""); }, "0E 01 0100 0000 00"},
    {"wstr", [](IProps* p) { p->SetWString("p", u"a\u20AC"); }, "0F 01 0100 0200 6100AC20 0000"},
    {"empty wstr", [](IProps* p) { p->SetWString("p", u""); }, "0F 01 0100 0000 0000"},
    {"bin", [](IProps* p) { p->SetBlob("p", "\x01\x02\x03", 3); }, "10 01 0100 0300 010203"},
    {"empty bin", [](IProps* p) { p->SetBlob("p", "", 0); }, "10 01 0100 0000"},
    {"bool[]", [](IProps* p) { const bool b[] = {true, false}; p->SetBoolArray("p", b, 2); }, "11 01 0100 0200 0100"},
    {"i8[]", [](IProps* p) { const int8_t v[] = {-1}; p->SetInt8Array("p", v, 1); }, "12 01 0100 0100 FF"},
    {"u8[] empty", [](IProps* p) { p->SetUInt8Array("p", nullptr, 0); }, "13 01 0100 0000"},
    {"i16[]", [](IProps* p) { const int16_t v[] = {-1, 2}; p->SetInt16Array("p", v, 2); }, "14 01 0100 0200 FFFF0200"},
    {"u16[]", [](IProps* p) { const uint16_t v[] = {0xABCD}; p->SetUInt16Array("p", v, 1); }, "15 01 0100 0100 CDAB"},
    {"i32[]", [](IProps* p) { const int32_t v[] = {-1}; p->SetInt32Array("p", v, 1); }, "16 01 0100 0100 FFFFFFFF"},
    {"u32[]", [](IProps* p) { const uint32_t v[] = {1, 2}; p->SetUInt32Array("p", v, 2); }, "17 01 0100 0200 01000000 02000000"},
    {"i64[]", [](IProps* p) { const int64_t v[] = {-1}; p->SetInt64Array("p", v, 1); }, "18 01 0100 0100 FFFFFFFFFFFFFFFF"},
    {"u64[]", [](IProps* p) { const uint64_t v[] = {1}; p->SetUInt64Array("p", v, 1); }, "19 01 0100 0100 0100000000000000"},
    {"f32[]", [](IProps* p) { const float v[] = {1.5f}; p->SetFloatArray("p", v, 1); }, "1A 01 0100 0100 0000C03F"},
    {"f64[]", [](IProps* p) { const double v[] = {-0.0}; p->SetDoubleArray("p", v, 1); }, "1B 01 0100 0100 0000000000000080"},
    {"chr[]", [](IProps* p) { p->SetCharArray("p", "xy", 2); }, "1C 01 0100 0200 7879"},
    {"wchr[]", [](IProps* p) { p->SetWCharArray("p", u"A", 1); }, "1D 01 0100 0100 4100"},
    {"str[]", [](IProps* p) { const View v[] = {{1, "a"}, {0, ""}}; p->SetStringArray("p", v, 2); },
     "1E 01 0100 0200 0100 6100 0000 00"},
    {"wstr[]", [](IProps* p) { const View v[] = {{1, u"b"}}; p->SetWStringArray("p", v, 1); },
     "1F 01 0100 0100 0100 6200 0000"},
    {"bin[]", [](IProps* p) { const View v[] = {{2, "\x01\x02"}, {0, nullptr}}; p->SetBlobArray("p", v, 2); },
     "20 01 0100 0200 0200 0102 0000"},
    {"str[] empty", [](IProps* p) { p->SetStringArray("p", nullptr, 0); }, "1E 01 0100 0000"},
};

TEST(PropsBinary, EveryTypeHasItsExactRecordAndReadsBack) {
  // A new dictionary for each case gives p the id 1 again, which the expected bytes rely on.
  for (const RecordCase& c : kRecords) {
    TestSupport::MemoryIDs ids;
    HeldProps p;
    c.set(p.get());
    p->SetFlag("p", 1);
    const std::vector<uint8_t> bytes = Binary(p.get(), &ids);
    EXPECT_EQ(bytes, Hex(c.bytes)) << c.what;
    HeldProps back;
    back->SetBool("other", true);
    ASSERT_EQ(Read(back.get(), &ids, bytes, false), 0u) << c.what;
    EXPECT_TRUE(back->Equals(p.get())) << c.what;
    EXPECT_EQ(back->GetFlag("p", nullptr), 1) << c.what;
  }
}

TEST(PropsBinary, TheStoredExampleReadsBackAsAFlaggedUInt32) {
  TestSupport::MemoryIDs ids;
  ids.Preset("pid", 7);
  HeldProps p;
  p->SetUInt32("pid", 1234u);
  p->SetFlag("pid", 1);
  EXPECT_EQ(Binary(p.get(), &ids), Hex("07 01 07 00 D2 04 00 00"));
  HeldProps back;
  ASSERT_EQ(Read(back.get(), &ids, Hex("07 01 07 00 D2 04 00 00")), 0u);
  uint32_t status = 99;
  EXPECT_EQ(back->GetUInt32("pid", &status, 0), 1234u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(back->GetFlag("pid", nullptr), 1);
}

TEST(PropsBinary, RecordsFollowTheCollectionsOrderWithFreshIds) {
  TestSupport::MemoryIDs ids;
  HeldProps p;
  // Set in the order bb, a, ccc but written as a, bb, ccc. Ids are handed out while writing, so a
  // gets 1 although it was set second.
  p->SetUInt8("bb", uint8_t{2});
  p->SetUInt8("a", uint8_t{1});
  p->SetUInt8("ccc", uint8_t{3});
  p->SetFlag("ccc", 2);
  EXPECT_EQ(Binary(p.get(), &ids), Hex("03 00 0100 01  03 00 0200 02  03 02 0300 03"));
  EXPECT_EQ(ids.Size(), 3u);
  // The same dictionary gives the same ids again.
  EXPECT_EQ(Binary(p.get(), &ids), Hex("03 00 0100 01  03 00 0200 02  03 02 0300 03"));

  HeldProps empty;
  uint32_t rc = 99;
  EXPECT_TRUE(Binary(empty.get(), &ids, false, {}, &rc).empty());
  EXPECT_EQ(rc, 0u);
  HeldProps untouched;
  untouched->SetBool("keep", true);
  EXPECT_EQ(Read(untouched.get(), &ids, {}), 0u);
  EXPECT_EQ(untouched->Count(), 1u);
}

TEST(PropsBinary, OnlyFlaggedAndSkippedPropertiesAreLeftOut) {
  TestSupport::MemoryIDs ids;
  ids.Preset("file.path", 1);
  ids.Preset("size", 2);
  ids.Preset("note", 3);
  HeldProps p;
  p->SetString("file.path", "C:\\x");
  p->SetFlag("file.path", 1);
  p->SetUInt64("size", uint64_t{5});
  p->SetFlag("size", 1);
  p->SetBool("note", true);
  // The unflagged note is left out. size comes before file.path although it was set later. The
  // text has length 4, and its terminator follows as a fifth byte.
  EXPECT_EQ(Binary(p.get(), &ids, true), Hex("09 01 0200 0500000000000000  0E 01 0100 0400 433A5C7800"));
  // A null entry and a name the collection lacks are both tolerated in the skip list. With the
  // flag filter off, note is written too, ahead of size.
  EXPECT_EQ(Binary(p.get(), &ids, false, {"file.path", nullptr, "other"}),
            Hex("01 00 0300 01  09 01 0200 0500000000000000"));
  uint32_t rc = 99;
  EXPECT_TRUE(Binary(p.get(), &ids, true, {"file.path", "size"}, &rc).empty());
  EXPECT_EQ(rc, 0u);
}

TEST(PropsBinary, APropertyWithoutAnIdIsLeftOutAndTraced) {
  TestSupport::KitTrace trace(Z::Wpp::kLevelInformation, Z::Wpp::kAreaComponents);
  TestSupport::MemoryIDs ids;
  ids.Refuse("b");
  HeldProps p;
  p->SetUInt8("a", uint8_t{1});
  p->SetUInt8("b", uint8_t{2});
  p->SetUInt8("c", uint8_t{3});
  uint32_t rc = 99;
  // The name without an id uses up no number, so c gets 2. The loss does not show in the status,
  // which is 0; the trace event carries the name and the code 23.
  EXPECT_EQ(Binary(p.get(), &ids, false, {}, &rc), Hex("03 00 0100 01  03 00 0200 03"));
  EXPECT_EQ(rc, 0u);
  const auto events = trace.Records(Z::Props::BinaryTraceId::kPropertyLeftOut);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(TestSupport::DataText(events[0].data[0]), "b");
  EXPECT_EQ(TestSupport::DataAs<uint32_t>(events[0].data[1]), 23u);
}

TEST(PropsBinary, RecordsOfUnknownIdsAreDroppedAndTheRestIsRead) {
  TestSupport::KitTrace trace(Z::Wpp::kLevelInformation, Z::Wpp::kAreaComponents);
  TestSupport::MemoryIDs ids;
  ids.Preset("a", 1);
  ids.Preset("c", 3);
  HeldProps p;
  // The dictionary does not know id 9 of the middle record. A record has no total length, so the
  // reader has to walk the dropped value by its type: count 1, length 2, two characters and a
  // terminator, seven bytes after the header. A wrong step there would spoil the reading of c.
  EXPECT_EQ(Read(p.get(), &ids, Hex("03 00 0100 01  1E 01 0900 0100 0200 787900  0E 01 0300 0100 7A00")), 0u);
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_EQ(p->GetUInt8("a", nullptr, 0), 1);
  EXPECT_EQ(Text(p->GetString("c", nullptr, &kEmpty)), "z");
  const auto events = trace.Records(Z::Props::BinaryTraceId::kRecordDropped);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(TestSupport::DataAs<uint16_t>(events[0].data[0]), 9u);
}

TEST(PropsBinary, ReadingReplacesRetypesAndTakesTheStoredFlag) {
  TestSupport::MemoryIDs ids;
  ids.Preset("x", 1);
  HeldProps p;
  p->SetString("x", "text");
  p->SetFlag("x", 1);
  p->SetBool("kept", true);
  ASSERT_EQ(Read(p.get(), &ids, Hex("06 02 0100 05000000")), 0u);
  EXPECT_EQ(p->GetInt32("x", nullptr, 0), 5);
  EXPECT_EQ(p->GetFlag("x", nullptr), 2);
  // Read leaves keep true by default, so a property the data does not mention stays. The next call
  // passes false and it goes; there the stored flag 0 also replaces the earlier 2.
  EXPECT_TRUE(p->Has("kept"));
  ASSERT_EQ(Read(p.get(), &ids, Hex("06 00 0100 05000000"), false), 0u);
  EXPECT_FALSE(p->Has("kept"));
  EXPECT_EQ(p->GetFlag("x", nullptr), 0);
}

TEST(PropsBinary, NamesOfOneCaseShareAnIdAndTheLaterRecordWins) {
  // The dictionary treats Pid and pid as one name, while the collection holds them as two. Both
  // records therefore carry id 1 and read back under Pid, where the second record's 2 overwrites
  // the first one's 1.
  TestSupport::MemoryIDs ids;
  HeldProps p;
  p->SetUInt8("Pid", uint8_t{1});
  p->SetUInt8("pid", uint8_t{2});
  const std::vector<uint8_t> bytes = Binary(p.get(), &ids);
  EXPECT_EQ(bytes, Hex("03 00 0100 01  03 00 0100 02"));
  HeldProps back;
  ASSERT_EQ(Read(back.get(), &ids, bytes), 0u);
  EXPECT_EQ(back->Count(), 1u);
  EXPECT_EQ(back->GetUInt8("Pid", nullptr, 0), 2);
}

TEST(PropsBinary, BadTypeCodesAreRefusedAfterTheRecordsBefore) {
  TestSupport::MemoryIDs ids;
  ids.Preset("a", 1);
  // Valid codes run from 01 to 20 hex, so 00 and 21 lie just outside. The third record has the
  // unknown id 9 and no value, yet answers 16: its type is refused before the id could get it
  // dropped.
  for (const char* bad : {"00 00 0100 01", "21 00 0100 01", "FF 00 0900"}) {
    HeldProps p;
    std::vector<uint8_t> bytes = Hex("03 00 0100 07");
    const std::vector<uint8_t> tail = Hex(bad);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    EXPECT_EQ(Read(p.get(), &ids, bytes), 16u) << bad;
    EXPECT_EQ(p->GetUInt8("a", nullptr, 0), 7) << bad;
  }
}

// Two records, u32 "a" = 1234 and str[] "b" = {"ab"}, cut after every byte: 0 at a record
// boundary, 4 where a field would start, 11 inside a field.
TEST(PropsBinary, DataCutAnywhereGivesFourAtAFieldAndElevenInsideOne) {
  TestSupport::MemoryIDs ids;
  ids.Preset("a", 1);
  ids.Preset("b", 2);
  const std::vector<uint8_t> full = Hex("07 01 0100 D2040000  1E 00 0200 0100 0200 616200");
  ASSERT_EQ(full.size(), 19u);
  // Offsets where a field inside a record begins: flag 1, id 2 and value 4 of the first; flag 9,
  // id 10, count 12, item length 14 and characters 16 of the second. A cut at 12 leaves no byte of
  // the count and gives 4; at 13 half of it is there and the answer is 11. Offset 8 is missing
  // because it is a record boundary.
  const std::vector<size_t> fieldStarts = {1, 2, 4, 9, 10, 12, 14, 16};
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    uint32_t expected = 11;
    if (cut == 0 || cut == 8 || cut == 19) expected = 0;
    for (size_t start : fieldStarts) {
      if (cut == start) expected = 4;
    }
    HeldProps p;
    const std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(Read(p.get(), &ids, part), expected) << cut;
    // The first record is stored once its eight bytes are there, whatever follows. The second is
    // stored whole or not at all: at 18 bytes its terminator is missing and b does not appear.
    EXPECT_EQ(p->Has("a"), cut >= 8) << cut;
    EXPECT_EQ(p->Has("b"), cut == 19) << cut;
  }
}

TEST(PropsBinary, HugeCountsWithoutTheirDataEndTheRead) {
  TestSupport::MemoryIDs ids;
  ids.Preset("a", 1);
  // A count or length here claims more than follows, and the status depends on where the data
  // stops. In the second case one good item has been read when the next length is cut, so a partly
  // built array must not be stored or kept in memory.
  const struct {
    const char* bytes;
    uint32_t status;
  } cases[] = {
      {"1E 00 0100 FFFF", 4},              // 65535 texts, none there
      {"1E 00 0100 FFFF 0100 6100 02", 11},  // the second item's length is cut
      {"19 00 0100 FFFF 010203", 11},      // 65535 u64 in three bytes
      {"0F 00 0100 FFFF", 4},              // a wide text of 65535 units, none there
      {"10 00 0900 FFFF 00", 11},          // an unknown id's blob is still measured
      {"20 00 0100 0200 0100 AA FFFF", 4},  // the second blob's bytes would start here
      {"20 00 0100 0200 0100 AA FFFF 00", 11},
  };
  // Taken before the loop: the collections made inside it are gone by its end, so an equal count
  // shows that no failed read kept memory.
  const uint64_t blocks = ZTest::PropsHeapBlocks();
  for (const auto& c : cases) {
    HeldProps p;
    EXPECT_EQ(Read(p.get(), &ids, Hex(c.bytes)), c.status) << c.bytes;
    EXPECT_EQ(p->Count(), 0u) << c.bytes;
  }
  EXPECT_EQ(ZTest::PropsHeapBlocks(), blocks);
}

TEST(PropsBinary, RandomBytesNeverReadPastTheirEnd) {
  TestSupport::MemoryIDs ids;
  for (uint16_t id = 1; id <= 8; ++id) ids.Preset("n" + std::to_string(id), id);
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes(random() % 64);
    for (uint8_t& b : bytes) {
      b = static_cast<uint8_t>(random());
      // Mostly valid type codes and known ids, so that reads go deep.
      if (random() % 3 == 0) b = static_cast<uint8_t>(random() % 34);
    }
    HeldProps p;
    const uint32_t status = Read(p.get(), &ids, bytes);
    EXPECT_TRUE(status == 0 || status == 4 || status == 11 || status == 16) << status;
  }
}

// Writes into a string, taking at most `step` bytes per call, or failing with `fail`.
class StringOutput final : public Z::IO::IOutputStream {
 public:
  // A step of 0 takes nothing yet answers success, which plays a stream that is stuck.
  explicit StringOutput(uint64_t step = UINT64_MAX, uint32_t fail = 0) : step_(step), fail_(fail) {}
  bool IsOpen() override { return true; }
  uint32_t Write(const void* bytes, uint64_t length, uint64_t& written) override {
    ++writes;
    if (fail_ != 0) return fail_;
    written = length < step_ ? length : step_;
    text.append(static_cast<const char*>(bytes), written);
    return 0;
  }
  uint32_t GetSize(uint64_t& size) override {
    size = text.size();
    return 0;
  }
  uint32_t Flush() override { return 19; }
  Platform::HANDLE GetHandle() override { return nullptr; }

  std::string text;
  int writes = 0;

 private:
  uint64_t step_;
  uint32_t fail_;
};

// Reads a string, giving at most `step` bytes per call and claiming `size` bytes.
class StringInput final : public Z::IO::IInputStream {
 public:
  // size is what GetSize claims and may differ from the text's true length, so a test can play a
  // stream that ends early.
  StringInput(std::string text, uint64_t size, uint64_t step = UINT64_MAX)
      : text_(std::move(text)), size_(size), step_(step) {}
  bool IsOpen() override { return true; }
  uint32_t Read(void* buffer, uint64_t length, uint64_t& read) override {
    const uint64_t left = text_.size() - at_;
    if (left == 0) return 4;
    read = length < left ? length : left;
    if (read > step_) read = step_;
    std::memcpy(buffer, text_.data() + at_, read);
    at_ += read;
    return 0;
  }
  bool IsEOF() override { return at_ == text_.size(); }
  uint32_t GetSize(uint64_t& size) override {
    size = size_;
    return 0;
  }
  uint32_t GetPosition(uint64_t& offset) override {
    offset = at_;
    return 0;
  }
  uint32_t Seek(uint64_t offset) override {
    at_ = offset;
    return 0;
  }
  Platform::HANDLE GetHandle() override { return nullptr; }

 private:
  std::string text_;
  uint64_t size_;
  uint64_t step_;
  uint64_t at_ = 0;
};

// Holds one serializer reference, released when the test ends, and one dictionary for both
// directions, so ids given out by a write resolve in the read after it.
class PropsBinaryStreams : public ::testing::Test {
 protected:
  PropsBinaryStreams() : serializer_(BinarySerializer::Create()) {}
  ~PropsBinaryStreams() override { serializer_->Release(); }

  BinarySerializer* serializer_;
  TestSupport::MemoryIDs ids_;
};

TEST_F(PropsBinaryStreams, StreamsTakeTheWholeFormThroughShortWritesAndReads) {
  HeldProps p;
  p->SetString("name", "value");
  p->SetUInt32("pid", 7u);
  p->SetFlag("pid", 1);
  // The form is 20 bytes, 8 for pid and 12 for name. At 3 bytes a call it takes at least seven
  // writes, so the serializer has to carry on after a short one.
  StringOutput out(3);
  ASSERT_EQ(serializer_->WriteToStream(p.get(), &ids_, &out, false, nullptr, 0), 0u);
  const std::vector<uint8_t> expected = Binary(p.get(), &ids_);
  EXPECT_EQ(std::vector<uint8_t>(out.text.begin(), out.text.end()), expected);
  EXPECT_GT(out.writes, 1);

  HeldProps back;
  StringInput in(out.text, out.text.size(), 2);
  ASSERT_EQ(serializer_->ReadFromStream(back.get(), &ids_, &in), 0u);
  EXPECT_TRUE(back->Equals(p.get()));
  EXPECT_EQ(back->GetFlag("pid", nullptr), 1);
}

TEST_F(PropsBinaryStreams, StreamFailuresAndShortStreamsAreReported) {
  HeldProps p;
  p->SetUInt32("pid", 7u);
  StringOutput failing(UINT64_MAX, 13);
  EXPECT_EQ(serializer_->WriteToStream(p.get(), &ids_, &failing, false, nullptr, 0), 13u);
  // A stream that accepts nothing without failing must end in 11 rather than in an endless loop.
  StringOutput stuck(0);
  EXPECT_EQ(serializer_->WriteToStream(p.get(), &ids_, &stuck, false, nullptr, 0), 11u);
  // Nothing to write is no write at all.
  StringOutput untouched;
  EXPECT_EQ(serializer_->WriteToStream(p.get(), &ids_, &untouched, true, nullptr, 0), 0u);
  EXPECT_EQ(untouched.writes, 0);

  const std::vector<uint8_t> bytes = Binary(p.get(), &ids_);
  const std::string text(bytes.begin(), bytes.end());
  HeldProps back;
  // The stream claims one byte more than it gives. The record itself is complete, yet nothing
  // reaches the collection: a stream shorter than its announced size is refused as a whole.
  StringInput shortStream(text, text.size() + 1);
  EXPECT_EQ(serializer_->ReadFromStream(back.get(), &ids_, &shortStream), 12u);
  EXPECT_EQ(back->Count(), 0u);
  StringInput empty("", 0);
  EXPECT_EQ(serializer_->ReadFromStream(back.get(), &ids_, &empty), 0u);
}

TEST_F(PropsBinaryStreams, FilesRoundTripTheFlaggedProperties) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "props.bin";
  HeldProps p;
  p->SetString("kept", "yes");
  p->SetFlag("kept", 1);
  p->SetString("dropped", "no");
  // SaveToFile has no filter argument and stores the flagged property alone, which is why
  // "dropped" does not come back.
  ASSERT_EQ(serializer_->SaveToFile(p.get(), &ids_, path.c_str()), 0u);
  HeldProps back;
  ASSERT_EQ(serializer_->LoadFromFile(back.get(), &ids_, path.c_str()), 0u);
  EXPECT_EQ(back->Count(), 1u);
  EXPECT_EQ(Text(back->GetString("kept", nullptr, &kEmpty)), "yes");
  EXPECT_EQ(std::filesystem::directory_iterator(folder.Path())->path().filename(), "props.bin");

  const std::u16string wide(path.begin(), path.end());
  HeldProps none;
  // An empty collection still makes a file, here replacing the earlier one with zero bytes.
  // Loading it succeeds and changes nothing: "kept" stays from the load before.
  ASSERT_EQ(serializer_->SaveToFile(none.get(), &ids_, wide.c_str()), 0u);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  ASSERT_EQ(serializer_->LoadFromFile(back.get(), &ids_, wide.c_str()), 0u);
  EXPECT_EQ(back->Count(), 1u);

  EXPECT_EQ(serializer_->LoadFromFile(back.get(), &ids_, (folder / "missing.bin").c_str()), 13u);
  EXPECT_EQ(serializer_->SaveToFile(p.get(), &ids_, (folder / "no/such/folder.bin").c_str()), 13u);
}

class PropsBinaryHeap : public TestSupport::ProcessHeapFaults {};

TEST_F(PropsBinaryHeap, AFailedSaveLeavesTheFileSavedBefore) {
  TestSupport::TempFolder folder;
  TestSupport::MemoryIDs ids;
  const std::string path = folder / "props.bin";
  HeldProps p;
  p->SetUInt32("pid", 1u);
  p->SetFlag("pid", 1);
  // Created before allocations are made to fail, so that the save is what runs out of memory.
  BinarySerializer* serializer = BinarySerializer::Create();
  ASSERT_EQ(serializer->SaveToFile(p.get(), &ids, path.c_str()), 0u);
  const std::string before = folder.Read("props.bin");
  p->SetUInt32("pid", 2u);
  FailAll();
  EXPECT_EQ(serializer->SaveToFile(p.get(), &ids, path.c_str()), 11u);
  // An address that is compared but not read through. With the size of 5 it shows that a failed
  // write leaves both results as they were.
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  uint64_t size = 5;
  EXPECT_EQ(serializer->WriteToMemory(p.get(), &ids, &data, &size, false, nullptr, 0), 11u);
  EXPECT_EQ(data, reinterpret_cast<uint8_t*>(1));  // nothing stored
  EXPECT_EQ(size, 5u);
  Heal();
  serializer->Release();
  EXPECT_EQ(folder.Read("props.bin"), before);
}

// The disk refusing the bytes must not pass for a save, nor cost the file saved before.
TEST_F(PropsBinaryStreams, ADiskFailureLeavesTheFileSavedBeforeAndAnswersTheStep) {
  TestSupport::TempFolder folder;
  const std::string path = folder / "props.bin";
  HeldProps p;
  p->SetUInt32("pid", 1u);
  p->SetFlag("pid", 1);
  ASSERT_EQ(serializer_->SaveToFile(p.get(), &ids_, path.c_str()), 0u);
  const std::string before = folder.Read("props.bin");
  p->SetUInt32("pid", 2u);
  // A refused write and a refused flush answer different codes, so the caller can tell the steps
  // apart. Either one has to stop the save before the earlier file is replaced.
  const struct {
    Platform::FileFaults::Call call;
    uint32_t status;
  } cases[] = {{Platform::FileFaults::kWriteFile, 13}, {Platform::FileFaults::kFlushFileBuffers, 23}};
  for (const auto& c : cases) {
    Platform::FileFaults::Fail(c.call, Platform::kErrorGenFailure);
    EXPECT_EQ(serializer_->SaveToFile(p.get(), &ids_, path.c_str()), c.status);
    Platform::FileFaults::Reset();
    EXPECT_EQ(folder.Read("props.bin"), before);
    EXPECT_FALSE(folder.Exists("props.bin.tmp"));
  }
  ASSERT_EQ(serializer_->SaveToFile(p.get(), &ids_, path.c_str()), 0u);
  EXPECT_NE(folder.Read("props.bin"), before);
}

}  // namespace

namespace {

class PropsBinaryPrivateHeaps : public ::testing::Test {
 protected:
  void TearDown() override { ZTest::Heal(); }
  static void Fail(uint64_t index) {
    // The lambda keeps its own copy of the handle, because it is called after this function has
    // returned. Allocations from other heaps are not made to fail.
    Platform::HANDLE heap = Z::ZMem::Heap(index).heap;
    Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
  }
};

TEST_F(PropsBinaryPrivateHeaps, WithoutASerialiserTheCollectionAnswers22AndKeepsItsProperties) {
  TestSupport::MemoryIDs ids;
  HeldProps p;
  p->SetUInt32("pid", 1u);
  Fail(Z::ZMem::kObjMgr);
  uint8_t* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(p->ToBinary(&ids, &data, &size, false, nullptr, 0), 22u);
  // keep is false here, but the failure comes before the collection is emptied, so pid survives.
  EXPECT_EQ(p->FromBinary(&ids, "", 0, false), 22u);
  ZTest::Heal();
  EXPECT_TRUE(p->Has("pid"));
}

TEST_F(PropsBinaryPrivateHeaps, ReadingWithoutTemporaryMemoryAnswers22) {
  TestSupport::MemoryIDs ids;
  ids.Preset("a", 1);
  ids.Preset("b", 2);
  HeldProps p;
  p->SetBool("a", false);
  p->SetBool("b", false);  // the names are there: only the values need memory
  BinarySerializer* serializer = BinarySerializer::Create();
  // The first record is a single value and needs no memory. The second is a text array, which
  // does, so reading from memory fails there.
  const std::vector<uint8_t> bytes = Hex("07 01 0100 05000000  1E 00 0200 0100 0100 6100");
  Fail(Z::ZMem::kProps);
  EXPECT_EQ(serializer->ReadFromMemory(p.get(), &ids, bytes.data(), bytes.size()), 22u);
  const std::string text(bytes.begin(), bytes.end());
  StringInput in(text, text.size());
  EXPECT_EQ(serializer->ReadFromStream(p.get(), &ids, &in), 22u);
  ZTest::Heal();
  serializer->Release();
  EXPECT_EQ(p->GetUInt32("a", nullptr, 0), 5u);  // the record before stays
  EXPECT_EQ(p->GetFlag("a", nullptr), 1);
  // Type 1 is bool: the record that failed has not touched the old value of b.
  EXPECT_TRUE(p->IsType(1, "b"));
}

}  // namespace
