#include "cx/WideToUtf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Heap.h"
#include "platform/HeapFaults.h"
#include "platform/TextConversion.h"
#include "sdk/ZMem.h"

namespace {

using CX::Str::kMeasure;

// Clears the platform failure hooks whatever a test leaves behind.
class WideToUtf8 : public ::testing::Test {
 protected:
  void TearDown() override {
    Platform::TestHooks::ResetTextConversions();
    Platform::HeapFaults::Reset();
  }
  static void FailCall(uint32_t skip) { Platform::TestHooks::FailTextConversions(skip, 1, 87); }
  static std::string S(const Z::String& s) { return std::string(s.data(), s.size()); }
};

TEST_F(WideToUtf8, ConvertsAndReplacesTheString) {
  struct Row {
    const char* label;
    std::u16string text;
    uint64_t length;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"measured", u"ab\u00E9", kMeasure, "ab\xC3\xA9"},
      {"measured empty", u"", kMeasure, ""},
      {"explicit zero", u"abc", 0, ""},
      {"explicit prefix", u"abcdef", 2, "ab"},
      {"NUL inside the length", std::u16string(u"a\0b", 3), 3, std::string("a\0b", 3)},
      {"pair", u"\U0001F600", kMeasure, "\xF0\x9F\x98\x80"},
      {"unpaired surrogate", std::u16string(1, u'\xD800'), 1, "\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    Z::String out = "old content that must go";
    EXPECT_EQ(Z::Str::WideToUtf8(row.text.c_str(), out, row.length), 0u) << row.label;
    EXPECT_EQ(S(out), row.expected) << row.label;
  }
}

TEST_F(WideToUtf8, Statuses) {
  Z::String out = "kept";
  EXPECT_EQ(Z::Str::WideToUtf8(nullptr, out), 16u);
  EXPECT_EQ(Z::Str::WideToUtf8(nullptr, out, 0), 16u);
  EXPECT_EQ(S(out), "kept");
  // 2^31 is refused before the platform is asked: the armed failure is still there after it.
  FailCall(0);
  EXPECT_EQ(Z::Str::WideToUtf8(u"a", out, 0x80000000ull), 7u);
  EXPECT_EQ(S(out), "kept");
  EXPECT_EQ(Z::Str::WideToUtf8(u"a", out, 1), 21u);
  EXPECT_EQ(S(out), "kept");
  FailCall(1);  // the fill after a good size query
  EXPECT_EQ(Z::Str::WideToUtf8(u"abc", out), 21u);
}

// A string that cannot grow gives 22 and keeps what it held.
TEST_F(WideToUtf8, StringThatCannotGrowGives22) {
  const std::u16string wide(600, u'\u00E9');
  Z::String out = "kept";
  Platform::HANDLE stl = Z::ZMem::Heap(Z::ZMem::kStl).heap;
  Platform::HeapFaults::FailAllocationsWhen([stl](Platform::HANDLE heap, size_t) { return heap == stl; });
  EXPECT_EQ(Z::Str::WideToUtf8(wide.c_str(), out), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(S(out), "kept");
}

// A failed conversion is written in place of the text, with its status.
TEST_F(WideToUtf8, AppendWritesTheTextOrTheFailure) {
  Z::String out = "path = ";
  CX::Log::AppendWideString(out, u"C:\\x\u00E9", kMeasure);
  EXPECT_EQ(S(out), "path = C:\\x\xC3\xA9");
  out.assign(1, '[');  // not out = "[": g++ 12 -O2 warns falsely about restrict there
  CX::Log::AppendWideString(out, u"abc", 2);
  CX::Log::AppendWideString(out, nullptr, 3);
  CX::Log::AppendWideString(out, u"x", 0x80000000ull);
  FailCall(0);
  CX::Log::AppendWideString(out, u"x", 1);
  CX::Log::AppendWideString(out, u"", 0);
  EXPECT_EQ(S(out),
            "[ab<string conversion failed : 16><string conversion failed : 7><string conversion failed : 21>");
}

}  // namespace
