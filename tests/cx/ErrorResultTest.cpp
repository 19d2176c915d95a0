/*
 * Checks the single word in which ErrorResult carries an error. An even word is the status times
 * two; an odd one is the address of a malloc block plus one, with the status in the block's first
 * four bytes and zero-terminated text after it. The builders format text into such a block and
 * fall back to the even form when it cannot be allocated. The object owns its block until Release
 * gives the word away, after which the receiver must free it.
 */
#include "cx/ErrorResult.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Heap.h"
#include "platform/HeapFaults.h"

namespace Z {
namespace {

using Platform::HeapFaults;

// The block behind an odd word, read as a receiver reads it.
struct Block {
  uint32_t status;
  std::string text;
};

Block ReadBlock(uint64_t word) {
  // Taking 1 off the odd word gives back the block's address. The text is copied out, so the
  // result stays valid after the block is freed.
  const auto* block = reinterpret_cast<const char*>(static_cast<uintptr_t>(word - 1));
  Block b;
  std::memcpy(&b.status, block, 4);
  b.text = block + 4;
  return b;
}

class ErrorResultTest : public ::testing::Test {
 protected:
  // The fault condition outlives the test body, so it is lifted here even when an assertion ends a
  // test early.
  void TearDown() override { HeapFaults::Reset(); }

  // Every message block from now on cannot be had.
  static void FailBlocks() {
    // The condition picks out the process heap, where the message blocks come from; requests to
    // other heaps still succeed.
    HeapFaults::FailAllocationsWhen([](Platform::HANDLE heap, size_t) { return heap == Platform::GetProcessHeap(); });
  }
};

TEST_F(ErrorResultTest, EvenWordsCarryTheStatusTwiceWithoutText) {
  struct Case {
    uint32_t status;
    uint64_t word;
  };
  // Doubling the largest status gives 0x1FFFFFFFE, which needs 33 bits, so the word must be wider
  // than the status.
  for (const Case& c : {Case{0, 0}, Case{23, 46}, Case{18, 36}, Case{16, 32}, Case{22, 44}, Case{0xFFFFFFFF, 0x1FFFFFFFE}}) {
    const ErrorResult r(c.status);
    EXPECT_EQ(r.Word(), c.word) << c.status;
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_FALSE(r.HasMessage());
    EXPECT_STREQ(r.Message(), "");
    EXPECT_EQ(r.IsOk(), c.status == 0);
  }
  EXPECT_EQ(ErrorResult().Word(), 0u);
  // A word read back from elsewhere keeps its meaning; 1 holds no block.
  EXPECT_EQ(ErrorResult::FromWord(36).Status(), 18u);
  // 1 is odd, but its address part is 0, so it must count as empty and not be read as a block.
  const ErrorResult one = ErrorResult::FromWord(1);
  EXPECT_EQ(one.Status(), 0u);
  EXPECT_FALSE(one.HasMessage());
}

TEST_F(ErrorResultTest, FromTextPutsStatusAndTextInAMallocBlockTheReceiverFrees) {
  ErrorResult r = ErrorResult::FromText(13, "Failed to load DLL '{1}'");
  ASSERT_EQ(r.Word() & 1, 1u);
  EXPECT_EQ(r.Status(), 13u);
  EXPECT_STREQ(r.Message(), "Failed to load DLL '{1}'");  // copied, not formatted
  // Release leaves 0 behind, so r's destructor does not free the block that the test frees itself
  // below.
  const uint64_t word = r.Release();
  EXPECT_EQ(r.Word(), 0u);
  const Block b = ReadBlock(word);
  EXPECT_EQ(b.status, 13u);
  EXPECT_EQ(b.text, "Failed to load DLL '{1}'");
  std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(word - 1)));  // as a receiver does

  EXPECT_STREQ(ErrorResult::FromText(5, "").Message(), "");
  EXPECT_EQ(ErrorResult::FromText(5, "").Status(), 5u);
}

TEST_F(ErrorResultTest, BuildersFormatTheirArguments) {
  struct Case {
    ErrorResult result;
    uint32_t status;
    const char* text;
  };
  // The builders differ in sign: 0xC000000D prints as -1073741811 through FormatNtStatus, while
  // 0xFFFFFFFF prints as 4294967295 through FormatSystemError. A null wide string prints as
  // nothing.
  const Case cases[] = {
      {ErrorResult::Format(22, "Failed to allocate {} bytes", 0xFFFFFFFFFFull), 22, "Failed to allocate 1099511627775 bytes"},
      {ErrorResult::FormatSystemError("GetFileSizeEx failed with error {}", 0xFFFFFFFF), 23,
       "GetFileSizeEx failed with error 4294967295"},
      {ErrorResult::FormatNtStatus("Failed to map section : {}", static_cast<int32_t>(0xC000000D)), 23,
       "Failed to map section : -1073741811"},
      // U+00E9 and U+1F600 become UTF-8; an unpaired surrogate becomes U+FFFD.
      {ErrorResult::FormatWide("Failed to get drive from '{}'", u"\\\\serv\u00e9r\\\U0001F600"), 23,
       "Failed to get drive from '\\\\serv\xC3\xA9r\\\xF0\x9F\x98\x80'"},
      {ErrorResult::FormatWide("[{}]", u"\xD800"), 23, "[\xEF\xBF\xBD]"},
      {ErrorResult::FormatWide("[{}]", nullptr), 23, "[]"},
      {ErrorResult::FormatWideError("Failed to open drive for '{}' : {}", u"C:\\x", 5), 23,
       "Failed to open drive for 'C:\\x' : 5"},
      {ErrorResult::FormatWideError("Failed to open drive {} : {}", u'C', 3), 23, "Failed to open drive C : 3"},
      {ErrorResult::FormatWideNtStatus(12, "failed on {} (\\) with error {}", u"x.dll", -1073741819), 12,
       "failed on x.dll (\\) with error -1073741819"},
      {ErrorResult::FormatCharSigned("{} : {}", u'\u00e9', -5), 23, "\xC3\xA9 : -5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.Status(), c.status) << c.text;
    EXPECT_TRUE(c.result.HasMessage()) << c.text;
    EXPECT_STREQ(c.result.Message(), c.text);
  }
}

TEST_F(ErrorResultTest, WithoutMemoryForTheBlockTheStatusComesBackAlone) {
  FailBlocks();
  // The expected words are the statuses doubled: 12 gives 24, 22 gives 44, and 23, which the
  // builders without a status argument use, gives 46.
  EXPECT_EQ(ErrorResult::FromText(12, "Failed to read").Word(), 24u);
  EXPECT_EQ(ErrorResult::Format(22, "Failed to allocate {} bytes", 512).Word(), 44u);
  EXPECT_EQ(ErrorResult::FormatSystemError("x {}", 5).Word(), 46u);
  EXPECT_EQ(ErrorResult::FormatWide("x {}", u"y").Word(), 46u);
  EXPECT_EQ(ErrorResult::FormatWideNtStatus(12, "{} {}", u"y", -1).Word(), 24u);
  EXPECT_GT(HeapFaults::Injected(), 0u);
}

TEST_F(ErrorResultTest, OwnershipMovesAndTheBlockIsFreedOnce) {
  ErrorResult a = ErrorResult::FromText(23, "first");
  ErrorResult b = std::move(a);
  EXPECT_EQ(a.Word(), 0u);
  EXPECT_STREQ(b.Message(), "first");
  b = ErrorResult::FromText(16, "second");  // the first block goes here
  EXPECT_STREQ(b.Message(), "second");
  b = ErrorResult(18);
  EXPECT_EQ(b.Word(), 36u);
  // The temporary gives up its block before it is destroyed, so c becomes the sole owner.
  ErrorResult c = ErrorResult::FromWord(ErrorResult::FromText(3, "adopted").Release());
  EXPECT_STREQ(c.Message(), "adopted");
  c.Reset();
  EXPECT_TRUE(c.IsOk());
  // Leaks and double frees are the sanitizer build's to report.
}

}  // namespace
}  // namespace Z
