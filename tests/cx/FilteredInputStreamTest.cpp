/*
 * Feeds FilteredInputStream with stored records and checks the plain bytes, codes and messages
 * that come out, then does the same for Copy. A record is two four-byte lengths, plain and
 * filtered, followed by the filtered bytes; the flip filter inverts the data and adds one marker
 * byte. Records come from Store, which runs the real output stream, or from FlipRecord, which
 * builds them by hand so they can be cut or damaged. ReadAll drains a stream and keeps its last
 * result. The central rule is that data may end between records (code 4) but not inside one (code
 * 12).
 */
#include "cx/FilteredInputStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cx/Copy.h"
#include "cx/DynMemPool.h"
#include "cx/FilteredOutputStream.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "tests/support/ProcessHeapFaults.h"
#include "tests/support/StreamFakes.h"

namespace CX::IO {
namespace {

using TestSupport::FlipInputFilter;
using TestSupport::FlipOutputFilter;
using TestSupport::MakeRecord;
using TestSupport::SampleBytes;

// The stored form of `plain` through the flip filter.
std::string Store(const std::string& plain) {
  // The inner block matters: leaving it destroys the filter stream, which sends its last chunk
  // into the string. Copying the string before that would lose up to a chunk of data.
  CX::String stored;
  MemOutputStream sink(stored);
  {
    FilteredOutputStream out(std::make_unique<FlipOutputFilter>(), &sink);
    uint64_t written = 0;
    EXPECT_EQ(out.Write(plain.data(), plain.size(), written).code, 0u);
  }
  return std::string(stored.data(), stored.size());
}

// A record of the flip filter, by hand.
std::string FlipRecord(const std::string& plain) {
  // "abc" becomes the lengths 3 and 4, three inverted bytes and a marker of 3, 12 bytes in total.
  // The marker holds just the low eight bits of the length.
  std::string bytes;
  for (char c : plain) bytes.push_back(static_cast<char>(~c));
  bytes.push_back(static_cast<char>(plain.size()));
  return MakeRecord(static_cast<uint32_t>(plain.size()), static_cast<uint32_t>(bytes.size()), bytes);
}

// Reads everything in steps of `step` bytes; the last result and the bytes handed out.
Result ReadAll(IInputStream& in, uint64_t step, std::string& out) {
  // A step of 0 is not allowed: before the end an empty read succeeds, so the loop would not
  // finish.
  std::vector<char> buffer(step);
  for (;;) {
    uint64_t read = 0;
    Result r = in.Read(buffer.data(), step, read);
    // Appended before the result is checked, because the read that reports the end or a failure
    // may carry bytes too.
    out.append(buffer.data(), read);
    if (!r.IsOk()) return r;
  }
}

// An input stream that fails on a chosen read and otherwise serves a string.
class FailingInputStream : public IInputStream {
 public:
  // Reads are counted from 1, so 0 means that none fails.
  FailingInputStream(std::string data, size_t failOnRead) : data_(std::move(data)), failOnRead_(failOnRead) {}
  Result Read(void* buffer, uint64_t length, uint64_t& read) override {
    read = 0;
    // The failing read takes no data, and reads after it go on from the same place.
    if (++reads_ == failOnRead_) return Result::Text(13, "ReadFile failed with error 5");
    const uint64_t count = std::min<uint64_t>(length, data_.size() - at_);
    // Covers an empty request as well as the end of the data.
    if (count == 0) return Result::Text(4, "End of stream reached");
    std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
    read = count;
    return Result::Ok();
  }
  Result Seek(uint64_t) override { return Result::Code(19); }
  Result GetPosition(uint64_t& offset) override {
    offset = at_;
    return Result::Ok();
  }
  Result GetSize(uint64_t& size) override {
    size = data_.size();
    return Result::Ok();
  }
  bool IsEOF() override { return at_ >= data_.size(); }
  bool IsOpen() override { return true; }
  const char* GetName() override { return "failing"; }

 private:
  std::string data_;
  size_t failOnRead_;
  size_t reads_ = 0;
  size_t at_ = 0;
};

TEST(FilteredInputStream, RoundTripsAcrossChunkSizes) {
  // The sizes lie around the 64 KiB chunk, where the number of records changes: 65536 bytes make
  // one record, 65537 make two.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{5 * 65536 + 17}}) {
    const std::string plain = SampleBytes(size, static_cast<uint32_t>(size));
    const std::string stored = Store(plain);
    for (uint64_t step : {uint64_t{1}, uint64_t{7777}, uint64_t{65536}, uint64_t{1} << 20}) {
      // Single-byte steps through the largest size would mean 327697 reads.
      if (step == 1 && size > 65537) continue;
      MemInputStream next(stored.data(), stored.size());
      FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
      std::string restored;
      const Result r = ReadAll(in, step, restored);
      EXPECT_EQ(r.code, 4u) << size << "/" << step;
      EXPECT_STREQ(r.message, "End of stream reached");  // the next stream's own end
      EXPECT_EQ(restored.size(), plain.size()) << size << "/" << step;
      EXPECT_TRUE(restored == plain) << size << "/" << step;
      EXPECT_TRUE(in.IsEOF());
      uint64_t position = 0, total = 0;
      ASSERT_EQ(in.GetPosition(position).code, 0u);
      ASSERT_EQ(in.GetSize(total).code, 0u);
      // Position and size are counted in plain bytes; the stored form is longer by the record
      // headers and markers.
      EXPECT_EQ(position, size);
      EXPECT_EQ(total, size);
    }
  }
}

// The second read asks for 8 bytes and takes "cd" from the waiting record and "efg" from the next
// before it meets the end. The code is 4 although 5 bytes arrived, so a caller has to use the
// count before it acts on the code.
TEST(FilteredInputStream, EndInTheMiddleOfAReadHandsOutWhatThereWas) {
  const std::string stored = FlipRecord("abcd") + FlipRecord("efg");
  MemInputStream next(stored.data(), stored.size());
  FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
  char buffer[10] = {};
  uint64_t read = 0;
  ASSERT_EQ(in.Read(buffer, 2, read).code, 0u);
  EXPECT_FALSE(in.IsEOF());  // two bytes of the first record are still waiting
  Result r = in.Read(buffer + 2, 8, read);
  EXPECT_EQ(r.code, 4u);
  EXPECT_STREQ(r.message, "End of stream reached");
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::string(buffer, 7), "abcdefg");
  r = in.Read(buffer, 10, read);  // after the end: 4 of its own, without a message
  EXPECT_EQ(r.code, 4u);
  EXPECT_STREQ(r.message, "");
  EXPECT_EQ(read, 0u);
  // After the end even an empty read says 4; before it the same call succeeds.
  ASSERT_EQ(in.Read(buffer, 0, read).code, 4u);
}

// The first read that needs data passes on the next stream's own end, message included. From then
// on the stream answers by itself with an empty message.
TEST(FilteredInputStream, EmptyNextStreamIsACleanEnd) {
  MemInputStream next(nullptr, 0);
  FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
  // True before a read has met the end.
  EXPECT_TRUE(in.IsEOF());
  char c;
  uint64_t read = 9;
  ASSERT_EQ(in.Read(&c, 0, read).code, 0u);  // a read of nothing before the end
  Result r = in.Read(&c, 1, read);
  EXPECT_EQ(r.code, 4u);
  EXPECT_STREQ(r.message, "End of stream reached");
  r = in.Read(&c, 1, read);
  EXPECT_EQ(r.code, 4u);
  EXPECT_STREQ(r.message, "");
  EXPECT_EQ(read, 0u);
}

// Tries every cut. The records take 14, 10 and 12 bytes, so the clean cuts are 0, 14, 24 and 36,
// and the rest fall inside a header or a body.
TEST(FilteredInputStream, DataMayEndOnlyAtARecordBoundary) {
  const std::vector<std::string> parts = {"hello", "x", "abc"};
  std::string stored;
  std::vector<size_t> boundaries = {0};
  for (const std::string& p : parts) {
    stored += FlipRecord(p);
    boundaries.push_back(stored.size());
  }
  for (size_t cut = 0; cut <= stored.size(); ++cut) {
    // A block of exactly the cut length, so that reading past it is caught.
    const std::vector<char> data(stored.begin(), stored.begin() + cut);
    MemInputStream next(data.data(), data.size());
    FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
    std::string restored;
    const Result r = ReadAll(in, 3, restored);
    // Counts the records that lie completely before the cut. A cut at 20 leaves one whole record,
    // so "hello" and code 12 are expected.
    size_t whole = 0;
    while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= cut) ++whole;
    std::string expected;
    for (size_t i = 0; i < whole; ++i) expected += parts[i];
    const bool clean = boundaries[whole] == cut;
    EXPECT_EQ(r.code, clean ? 4u : 12u) << cut;
    if (!clean) {
      EXPECT_STREQ(r.message, "") << cut;
    }
    // Bytes of whole records are not lost to the error. With steps of 3 and a cut at 20, the
    // second read delivers "lo" together with code 12.
    EXPECT_EQ(restored, expected) << cut;
  }
}

TEST(FilteredInputStream, HeaderCutInsideAFilteredNextStreamIsNotAnEnd) {
  // The inner stream ends cleanly after two bytes of the outer stream's next header. It reports
  // that end with code 4 and two bytes; the outer stream must see a cut record in it.
  const std::string outer = FlipRecord("one") + FlipRecord("two");
  // The outer text has two records of 12 bytes. The cuts are 0, 14 (two bytes into the second
  // header), 21 (inside its body) and 24.
  for (size_t cut : {size_t{0}, outer.size() / 2 + 2, outer.size() - 3, outer.size()}) {
    // The inner record is complete whatever the cut, so the middle stream ends cleanly and the cut
    // shows in the outer record alone. With cut 0 it is a record of no plain bytes, which must not
    // be taken for damage.
    const std::string inner = FlipRecord(outer.substr(0, cut));
    MemInputStream bottom(inner.data(), inner.size());
    FilteredInputStream middle(std::make_unique<FlipInputFilter>(), &bottom);
    FilteredInputStream top(std::make_unique<FlipInputFilter>(), &middle);
    std::string restored;
    const Result r = ReadAll(top, 100, restored);
    const bool clean = cut == 0 || cut == outer.size();
    EXPECT_EQ(r.code, clean ? 4u : 12u) << cut;
    EXPECT_EQ(restored, clean && cut > 0 ? "onetwo" : (cut > 0 ? "one" : "")) << cut;
  }
}

TEST(FilteredInputStream, FailuresOfFilterAndNextStreamArePassedOn) {
  // A plain length that the record's bytes do not restore: the filter's 16.
  std::string bad = FlipRecord("abc");
  // Changes the low byte of the plain length from 3 to 4, while the record still restores three
  // bytes.
  bad[0] = 4;
  MemInputStream next(bad.data(), bad.size());
  FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
  char buffer[8];
  uint64_t read = 0;
  EXPECT_EQ(in.Read(buffer, 8, read).code, 16u);
  EXPECT_EQ(read, 0u);

  // Each of the three reads of a record fails in turn.
  const std::string stored = FlipRecord("abc");
  // The first two reads fetch the lengths, the third the filtered bytes.
  for (size_t failOn : {size_t{1}, size_t{2}, size_t{3}}) {
    FailingInputStream failing(stored, failOn);
    FilteredInputStream reader(std::make_unique<FlipInputFilter>(), &failing);
    const Result r = reader.Read(buffer, 8, read);
    EXPECT_EQ(r.code, 13u) << failOn;
    EXPECT_STREQ(r.message, "ReadFile failed with error 5");
    // The name is the next stream's and stays available after a failure.
    EXPECT_STREQ(reader.GetName(), "failing");
  }
}

// Seeking is refused with 19 and leaves the stream open.
TEST(FilteredInputStream, CannotSeek) {
  const std::string stored = FlipRecord("abc");
  MemInputStream next(stored.data(), stored.size());
  FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
  const Result r = in.Seek(0);
  EXPECT_EQ(r.code, 19u);
  EXPECT_STREQ(r.message, "");
  EXPECT_TRUE(in.IsOpen());
}

// Without one of its two parts the stream answers 0 and hands out nothing, unlike the file streams
// with their 18. A caller cannot tell this from success by the code and has to ask IsOpen or
// IsEOF.
TEST(FilteredInputStream, WithoutFilterOrNextStreamNothingHappens) {
  const std::string stored = FlipRecord("abc");
  MemInputStream next(stored.data(), stored.size());
  FilteredInputStream noNext(std::make_unique<FlipInputFilter>(), nullptr);
  FilteredInputStream noFilter(nullptr, &next);
  for (FilteredInputStream* in : {&noNext, &noFilter}) {
    EXPECT_FALSE(in->IsOpen());
    EXPECT_TRUE(in->IsEOF());
    EXPECT_STREQ(in->GetName(), "");
    char buffer[4];
    uint64_t read = 9, value = 9;
    EXPECT_EQ(in->Read(buffer, 4, read).code, 0u);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(in->Seek(1).code, 0u);
    EXPECT_EQ(in->GetPosition(value).code, 0u);
    EXPECT_EQ(in->GetSize(value).code, 0u);
  }
  uint64_t position = 9;
  ASSERT_EQ(next.GetPosition(position).code, 0u);
  // The stream that has no filter left its next stream unread.
  EXPECT_EQ(position, 0u);
}

// The plain bytes make four records, the last with five bytes. Copy turns the end of the input
// into success, so it returns 0 where reading directly would give 4.
TEST(Copy, CopiesEveryPlainByteOnce) {
  const std::string plain = SampleBytes(3 * 65536 + 5);
  const std::string stored = Store(plain);
  MemInputStream next(stored.data(), stored.size());
  FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
  Util::DynMemPool pool;
  MemOutputStream out(pool);
  ASSERT_EQ(Copy(in, out).code, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pool.GetData()), pool.GetSize()), plain);
  // A second copy adds nothing and is no error, though the input now answers 4 at once.
  ASSERT_EQ(Copy(in, out).code, 0u);  // at the end: nothing more
  EXPECT_EQ(pool.GetSize(), plain.size());
}

TEST(Copy, FailuresOfEitherSide) {
  const std::string plain = SampleBytes(20000);
  const std::string stored = Store(plain);
  {
    // Cut inside the only record.
    MemInputStream next(stored.data(), stored.size() - 1);
    FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
    CX::String sink;
    MemOutputStream out(sink);
    EXPECT_EQ(Copy(in, out).code, 12u);
  }
  {
    MemInputStream in(plain.data(), plain.size());
    // Half the size of the data, so the output fills up part of the way. A write that takes fewer
    // bytes than given becomes code 11.
    std::vector<char> small(10000);
    MemOutputStream out(small.data(), small.size());
    const Result r = Copy(in, out);
    EXPECT_EQ(r.code, 11u);
    EXPECT_STREQ(r.message, "Failed to write all bytes");
  }
  {
    MemInputStream in(plain.data(), plain.size());
    Util::DynMemPool pool(10000);
    MemOutputStream out(pool);
    EXPECT_EQ(Copy(in, out).code, 7u);  // the pool's own failure
  }
  {
    // The first read succeeds and the second fails, so the output holds exactly one step of the
    // copy.
    FailingInputStream in(plain, 2);
    CX::String sink;
    MemOutputStream out(sink);
    const Result r = Copy(in, out);
    EXPECT_EQ(r.code, 13u);
    // Copy moves 8192 bytes at a time, and what was written before the failure stays in the
    // output.
    EXPECT_EQ(sink.size(), 8192u);
  }
}

TEST(Copy, StopsAtAnEndThatIsEOFDoesNotAdmit) {
  // A stream that reports the end by its reads only must not keep the copy spinning.
  class Stubborn : public FailingInputStream {
   public:
    // With 0 as the failing read, the stream serves "abc" and then code 4.
    Stubborn() : FailingInputStream("abc", 0) {}
    bool IsEOF() override { return false; }
  } in;
  CX::String sink;
  MemOutputStream out(sink);
  // Copy must stop on the code of a read, not on IsEOF alone: the second read's 4 ends the loop
  // and still counts as success.
  ASSERT_EQ(Copy(in, out).code, 0u);
  EXPECT_EQ(sink, "abc");
}

using FilteredInputStreamFaults = TestSupport::ProcessHeapFaults;

TEST_F(FilteredInputStreamFaults, RecordPoolThatCannotGrowFailsTheRead) {
  const std::string stored = FlipRecord("abc");
  MemInputStream next(stored.data(), stored.size());
  FilteredInputStream in(std::make_unique<FlipInputFilter>(), &next);
  // Set after the stream has been built, so the failure has to come out of the read itself.
  FailAll();
  char buffer[4];
  uint64_t read = 0;
  const Result r = in.Read(buffer, 4, read);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Failed to allocate memory");
}

}  // namespace
}  // namespace CX::IO
