/*
 * Checks the text that Format produces and the code it returns, first for expansions into a
 * string, then for stream, string and fixed-buffer targets, and last for the value writers called
 * directly. The table tests share one path: Fmt expands into an empty CX::String and returns an
 * Outcome, a Case pairs that with the expected result, and Check compares them. Output travels to
 * its target in chunks of 4096 bytes, so the target tests pick widths around that size. The
 * conversion-failure hook is state outside the test objects, and the test that arms it also resets
 * it.
 */
#include "cx/Formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cx/String.h"
#include "cx/WideString.h"
#include "platform/TextConversion.h"

namespace CX::Str {
namespace {

struct Outcome {
  uint32_t code;
  std::string text;
};

// Expands into an empty string and returns code and text together. The copy uses data() and
// size(), so a zero byte inside the output survives, and it is made even when the code is nonzero.
template <typename... Args>
Outcome Fmt(const char* format, const Args&... args) {
  CX::String out;
  const uint32_t code = Format(out, format, args...);
  return {code, std::string(out.data(), out.size())};
}

// By the time a Case exists its Format call has run: got is filled while the braced table is
// built, so the calls of a table finish before Check compares its first row.
struct Case {
  const char* label;
  Outcome got;
  uint32_t code;
  std::string text;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.code, c.code) << c.label;
    // The expected code decides, not the returned one. A row that should succeed still shows its
    // text when the call fails, while a row expecting 16 says nothing about what was written
    // before the failure.
    if (c.code == 0) {
      EXPECT_EQ(c.got.text, c.text) << c.label;
    }
  }
}

// Arguments count from 1. An empty number takes the next automatic argument, and an explicit
// number leaves that counter alone, so "{1} {}" with 7 and 8 gives "7 7". A number without an
// argument is no error: it renders as {?n?} with code 0, and its fill and width are dropped.
TEST(Formatter, PlaceholderNumbering) {
  const std::string path = "C:\\data\\p.bin";
  // Only the opening brace is escaped by doubling; a closing brace outside a placeholder is plain
  // text, so "{{1}}" becomes "{1}}". Numbers are read modulo 2^64: 18446744073709551617 is 2^64 +
  // 1 and selects argument 1, while 2^64 - 1 stays as it is and finds no argument.
  Check({
      {"plain text", Fmt("abc"), 0, "abc"},
      {"empty format", Fmt(""), 0, ""},
      {"escaped brace", Fmt("{{1}}", 5u), 0, "{1}}"},
      {"lone closing brace", Fmt("a}b{1}}", 5u), 0, "a}b5}"},
      {"automatic", Fmt("{} and {}", 1u, 2u), 0, "1 and 2"},
      {"automatic hex", Fmt("{:x}", 255u), 0, "000000ff"},
      {"explicit does not advance", Fmt("{1} {}", 7u, 8u), 0, "7 7"},
      {"explicit reorder", Fmt("{2}{1}{2}", 1u, 2u), 0, "212"},
      {"automatic with paths", Fmt("Failed to write {} bytes to {} (1)", uint64_t{10}, path.c_str()), 0,
       "Failed to write 10 bytes to C:\\data\\p.bin (1)"},
      {"number zero", Fmt("{0}", 1u), 0, "{?0?}"},
      {"past the end", Fmt("{4}", 1u, 2u, 3u), 0, "{?4?}"},
      {"automatic past the end", Fmt("{}{}", 1u), 0, "1{?2?}"},
      {"no arguments", Fmt("x{}y{3:x}"), 0, "x{?1?}y{?3?}"},
      {"missing ignores fill and width", Fmt("[{5:<'*'10}]", 1u), 0, "[{?5?}]"},
      {"largest number", Fmt("{18446744073709551615}", 1u), 0, "{?18446744073709551615?}"},
      {"number wraps modulo 2^64", Fmt("{18446744073709551617}", 9u), 0, "9"},
      {"leading zeros", Fmt("{001}", 9u), 0, "9"},
  });
}

// The parts of a placeholder have a fixed order: hex letter, a colon if more follows, alignment,
// quoted fill, width, then a point and precision. "{1:5<}" fails because alignment comes after
// width, and "{1:x8}" because the colon is missing. "{9:x8}" shows that the syntax is checked even
// where no argument exists.
TEST(Formatter, MalformedPlaceholdersFailWith16) {
  for (const char* format : {"{1", "{1:", "{ 1}", "{1{2}}", "{1:x8}", "{1:<x}", "{1:''}", "{1:'a}", "{1:'",
                             "{1:x", "{1:x<}", "{1:5<}", "{1:.5.}", "{1:'a'<5}", "{1: }", "{:", "{", "a{",
                             "{1:.3x}", "{1:x:x}", "{9:x8}", "{1}{2:<<}"}) {
    EXPECT_EQ(Fmt(format, 7u, 8u).code, 16u) << format;
  }
  // The character between the quotes is taken as it stands, even a quote or a brace, so "{1:'''3}"
  // pads with quotes. A point without digits means precision 0, which turns 2.5 into "3". In the
  // row with all parts, 8 hex digits in width 12 leave 4 dashes, two on each side.
  Check({
      {"hex alone", Fmt("{1:x}", 1u), 0, "00000001"},
      {"hex then colon", Fmt("{1:x:}", 1u), 0, "00000001"},
      {"hex and fill", Fmt("{1:X:'0'4}", 1u), 0, "00000001"},
      {"quote as fill", Fmt("{1:'''3}", "a"), 0, "''a"},
      {"brace as fill", Fmt("{1:'}'3}", "a"), 0, "}}a"},
      {"brace fill left", Fmt("{1:<'{'3}", "a"), 0, "a{{"},
      {"all parts", Fmt("{1:X:|'-'12}", 255u), 0, "--000000FF--"},
      {"precision alone", Fmt("{1:.}", 2.5), 0, "3"},
  });
}

// Output already handed over is not taken back when a later placeholder is malformed; what still
// waits in the chunk buffer is lost.
TEST(Formatter, FailedCallDropsThePartialChunk) {
  CX::String out = "keep:";
  // The first placeholder makes 5000 bytes: 4096 go to the string as a full chunk, and the other
  // 904 are still buffered when "{2" ends without its brace.
  EXPECT_EQ(Format(out, "{1:5000}{2", "a"), 16u);
  EXPECT_EQ(out.size(), 5u + 4096u);  // the one full chunk reached the string
  out = "keep:";
  // The three bytes of "abc" never fill a chunk, so the string keeps its old content.
  EXPECT_EQ(Format(out, "abc{1:x9}", 1u), 16u);
  EXPECT_EQ(out, "keep:");
}

// Hex output has a fixed digit count set by the type: 2, 4, 8 or 16 digits for 8, 16, 32 or 64
// bits. A smaller width cannot shorten it, and negative values show their two's complement bits.
// Fill goes before the sign, so -42 in width 5 with '0' gives "00-42". A bool prints as a word
// even in hex mode, and an enum prints as its underlying number.
TEST(Formatter, Integers) {
  Check({
      {"u32", Fmt("{1}", 255u), 0, "255"},
      {"u32 hex", Fmt("{1:x}", 255u), 0, "000000ff"},
      {"u32 HEX", Fmt("{1:X}", 255u), 0, "000000FF"},
      {"u32 zero fill", Fmt("{1:'0'4}", 255u), 0, "0255"},
      {"u32 max", Fmt("{1}", std::numeric_limits<uint32_t>::max()), 0, "4294967295"},
      {"u32 zero", Fmt("{1}", 0u), 0, "0"},
      {"hex ignores narrow width", Fmt("{1:x:2}", 0xABCDu), 0, "0000abcd"},
      {"hex padded", Fmt("{1:x:'0'10}", 255u), 0, "00000000ff"},
      {"i32 -1", Fmt("{1}", -1), 0, "-1"},
      {"i32 -1 hex", Fmt("{1:x}", -1), 0, "ffffffff"},
      {"i32 min", Fmt("{1}", std::numeric_limits<int32_t>::min()), 0, "-2147483648"},
      {"i32 min hex", Fmt("{1:X}", std::numeric_limits<int32_t>::min()), 0, "80000000"},
      {"negative keeps fill before sign", Fmt("{1:'0'5}", -42), 0, "00-42"},
      {"u64 hex", Fmt("{1:X}", uint64_t{255}), 0, "00000000000000FF"},
      {"u64 max", Fmt("{1}", std::numeric_limits<uint64_t>::max()), 0, "18446744073709551615"},
      {"unsigned long long", Fmt("{1}", 12345678901234ull), 0, "12345678901234"},
      {"i64 min", Fmt("{1}", std::numeric_limits<int64_t>::min()), 0, "-9223372036854775808"},
      {"i64 -2 hex", Fmt("{1:x}", int64_t{-2}), 0, "fffffffffffffffe"},
      {"long long", Fmt("{1}", -5ll), 0, "-5"},
      {"u8", Fmt("{1}", uint8_t{255}), 0, "255"},
      {"u8 hex", Fmt("{1:x}", uint8_t{10}), 0, "0a"},
      {"u16", Fmt("{1}", uint16_t{65535}), 0, "65535"},
      {"u16 hex", Fmt("{1:X}", uint16_t{0xBEE}), 0, "0BEE"},
      {"bool", Fmt("{1} {2}", true, false), 0, "true false"},
      {"bool ignores hex", Fmt("{1:x}", true), 0, "true"},
      {"bool centred", Fmt("{1:|8}", false), 0, "  false "},
      {"enum as its type", Fmt("{1}", Platform::kCodePageUtf8), 0, "65001"},
      {"decade edges", Fmt("{1} {2} {3} {4} {5}", 9u, 10u, 9999u, 10000u, 100000000u), 0,
       "9 10 9999 10000 100000000"},
  });
}

// A pointer is printed byte by byte from its lowest address, not as a number. On a little-endian
// machine 0x00007FF612345678 is stored as 78 56 34 12 F6 7F 00 00, and that is the text, where a
// uint64_t in hex would start with 0000. The expected strings therefore depend on 8-byte
// little-endian pointers.
TEST(Formatter, PointersRenderTheirBytesInMemoryOrder) {
  const void* p = reinterpret_cast<const void*>(uintptr_t{0x00007FF612345678});
  // Neither address refers to an object, so rendering a typed pointer must use its value and not
  // read through it.
  int* typed = reinterpret_cast<int*>(uintptr_t{0x0102030405060708});
  Check({
      {"default upper", Fmt("{1}", p), 0, "78563412F67F0000"},
      {"x lower", Fmt("{1:x}", p), 0, "78563412f67f0000"},
      {"X upper", Fmt("{1:X}", p), 0, "78563412F67F0000"},
      {"typed pointer", Fmt("{1}", typed), 0, "0807060504030201"},
      {"null", Fmt("{1}", nullptr), 0, "0000000000000000"},
      {"padded", Fmt("[{1:<18}]", p), 0, "[78563412F67F0000  ]"},
  });
}

// Text is right-aligned by default, and neither width nor precision shortens it. When centring
// leaves an odd number of fill bytes, the extra one goes in front: "abc" in width 6 gets two
// before and one after.
TEST(Formatter, TextsFillAndAlignment) {
  const CX::String kit = "kit";
  const std::string std = "std";
  // The typed variable selects the text path; a bare nullptr is rendered as a pointer, with
  // sixteen zeros. A null narrow text expands to nothing with code 0, unlike a null wide text,
  // which fails.
  const char* null = nullptr;
  // Larger than its text, so the expected "buf" shows that an array is read up to its terminator
  // and not to its full extent.
  char buffer[8] = "buf";
  // Width counts bytes, so the two-byte \xC3\xA9 gets two spaces in width 4. Widths are read
  // modulo 2^32: 4294967301 is 2^32 + 5 and acts as 5. Argument text is not scanned for
  // placeholders, so "{2}" passes through unchanged.
  Check({
      {"left", Fmt("[{1:<5}]", "ab"), 0, "[ab   ]"},
      {"right", Fmt("[{1:>5}]", "ab"), 0, "[   ab]"},
      {"right by default", Fmt("[{1:5}]", "ab"), 0, "[   ab]"},
      {"centre", Fmt("[{1:|5}]", "ab"), 0, "[  ab ]"},
      {"centre extra before", Fmt("[{1:|6}]", "abc"), 0, "[  abc ]"},
      {"centre fill", Fmt("[{1:|'*'6}]", "abc"), 0, "[**abc*]"},
      {"centre even", Fmt("[{1:|'*'7}]", "abc"), 0, "[**abc**]"},
      {"never cut by width", Fmt("{1:2}", "abcdef"), 0, "abcdef"},
      {"never cut by precision", Fmt("{1:.2}", "abcdef"), 0, "abcdef"},
      {"exact width", Fmt("[{1:3}]", "abc"), 0, "[abc]"},
      {"hex mode ignored", Fmt("{1:X}", "abc"), 0, "abc"},
      {"width counts bytes", Fmt("[{1:4}]", "\xC3\xA9"), 0, "[  \xC3\xA9]"},
      {"width wraps modulo 2^32", Fmt("[{1:4294967301}]", "ab"), 0, "[   ab]"},
      {"foundation string", Fmt("{1}", kit), 0, "kit"},
      {"std string", Fmt("{1}", std), 0, "std"},
      {"string view", Fmt("{1}|", std::string_view("abcdef", 3)), 0, "abc|"},
      {"char array", Fmt("{1}", buffer), 0, "buf"},
      {"null text", Fmt("[{1}]", null), 0, "[]"},
      {"placeholder text in argument", Fmt("{1}", "{2}"), 0, "{2}"},
  });
  // A std::string is rendered by its size, not up to the first zero byte. Both sides give the
  // length 3 explicitly, since building them from the bare literal would stop after "a".
  EXPECT_EQ(Fmt("{1}", std::string("a\0b", 3)).text, std::string("a\0b", 3));
}

TEST(Formatter, Doubles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and the infinities print as "*", "#" and "-#" without looking at the precision, so 500 and
  // 999 pass there while 121 fails for 0.1. Precision is read modulo 2^32: 4294967298 acts as 2,
  // but 4294967295 does not wrap and is refused.
  Check({
      {"default precision", Fmt("{1}", 3.14159265), 0, "3.141593"},
      {"precision 0", Fmt("{1:.0}", 3.14159265), 0, "3"},
      {"half rounds away", Fmt("{1:.0}", 2.5), 0, "3"},
      {"2.5", Fmt("{1}", 2.5), 0, "2.500000"},
      {"precision 5", Fmt("{1:.5}", 0.25), 0, "0.25000"},
      {"negative", Fmt("{1:.2}", -1.005), 0, "-1.00"},
      {"negative zero", Fmt("{1}", -0.0), 0, "-0.000000"},
      {"tiny", Fmt("{1}", 1.5e-7), 0, "0.000000"},
      {"float", Fmt("{1:.1}", 0.5f), 0, "0.5"},
      {"hex ignored", Fmt("{1:x}", 1.0), 0, "1.000000"},
      {"padded", Fmt("[{1:'0'8.2}]", 3.14159), 0, "[00003.14]"},
      {"1e60 is exponential", Fmt("{1}", 1e60), 0, "1.000000E60"},
      {"1e60 precision 0", Fmt("{1:.0}", 1e60), 0, "1E60"},
      {"-1e60", Fmt("{1:.1}", -1e60), 0, "-1.0E60"},
      {"tiny values stay fixed", Fmt("{1:.2}", 1e-300), 0, "0.00"},
      {"precision wraps modulo 2^32", Fmt("{1:.4294967298}", 2.5), 0, "2.50"},
      {"NaN", Fmt("{1}", nan), 0, "*"},
      {"NaN any precision", Fmt("{1:.500}", nan), 0, "*"},
      {"infinity", Fmt("{1}", inf), 0, "#"},
      {"negative infinity", Fmt("{1:.999}", -inf), 0, "-#"},
      {"precision 121", Fmt("{1:.121}", 0.1), 16, ""},
      {"huge precision", Fmt("{1:.4294967295}", 0.1), 16, ""},
      {"precision 121 large value", Fmt("{1:.121}", 1e70), 16, ""},
  });
  // Just below 1e60 stays fixed: 60 integer digits.
  const Outcome big = Fmt("{1:.0}", 9.99e59);
  EXPECT_EQ(big.code, 0u);
  EXPECT_EQ(big.text.size(), 60u);
  EXPECT_EQ(big.text.substr(0, 2), "99");
  // Precision 60 is the last fixed one; 61 and 70 go exponential.
  const Outcome p60 = Fmt("{1:.60}", 0.1);
  // "0." and 60 decimals make 62 characters.
  EXPECT_EQ(p60.text.size(), 62u);
  // The digits are those of the double nearest to 0.1, which is slightly larger than 0.1, and are
  // not padded with zeros after the 17th.
  EXPECT_EQ(p60.text.substr(0, 22), "0.10000000000000000555");
  const Outcome p61 = Fmt("{1:.61}", 0.1);
  // One digit, the point, 61 decimals and the three characters of "E-1"; the exponent carries no
  // leading zeros.
  EXPECT_EQ(p61.text.size(), 1u + 1 + 61 + 3);
  EXPECT_EQ(p61.text.substr(p61.text.size() - 3), "E-1");
  const Outcome p70 = Fmt("{1:.70}", 0.1);
  EXPECT_EQ(p70.code, 0u);
  // The double nearest to 0.1 has a finite decimal expansion, so the places beyond its last digit
  // are true zeros.
  EXPECT_EQ(p70.text, "1.0000000000000000555111512312578270211815834045410156250000000000000000E-1");
  const Outcome small = Fmt("{1:.61}", 1e-300);
  // Precision 61 causes the exponent here, not the small value: with precision 2 the same 1e-300
  // prints as "0.00".
  EXPECT_EQ(small.text.substr(small.text.size() - 5), "E-300");
  const Outcome p120 = Fmt("{1:.120}", -1e100);
  EXPECT_EQ(p120.code, 0u);
  // Sign, one digit, point, 120 decimals and "E100" add up to 127 characters.
  EXPECT_EQ(p120.text.size(), 1u + 1 + 1 + 120 + 4);
}

TEST(Formatter, WideTextsRenderAsUtf8) {
  const Z::WString kit = u"Gr\u00FC\u00DFe";
  const CX::WString cx = u"cx";
  const char16_t* null = nullptr;
  // Some expected literals are split in two because a hex escape takes in each hex digit that
  // follows: the "1" after \xAC and the "e" after \x9F would otherwise become part of the escape.
  Check({
      {"wide text", Fmt("{1}", u"\u20AC1"), 0, "\xE2\x82\xAC"
                                                  "1"},
      {"kit wide string", Fmt("{1}", kit), 0, "Gr\xC3\xBC\xC3\x9F"
                                               "e"},
      {"foundation wide string", Fmt("{1}", cx), 0, "cx"},
      {"surrogate pair", Fmt("{1}", u"\U0001F600"), 0, "\xF0\x9F\x98\x80"},
      {"unpaired surrogate", Fmt("{1}", u"a\xD800z"), 0, "a\xEF\xBF\xBDz"},
      {"width counts bytes", Fmt("[{1:4}]", u"\u00E9"), 0, "[  \xC3\xA9]"},
      {"centred wide, odd padding before", Fmt("[{1:|6}]", u"abc"), 0, "[  abc ]"},
      {"centred wide, even padding", Fmt("[{1:|'*'6}]", u"ab"), 0, "[**ab**]"},
      {"centred wide, wider than the width", Fmt("[{1:|6}]", u"abcdefg"), 0, "[abcdefg]"},
      {"left-aligned wide", Fmt("[{1:<'.'5}]", u"ab"), 0, "[ab...]"},
      {"empty", Fmt("[{1}]", u""), 0, "[]"},
      {"wide character", Fmt("drive({1}) ntname({2})", u'C', u"\\Device\\HarddiskVolume3"), 0,
       "drive(C) ntname(\\Device\\HarddiskVolume3)"},
      {"wide character non-ASCII", Fmt("{1:|4}", u'\u00E9'), 0, " \xC3\xA9 "},
      {"wide character surrogate", Fmt("{1}", u'\xDC00'), 0, "\xEF\xBF\xBD"},
      {"null wide text", Fmt("{1}", null), 16, ""},
  });
}

TEST(Formatter, WideTextOf8191Utf8BytesIsTheLimit) {
  // 8188 letters and one three-byte character make 8191 bytes but only 8189 wide characters, so
  // the test tells a limit on bytes from a limit on characters.
  CX::WString fits(8191 - 3, u'a');
  fits += u"\u20AC";  // three bytes
  const Outcome ok = Fmt("{1}", fits);
  EXPECT_EQ(ok.code, 0u);
  EXPECT_EQ(ok.text.size(), 8191u);
  EXPECT_EQ(ok.text.substr(8188), "\xE2\x82\xAC");
  // One more ASCII letter makes 8192 bytes, and the call fails; the text is not cut to fit.
  fits += u"b";
  EXPECT_EQ(Fmt("{1}", fits).code, 16u);
}

TEST(Formatter, FailedWideConversionFailsTheCall) {
  Platform::TestHooks::FailTextConversions(0, 1, 87);
  // The number in front renders without trouble; the failed conversion of the second argument
  // still fails the whole call.
  EXPECT_EQ(Fmt("{1} {2}", 1u, u"x").code, 16u);
  // Armed again so that the next call, which passes a single wide character instead of a text,
  // meets a failure of its own.
  Platform::TestHooks::FailTextConversions(0, 1, 87);
  EXPECT_EQ(Fmt("{1}", u'x').code, 16u);
  // Disarms the hook, so that the last check shows conversion working again after the failures.
  Platform::TestHooks::ResetTextConversions();
  EXPECT_EQ(Fmt("{1}", u"x").text, "x");
}

TEST(Formatter, ArgumentListsInUse) {
  const char16_t* mount = u"C:\\";
  const char16_t* nt = u"\\Device\\HarddiskVolume2";
  const char16_t* guid = u"\\\\?\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}\\";
  // Mixed argument types must each keep their own place and rendering. The status 0xC0000034 is
  // negative as an int32_t, yet {2:X} prints its 32 bits as C0000034. The date row fills decimal
  // numbers with zeros: month 3 in width 2 gives "03".
  Check({
      {"wide, i32", Fmt("NtOpenFile path({1}) ntstatus({2:X})", u"\\??\\C:\\x", int32_t(0xC0000034)), 0,
       "NtOpenFile path(\\??\\C:\\x) ntstatus(C0000034)"},
      {"i32, u32, wide x3, u64",
       Fmt("InsertVolumeInfo insert scanid({1}) pid({2}) mountpoint({3}) ntname({4}) guid({5}) journal({6:X})", 3,
           1234u, mount, nt, guid, uint64_t{0x1D2C3B4A59687766}),
       0,
       "InsertVolumeInfo insert scanid(3) pid(1234) mountpoint(C:\\) ntname(\\Device\\HarddiskVolume2) "
       "guid(\\\\?\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}\\) journal(1D2C3B4A59687766)"},
      {"double x6", Fmt("Enum({1:.5}) QueryInfo({2:.5}) Read({3:.5}) Parse({4:.5}) DB({5:.5}) Total({6:.5})", 0.5,
                        0.25, 0.125, 1.0, 2.0, 3.875),
       0, "Enum(0.50000) QueryInfo(0.25000) Read(0.12500) Parse(1.00000) DB(2.00000) Total(3.87500)"},
      {"wide x3, u64 x6",
       Fmt("Catalog CHANGED path({1}) guid({2} : {3}) journal({4} : {5}) fileid({6} : {7}) usn({8} : {9})", u"p",
           u"g1", u"g2", uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, uint64_t{5}, uint64_t{6}),
       0, "Catalog CHANGED path(p) guid(g1 : g2) journal(1 : 2) fileid(3 : 4) usn(5 : 6)"},
      {"date", Fmt("[{1:'0'4}-{2:'0'2}-{3:'0'2}] ", uint16_t{2024}, uint16_t{3}, uint16_t{9}), 0, "[2024-03-09] "},
  });
}

// A stream that records every write and can be told to fail or to cut a write short.
class RecordingStream final : public IO::IOutputStream {
 public:
  Result Write(const void* bytes, uint64_t length, uint64_t& written) override {
    const size_t index = writes.size();
    // Recorded before the outcome is decided, so a refused write is counted too and holds the
    // length that was asked for.
    writes.push_back(length);
    if (index == failAt) {
      written = 0;
      return Result::Text(13, "WriteFile failed with error 112");
    }
    // A cut write reports success with one byte less than asked, so the caller can notice it only
    // by comparing written with length. The write chosen by cutAt must have at least one byte.
    written = index == cutAt ? length - 1 : length;
    data.append(static_cast<const char*>(bytes), written);
    return Result::Ok();
  }
  Result GetSize(uint64_t& size) override {
    size = data.size();
    return Result::Ok();
  }
  bool IsOpen() override { return true; }
  const char* GetName() override { return ""; }

  std::vector<uint64_t> writes;
  std::string data;
  // Both positions count writes from 0; SIZE_MAX matches no write, so by default the stream
  // neither fails nor cuts.
  size_t failAt = SIZE_MAX;
  size_t cutAt = SIZE_MAX;
};

// A stream receives full 4096-byte chunks and one shorter write for the rest. Width 5000 gives
// writes of 4096 and 904, and an exact multiple of 4096 is not followed by an empty write.
TEST(Formatter, StreamTargetGetsFullChunks) {
  struct Row {
    const char* label;
    uint32_t width;
    std::vector<uint64_t> writes;
  };
  for (const Row& row : std::vector<Row>{{"one byte", 1, {1}},
                                         {"one chunk less one", 4095, {4095}},
                                         {"exactly one chunk", 4096, {4096}},
                                         {"one chunk and one", 4097, {4096, 1}},
                                         {"wide padding", 5000, {4096, 904}},
                                         {"three chunks", 3 * 4096, {4096, 4096, 4096}}}) {
    RecordingStream stream;
    // Right alignment puts width - 1 dots before the "x", so the size and the last byte together
    // show that nothing was lost between chunks.
    const std::string format = "{1:'.'" + std::to_string(row.width) + "}";
    EXPECT_EQ(Format(stream, format.c_str(), "x"), 0u) << row.label;
    EXPECT_EQ(stream.writes, row.writes) << row.label;
    EXPECT_EQ(stream.data.size(), row.width) << row.label;
    EXPECT_EQ(stream.data.back(), 'x') << row.label;
  }
  RecordingStream empty;
  EXPECT_EQ(Format(empty, ""), 0u);
  EXPECT_TRUE(empty.writes.empty());
}

TEST(Formatter, StreamTargetFailures) {
  RecordingStream failsSecond;
  failsSecond.failAt = 1;
  // 9000 bytes would need three writes. The second is refused, its code 13 comes back unchanged,
  // and the third is not attempted.
  EXPECT_EQ(Format(failsSecond, "{1:9000}", "x"), 13u);
  EXPECT_EQ(failsSecond.writes.size(), 2u);  // formatting ended at the failed write
  RecordingStream failsLast;
  failsLast.failAt = 0;
  // A short text first reaches the stream when the call ends, so the result of that last write
  // must be returned as well.
  EXPECT_EQ(Format(failsLast, "short"), 13u);
  RecordingStream cut;
  cut.cutAt = 0;
  // The stream reported success but took one byte too few, which Format turns into a code of its
  // own, 11.
  EXPECT_EQ(Format(cut, "short"), 11u);
}

TEST(Formatter, StringTargetAppendsAcrossChunks) {
  CX::String out = "front:";
  // "end" in width 5000 puts 4997 dashes in front, so the appended text crosses a chunk boundary
  // while "front:" must stay in place.
  EXPECT_EQ(Format(out, "{1:'-'5000}|", "end"), 0u);
  ASSERT_EQ(out.size(), 6u + 5000 + 1);
  EXPECT_EQ(out.substr(0, 7), "front:-");
  EXPECT_EQ(out.substr(out.size() - 4), "end|");
  Z::String kit = "kit ";
  EXPECT_EQ(Format(kit, "{1}", 5u), 0u);
  EXPECT_EQ(kit, "kit 5");
  std::string plain;
  EXPECT_EQ(Format(plain, ""), 0u);
  EXPECT_TRUE(plain.empty());
}

// An allocator that refuses blocks above a limit, to see a string target fail to grow.
template <typename T>
struct SmallAlloc {
  using value_type = T;
  SmallAlloc() = default;
  // Lets a container convert the allocator to another element type; there is no state to carry
  // over.
  template <typename U>
  SmallAlloc(const SmallAlloc<U>&) {}
  T* allocate(size_t n) {
    // The limit counts elements, which for char equals bytes: 50 characters still fit in one
    // block, 500 do not.
    if (n > 100) throw std::bad_alloc();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  // Equal because no instance holds state, so a block from one may be released through another.
  template <typename U>
  bool operator==(const SmallAlloc<U>&) const { return true; }
};

TEST(Formatter, StringThatCannotGrowGives22) {
  std::basic_string<char, std::char_traits<char>, SmallAlloc<char>> out;
  EXPECT_EQ(Format(out, "{1:50}", "x"), 0u);
  // The exception from the allocator does not leave Format; it comes back as code 22, and the 50
  // characters already there remain.
  EXPECT_EQ(Format(out, "{1:500}", "x"), 22u);
  EXPECT_EQ(out.size(), 50u);
}

// Capacity counts text bytes without the terminator, so the buffer needs capacity + 1 bytes: 1023
// characters fit capacity 1023, and 1024 give code 10. The row with 8193 characters shows that a
// large field may take several chunks.
TEST(Formatter, FixedTextHoldsTheWholeExpansionOrNothing) {
  struct Row {
    const char* label;
    uint64_t capacity;
    uint32_t width;
    uint32_t code;
  };
  for (const Row& row : std::vector<Row>{{"fits", 1023, 1023, 0},
                                         {"one over", 1023, 1024, 10},
                                         {"chunk sized", 1023, 4096, 10},
                                         {"several chunks", 1023, 5000, 10},
                                         {"huge width", 1023, 4294967295u, 10},
                                         {"large field", 9000, 8193, 0},
                                         {"zero capacity", 0, 1, 10}}) {
    // One byte for the terminator and one guard byte behind it; the guard must still be '#' after
    // calls that overflow the capacity.
    std::vector<char> field(row.capacity + 2, '#');
    const std::string format = "{1:'.'" + std::to_string(row.width) + "}";
    EXPECT_EQ(Format(FixedText{field.data(), row.capacity}, format.c_str(), "x"), row.code) << row.label;
    EXPECT_EQ(field[row.capacity + 1], '#') << row.label << ": wrote past the field";
    if (row.code == 0) {
      EXPECT_EQ(std::strlen(field.data()), row.width) << row.label;
    }
  }
  char field[8];
  // Filled first, so that the zero checked below must come from Format: an empty expansion still
  // writes the terminator.
  std::memset(field, '#', sizeof(field));
  EXPECT_EQ(Format(FixedText{field, 7}, ""), 0u);
  EXPECT_EQ(field[0], '\0');
  EXPECT_EQ(Format(FixedText{field, 0}, ""), 0u);
  EXPECT_EQ(Format(FixedText{field, 7}, "{1}-{2}", 12u, "ab"), 0u);
  EXPECT_STREQ(field, "12-ab");
}

// The size passed in must cover the digits and a terminator, or the writer returns 6; the reported
// length leaves the terminator out. 12345 needs 6 bytes, a 64-bit hex value 17. A uint8_t in mode
// 2 is refused 2 bytes, since it writes two hex digits even for 1.
TEST(Formatter, ValueWritersNeedRoomForDigitsAndTerminator) {
  char scratch[32];
  uint64_t length = 0;
  EXPECT_EQ(FormatValue(uint32_t{12345}, 0, scratch, 6, length), 0u);
  EXPECT_STREQ(scratch, "12345");
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(FormatValue(uint32_t{12345}, 0, scratch, 5, length), 6u);
  EXPECT_EQ(FormatValue(int32_t{-1}, 0, scratch, 2, length), 6u);
  EXPECT_EQ(FormatValue(uint64_t{1}, 1, scratch, 16, length), 6u);
  EXPECT_EQ(FormatValue(uint64_t{1}, 1, scratch, 17, length), 0u);
  EXPECT_EQ(FormatValue(uint8_t{1}, 2, scratch, 2, length), 6u);
  EXPECT_EQ(FormatValue(true, 0, scratch, 4, length), 6u);
  EXPECT_EQ(FormatValue(static_cast<const void*>(scratch), 0, scratch, 16, length), 6u);
  EXPECT_FALSE(DoubleToFixed(2.5, scratch, 8, 6, length));  // "2.500000" needs 9
  EXPECT_TRUE(DoubleToFixed(2.5, scratch, 9, 6, length));
  EXPECT_STREQ(scratch, "2.500000");
}

TEST(Formatter, DecimalDigitsAndWriter) {
  // The values sit on both sides of powers of ten, where a digit count is most easily off by one.
  // Zero must count as one digit, and the largest value has 20.
  const uint64_t values[] = {0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 99999, 100000000, 123456789012345678,
                             std::numeric_limits<uint64_t>::max()};
  for (uint64_t v : values) {
    const std::string expected = std::to_string(v);
    EXPECT_EQ(DecimalDigits(v), expected.size()) << v;
    // Zeroed and longer than 20 digits, so the string built from it ends after the digits even if
    // WriteDecimal adds no terminator.
    char buffer[24] = {};
    EXPECT_EQ(WriteDecimal(v, buffer, 0), expected.size()) << v;
    EXPECT_EQ(std::string(buffer), expected);
  }
}

}  // namespace
}  // namespace CX::Str
