/*
 * Feeds JSON texts to the parser and compares the events its observers receive, in order, together
 * with the code and message of the result. A SAXRecorder turns each event into a word, such as k:
 * for a key, s: for a string and u:, i: or d: for a number, and can refuse one given word.
 * ScriptedInput plays the stream, so that short reads and failures can be set and the reads
 * counted. Observers are usually added before Parse, and one parser may take several documents in
 * turn. The last tests make heap allocations fail.
 */
#include "cx/SAXParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cx/DynMemPool.h"
#include "cx/FilteredInputStream.h"
#include "cx/FilteredOutputStream.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "tests/support/ProcessHeapFaults.h"
#include "tests/support/SAXRecorder.h"
#include "tests/support/StreamFakes.h"
#include "tests/support/TempFolder.h"

namespace CX::Data::JSON {
namespace {

using TestSupport::JsonError;
using TestSupport::ParseJson;
using TestSupport::SAXRecorder;

// A stream over a text that records every read, and can fail one read or hand over its last
// bytes together with the end code, as a filtered stream may.
class ScriptedInput : public IO::IInputStream {
 public:
  explicit ScriptedInput(std::string bytes) : bytes_(std::move(bytes)) {}
  Result Read(void* buffer, uint64_t length, uint64_t& read) override {
    lengths.push_back(length);
    read = 0;
    if (failOnRead == lengths.size()) return Result::Text(13, "ReadFile failed with error 23");
    const uint64_t left = bytes_.size() - position_;
    const uint64_t count = std::min<uint64_t>({length, left, pieceSize});
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    read = count;
    // Code 4 is the end of the stream. It comes either with no bytes or, under endWithLastBytes,
    // together with the last ones, which a reader must still use.
    if (count == 0 || (endWithLastBytes && position_ == bytes_.size())) return Result::Code(4);
    return Result::Ok();
  }
  Result Seek(uint64_t) override { return Result::Code(19); }
  Result GetPosition(uint64_t& offset) override {
    offset = position_;
    return Result::Ok();
  }
  Result GetSize(uint64_t& size) override {
    size = bytes_.size();
    return Result::Ok();
  }
  bool IsEOF() override { return position_ >= bytes_.size(); }
  bool IsOpen() override { return true; }
  const char* GetName() override { return "scripted"; }

  std::vector<uint64_t> lengths;
  size_t failOnRead = 0;  // 1 for the first read; 0 never
  uint64_t pieceSize = UINT64_MAX;
  bool endWithLastBytes = false;

 private:
  std::string bytes_;
  uint64_t position_ = 0;
};

// events is compared as a C string and so ends at its first NUL. An expected text with a NUL
// inside needs a std::string with an explicit length.
struct EventCase {
  const char* name;
  std::string json;
  const char* events;
};

// Whole numbers arrive as u:, or as i: when negative, while they fit 64 bits: 18446744073709551615
// is u: and one more is d:, -9223372036854775808 is i: and one less is d:. An exponent makes a
// double even of a whole value, so 1e2 is d:100.
TEST(SAXParser, DeliversTheEventsOfEachDocument) {
  const EventCase cases[] = {
      {"nested containers", R"({"a":1,"b":[true,false,null],"c":{"d":"x"},"e":[]})",
       "begin { k:a u:1 k:b [ true false null ] k:c { k:d s:x } k:e [ ] } end"},
      {"whitespace of all four kinds", " \t\r\n[ 1 ,\n2 ]\r\n", "begin [ u:1 u:2 ] end"},
      {"negative integer", "-1", "begin i:-1 end"},
      {"beyond 32 bits", "4294967296", "begin u:4294967296 end"},
      {"fraction", "1.5", "begin d:1.5 end"},
      {"exponent", "1e2", "begin d:100 end"},
      {"smallest 64-bit integer", "-9223372036854775808", "begin i:-9223372036854775808 end"},
      {"largest 64-bit integer", "18446744073709551615", "begin u:18446744073709551615 end"},
      {"beyond 64 bits", "18446744073709551616", "begin d:1.8446744073709552e+19 end"},
      {"below 64 bits", "-9223372036854775809", "begin d:-9.2233720368547758e+18 end"},
      {"minus zero is no negative integer", "-0", "begin u:0 end"},
      {"escapes decoded", R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00"])",
       "begin [ s:\"\\/\b\f\n\r\t s:\xC3\xA9\xF0\x9F\x98\x80 ] end"},
      {"invalid UTF-8 in a string is passed on", "\"\xFF\xC0\x80\"", "begin s:\xFF\xC0\x80 end"},
      {"keys with escapes", R"({"a\nb":null})", "begin { k:a\nb null } end"},
      {"an include member is ordinary without a key", R"({"include":"x.json"})", "begin { k:include s:x.json } end"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = ParseJson(c.json);
    EXPECT_EQ(outcome.code, 0u) << outcome.message;
    EXPECT_EQ(outcome.events, c.events);
  }
}

TEST(SAXParser, EveryPlainByteOfAStringIsCopiedUnchanged) {
  // Bytes with the high bit set look like the stopping bytes in their low seven bits.
  std::string text;
  for (int c = 0x20; c < 0x100; ++c) {
    if (c != '"' && c != '\\') text.push_back(static_cast<char>(c));
  }
  // Shifts 0 to 8 bring each byte to all eight offsets of an eight-byte group, which matters to a
  // scan that takes several bytes at once. The second string has shift bytes, so it is empty in
  // the first round.
  for (size_t shift = 0; shift < 9; ++shift) {
    const std::string rotated = text.substr(shift) + text.substr(0, shift);
    const auto outcome = ParseJson("[\"" + rotated + "\",\"" + rotated.substr(0, shift) + "\"]");
    ASSERT_EQ(outcome.code, 0u);
    EXPECT_EQ(outcome.events, "begin [ s:" + rotated + " s:" + rotated.substr(0, shift) + " ] end");
  }
}

TEST(SAXParser, EscapesAndStoppingBytesAreFoundAtEveryOffset) {
  for (size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a');
    EXPECT_EQ(ParseJson("\"" + before + "\\n" + before + "\"").events, "begin s:" + before + "\n" + before + " end");
    EXPECT_EQ(ParseJson("\"" + before + "\\\"\"").events, "begin s:" + before + "\" end");
    EXPECT_EQ(ParseJson("\"" + before + "\x01\"").message, JsonError(12));
    EXPECT_EQ(ParseJson("\"" + before).message, JsonError(11));
    // A raw NUL ends the input, so the string counts as cut short, 11, and not as holding a
    // control character, 12, as \x01 does above.
    EXPECT_EQ(ParseJson(std::string("\"") + before + '\0' + "\"").message, JsonError(11));
  }
}

TEST(SAXParser, LongStringsCrossBlocksWhole) {
  // The lengths lie around the block size of 8192. The escape adds one raw byte and the key starts
  // at offset 2, so even for 8190 its 8191 bytes run to offset 8192, the first byte of the second
  // block.
  for (size_t length : {8190u, 8191u, 8192u, 8193u, 20000u}) {
    SCOPED_TRACE(length);
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    text[length / 2] = '\\';
    text.insert(length / 2 + 1, 1, 't');
    ScriptedInput stream("{\"" + text + "\":\"" + text + "\"}");
    SAXParser parser("", 16);
    SAXRecorder recorder;
    parser.AddObserver(&recorder);
    ASSERT_EQ(parser.Parse(&stream).code, 0u);
    std::string decoded = text;
    decoded.replace(length / 2, 2, "\t");
    EXPECT_EQ(recorder.Joined(), "begin { k:" + decoded + " s:" + decoded + " } end");
  }
}

TEST(SAXParser, TextsKeepTheirLengthAcrossAnEscapedNul) {
  const auto outcome = ParseJson(R"({"k\u0000y":"a\u0000b"})");
  ASSERT_EQ(outcome.code, 0u);
  // 25 counts the two NULs; without a length the expected text would stop at the first.
  EXPECT_EQ(outcome.events, std::string("begin { k:k\0y s:a\0b } end", 25));
}

struct ErrorCase {
  const char* name;
  std::string json;
  uint32_t number;
};

// The number tells what was due where the reader stopped. After a comma an array needs a value, so
// [1,] gives 3, while an object needs a quoted name and gives 4. After an element a comma or
// closing bracket is due, so a container cut short gives the same number as a missing comma: 6 in
// an object, 7 in an array. 400 nines are too large for a double and give 13.
TEST(SAXParser, ReportsTheReadersErrorNumber) {
  const ErrorCase cases[] = {
      {"empty", "", 1},
      {"only whitespace", " \r\n\t", 1},
      {"two roots", "1 2", 2},
      {"two containers", "{} []", 2},
      {"bad literal", "[nul]", 3},
      {"line comment", "// note\n{}", 3},
      {"block comment", "[/* note */ 1]", 3},
      {"trailing comma in an array", "[1,]", 3},
      {"NaN", "NaN", 3},
      {"Infinity", "[-Infinity]", 3},
      {"plus sign", "+1", 3},
      {"single quotes", "['a']", 3},
      {"trailing comma in an object", R"({"a":1,})", 4},
      {"unquoted name", "{a:1}", 4},
      {"missing colon", R"({"a" 1})", 5},
      {"missing comma in an object", R"({"a":1 "b":2})", 6},
      {"object cut short", R"({"a":1)", 6},
      {"missing comma in an array", "[1 2]", 7},
      {"array cut short", "[1", 7},
      {"bad hex digits", R"("\u12G4")", 8},
      {"lone high surrogate", R"("\ud800")", 9},
      {"high surrogate before a non-surrogate", R"("\ud800\u0041")", 9},
      {"unknown escape", R"("\x")", 10},
      {"escape of a tab", "\"\\\t\"", 10},
      {"string cut short", "\"abc", 11},
      {"tab in a string", "\"a\tb\"", 12},
      {"line feed in a key", "{\"a\nb\":1}", 12},
      {"unit separator", "[\"\x1F\"]", 12},
      {"exponent too large", "1e400", 13},
      {"integer of 400 digits", std::string(400, '9'), 13},
      {"no fraction digits", "1.", 14},
      {"no exponent digits", "1e+", 15},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = ParseJson(c.json);
    EXPECT_EQ(outcome.code, 5u);
    EXPECT_EQ(outcome.message, JsonError(c.number));
  }
}

TEST(SAXParser, ARefusedEventStopsTheParseAndLaterObserversMissIt) {
  SAXParser parser("", 16);
  SAXRecorder first, second("k:b"), third;
  for (SAXRecorder* r : {&first, &second, &third}) ASSERT_EQ(parser.AddObserver(r).code, 0u);
  const std::string json = R"({"a":1,"b":2,"c":3})";
  IO::MemInputStream stream(json.data(), json.size());
  const Result result = parser.Parse(&stream);
  EXPECT_EQ(result.code, 5u);
  EXPECT_STREQ(result.message, JsonError(16).c_str());
  EXPECT_EQ(first.Joined(), "begin { k:a u:1 k:b");
  EXPECT_EQ(second.Joined(), "begin { k:a u:1 k:b");
  // third was added after the refusing observer and is called after it, so it misses k:b, which
  // first has already seen.
  EXPECT_EQ(third.Joined(), "begin { k:a u:1");
}

TEST(SAXParser, ARefusedDocumentBeginOrEndIsACancellation) {
  {
    SAXParser parser("", 16);
    SAXRecorder recorder("begin");
    parser.AddObserver(&recorder);
    ScriptedInput stream("[1]");
    // Document begin is delivered before the first read, so its refusal leaves the stream
    // untouched.
    const Result result = parser.Parse(&stream);
    EXPECT_EQ(result.code, 29u);
    EXPECT_STREQ(result.message, "Parsing was canceled");
    EXPECT_EQ(recorder.Joined(), "begin");
    EXPECT_TRUE(stream.lengths.empty()) << "the stream was read";
  }
  {
    // The text is complete and valid here, yet refusing end makes the parse fail. Begin and end
    // give code 29, while a refused event between them gives 5.
    const auto outcome = ParseJson("[1]", "", 16, "end");
    EXPECT_EQ(outcome.code, 29u);
    EXPECT_EQ(outcome.message, "Parsing was canceled");
    EXPECT_EQ(outcome.events, "begin [ u:1 ] end");
  }
}

// Adds observers while it is called, so that the list grows under the delivery loops.
class GrowingObserver : public SAXRecorder {
 public:
  explicit GrowingObserver(SAXParser& parser) : parser_(parser) {}
  bool OnDocumentBegin() override { return Grow() && SAXRecorder::OnDocumentBegin(); }
  bool OnKey(const char* text, uint64_t length) override { return Grow() && SAXRecorder::OnKey(text, length); }
  // The parser is given raw pointers, so the recorders live behind unique_ptr and keep their
  // addresses when this vector grows.
  std::vector<std::unique_ptr<SAXRecorder>> added;

 private:
  bool Grow() {
    for (int i = 0; i < 20; ++i) {
      added.push_back(std::make_unique<SAXRecorder>());
      parser_.AddObserver(added.back().get());
    }
    return true;
  }
  SAXParser& parser_;
};

TEST(SAXParser, ObserversAddedDuringAParseSeeTheEventsThatFollow) {
  SAXParser parser("", 16);
  GrowingObserver grower(parser);
  parser.AddObserver(&grower);
  const std::string json = R"({"a":1,"b":2})";
  IO::MemInputStream stream(json.data(), json.size());
  ASSERT_EQ(parser.Parse(&stream).code, 0u);
  // Three calls, for begin, k:a and k:b, add 20 each. Observers added during an event receive that
  // event too: number 0 starts with begin, number 20 with k:a and number 40 with k:b.
  ASSERT_EQ(grower.added.size(), 60u);
  EXPECT_EQ(grower.added[0]->Joined(), "begin { k:a u:1 k:b u:2 } end");
  EXPECT_EQ(grower.added[20]->Joined(), "k:a u:1 k:b u:2 } end");
  EXPECT_EQ(grower.added[40]->Joined(), "k:b u:2 } end");
}

TEST(SAXParser, WithoutObserversAParseStillChecksTheDocument) {
  SAXParser parser("", 16);
  IO::MemInputStream good("[1]", 3), bad("[1", 2);
  EXPECT_EQ(parser.Parse(&good).code, 0u);
  EXPECT_EQ(parser.Parse(&bad).code, 5u);
}

TEST(SAXParser, AParserReadsOneDocumentAfterAnotherEvenAfterAFailure) {
  SAXParser parser("", 16);
  SAXRecorder recorder;
  parser.AddObserver(&recorder);
  for (const char* json : {"[[[", "[1]", "{\"a\":[", "{}"}) {
    IO::MemInputStream stream(json, std::strlen(json));
    // The result is left aside, since two of the documents are meant to fail; they show no end in
    // the list. Their open containers must not carry over into the next parse.
    parser.Parse(&stream);
  }
  EXPECT_EQ(recorder.Joined(), "begin [ [ [ begin [ u:1 ] end begin { k:a [ begin { } end");
}

TEST(SAXParser, ReadsInBlocksOf8192BytesAndTakesBytesThatComeWithTheEnd) {
  // Strings, numbers and literals straddle the block boundaries.
  std::string json = "[";
  std::string expected = "begin [";
  for (int i = 0; i < 3000; ++i) {
    // One round is 31 bytes, which does not divide 8192, so the boundaries cut it at changing
    // places.
    json += "\"abcdefg\\u00e9\",123456789,true,";
    expected += " s:abcdefg\xC3\xA9 u:123456789 true";
  }
  json += "null]";
  expected += " null ] end";
  ScriptedInput stream(json);
  stream.endWithLastBytes = true;
  SAXParser parser("", 16);
  SAXRecorder recorder;
  parser.AddObserver(&recorder);
  ASSERT_EQ(parser.Parse(&stream).code, 0u);
  EXPECT_EQ(recorder.Joined(), expected);
  ASSERT_FALSE(stream.lengths.empty());
  for (uint64_t length : stream.lengths) EXPECT_EQ(length, 8192u);
  // The text is 93006 bytes: 11 full blocks and a rest of 2894, so 12 reads. The rest comes with
  // the end code, after which no further read is made.
  EXPECT_EQ(stream.lengths.size(), json.size() / 8192 + 1);
}

TEST(SAXParser, ShortReadsAreJoinedSeamlessly) {
  const std::string json = R"({"name":"process_match","priority":-12,"data":[1.25,"x"]})";
  ScriptedInput stream(json);
  // One byte per read, with an Ok result: a read that returns less than asked is not the end.
  stream.pieceSize = 1;
  SAXParser parser("", 16);
  SAXRecorder recorder;
  parser.AddObserver(&recorder);
  ASSERT_EQ(parser.Parse(&stream).code, 0u);
  EXPECT_EQ(recorder.Joined(), "begin { k:name s:process_match k:priority i:-12 k:data [ d:1.25 s:x ] } end");
}

TEST(SAXParser, AFailedReadEndsTheInput) {
  std::string json = "[";
  for (int i = 0; i < 5000; ++i) json += "1,";
  json += "1]";
  ScriptedInput stream(json);
  // The first block holds the bracket, 4095 pairs of 1 and comma, and one more 1. The input then
  // ends where a comma or bracket is due, hence error 7. Neither the code 13 of the read nor its
  // message is reported.
  stream.failOnRead = 2;
  SAXParser parser("", 16);
  SAXRecorder recorder;
  parser.AddObserver(&recorder);
  const Result result = parser.Parse(&stream);
  EXPECT_EQ(result.code, 5u);
  EXPECT_STREQ(result.message, JsonError(7).c_str());  // the array seems cut short
  EXPECT_EQ(stream.lengths.size(), 2u);
}

TEST(SAXParser, AnInputThatCannotBeReadIsEmpty) {
  ScriptedInput stream("[1]");
  stream.failOnRead = 1;
  SAXParser parser("", 16);
  EXPECT_STREQ(parser.Parse(&stream).message, JsonError(1).c_str());
  // A null stream is treated as an empty text, like one whose first read fails.
  EXPECT_STREQ(parser.Parse(nullptr).message, JsonError(1).c_str());
}

TEST(SAXParser, ANulByteEndsTheInput) {
  const struct {
    std::string json;
    uint32_t code;
    const char* events;
  } cases[] = {
      {std::string("[1]\0garbage", 11), 0, "begin [ u:1 ] end"},
      {std::string("[1,\0 2]", 7), 5, "begin [ u:1"},
      {std::string("\"ab\0cd\"", 7), 5, "begin"},
      {std::string("\0[1]", 4), 5, "begin"},
  };
  // The explicit lengths in the table keep the bytes after the NUL in the input. What came before
  // it decides the result: [1] is complete, [1, is not.
  for (const auto& c : cases) {
    const auto outcome = ParseJson(c.json);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.events, c.events);
  }
  // After the NUL nothing more is read, even past a block boundary.
  std::string json = "[" + std::string(9000, ' ') + "1]";
  // Index 9000 is the last blank and lies in the second block. That block also holds the rest of
  // the text, but this stream reports its end on a further read, so two reads show that the parser
  // stopped at the NUL.
  json[9000] = '\0';
  ScriptedInput stream(json + "[2]");
  SAXParser parser("", 16);
  EXPECT_EQ(parser.Parse(&stream).code, 5u);
  EXPECT_EQ(stream.lengths.size(), 2u);
}

TEST(SAXParser, EveryPrefixOfADocumentIsAnErrorNeverACrash) {
  const std::string json =
      R"({"rules":[{"name":"r\u00e9","priority":-5,"mode":1.5e3,"on":true,"data":{"x":[null,"\ud83d\ude00"]}}]})";
  // The root is an object, so no shorter prefix is a complete document; with a number as root, 1
  // out of 12 would be one. The round for 0 parses the empty text.
  for (size_t n = 0; n < json.size(); ++n) {
    const auto outcome = ParseJson(json.substr(0, n));
    EXPECT_EQ(outcome.code, 5u) << n;
  }
  EXPECT_EQ(ParseJson(json).code, 0u);
}

TEST(SAXParser, DocumentsNestedDeeperThan1024LevelsAreRefused) {
  const auto nested = [](size_t depth, const char* open, const char* close) {
    std::string json;
    for (size_t i = 0; i < depth; ++i) json += open;
    for (size_t i = 0; i < depth; ++i) json += close;
    return json;
  };
  const auto deepest = ParseJson(nested(1024, "[", "]"));
  EXPECT_EQ(deepest.code, 0u);
  for (size_t depth : {1025u, 100000u}) {
    SCOPED_TRACE(depth);
    // The nested objects are malformed as well, with no innermost value and an x at the end, but
    // opening level 1025 is refused before the parser gets there.
    for (const auto& json : {nested(depth, "[", "]"), nested(depth, "{\"a\":", "}") + "x"}) {
      const auto outcome = ParseJson(json);
      EXPECT_EQ(outcome.code, 5u);
      EXPECT_EQ(outcome.message, JsonError(16));
    }
  }
  // Only the opening brackets: a hostile document need not be well-formed.
  EXPECT_EQ(ParseJson(std::string(100000, '[')).message, JsonError(16));
}

TEST(SAXParser, ParseFileReadsTheFileAndNamesOneThatCannotBeOpened) {
  TestSupport::TempFolder folder;
  folder.Write("doc.json", R"({"a":[1,2]})");
  const auto outcome = TestSupport::ParseJsonFile(folder / "doc.json");
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_EQ(outcome.events, "begin { k:a [ u:1 u:2 ] } end");

  const std::string missing = folder / "missing.json";
  const auto failed = TestSupport::ParseJsonFile(missing);
  EXPECT_EQ(failed.code, 13u);
  EXPECT_EQ(failed.message, "Failed to open '" + missing + "'");
  // The file is opened before document begin is sent, so the observer sees nothing of this
  // failure.
  EXPECT_EQ(failed.events, "");
}

TEST(SAXParser, ReadsThroughAFilteredStream) {
  // A filtered stream may hand over its last bytes together with the end.
  std::string json = "[";
  for (int i = 0; i < 20000; ++i) json += std::to_string(i) + ",";
  json += "0]";
  Util::DynMemPool pool;
  {
    IO::MemOutputStream out(pool);
    IO::FilteredOutputStream filtered(std::make_unique<TestSupport::FlipOutputFilter>(), &out);
    uint64_t written = 0;
    ASSERT_EQ(filtered.Write(json.data(), json.size(), written).code, 0u);
    // The flush comes before the pool's size is taken below, so that bytes the filter may still
    // hold are counted.
    ASSERT_EQ(filtered.Flush().code, 0u);
  }
  IO::MemInputStream stored(pool, pool.GetSize());
  IO::FilteredInputStream in(std::make_unique<TestSupport::FlipInputFilter>(), &stored);
  SAXParser parser("", 16);
  SAXRecorder recorder;
  parser.AddObserver(&recorder);
  ASSERT_EQ(parser.Parse(&in).code, 0u);
  // 20001 numbers and the four words begin, [, ] and end. The final 0 stands third from the end,
  // which shows that the last bytes were not lost.
  EXPECT_EQ(recorder.words.size(), 20000u + 5u);
  EXPECT_EQ(recorder.words[recorder.words.size() - 3], "u:0");
}

struct SAXParserMemory : TestSupport::ProcessHeapFaults {};

TEST_F(SAXParserMemory, AParserWithoutItsHandlerFailsEveryParse) {
  // The failures cover the constructor alone. The parser is left without a handler, still accepts
  // the call to AddObserver, and answers both parses with 22 before an event is sent.
  FailAll();
  SAXParser parser("", 16);
  Heal();
  SAXRecorder recorder;
  parser.AddObserver(&recorder);
  IO::MemInputStream stream("[1]", 3);
  for (int i = 0; i < 2; ++i) {
    const Result result = parser.Parse(&stream);
    EXPECT_EQ(result.code, 22u);
    EXPECT_STREQ(result.message, "Failed to allocate sax handler");
  }
  EXPECT_TRUE(recorder.words.empty());
}

TEST_F(SAXParserMemory, NoMemoryForALongStringsTextFailsTheParse) {
  SAXParser parser("", 16);
  SAXRecorder recorder;
  parser.AddObserver(&recorder);
  const std::string json = "[1,\"" + std::string(10000, 'x') + "\"]";
  IO::MemInputStream stream(json.data(), json.size());
  // Process heap requests above 4096 bytes fail from here on, so small ones still succeed while
  // the string of 10000 characters does not. The input text was built before this.
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t bytes) { return heap == Platform::GetProcessHeap() && bytes > 4096; });
  const Result result = parser.Parse(&stream);
  // Without this check the test could run with no allocation refused at all.
  EXPECT_GT(Injected(), 0u);
  Heal();
  // Lack of memory is reported as 22, not as the 5 of a JSON error, and the same parser works
  // again once memory is back.
  EXPECT_EQ(result.code, 22u);
  EXPECT_EQ(recorder.Joined(), "begin [ u:1");
  IO::MemInputStream again(json.data(), json.size());
  EXPECT_EQ(parser.Parse(&again).code, 0u);
}

}  // namespace
}  // namespace CX::Data::JSON
