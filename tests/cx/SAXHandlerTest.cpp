// Includes and nesting, as the event handler splices and bounds them.
#include "cx/SAXHandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cx/FileInputStream.h"
#include "cx/MemInputStream.h"
#include "cx/SAXParser.h"
#include "tests/support/SAXRecorder.h"
#include "tests/support/TempFolder.h"
#if !defined(_WIN32)
#  include "platform/emu/Volumes.h"
#endif

namespace CX::Data::JSON {
namespace {

using TestSupport::JsonError;
using TestSupport::ParseJson;
using TestSupport::ParseJsonFile;
using TestSupport::SAXRecorder;

// GoogleTest builds a new fixture for each test, so no file of another test is in the folder.
// Relative includes are anchored to the folder that Path puts into the name.
struct SAXIncludes : ::testing::Test {
  std::string Path(const std::string& name) const { return folder / name; }
  TestSupport::TempFolder folder;
};

// Neither the include key nor the braces of b.json's root reach the observer, since the members go
// into the object that is already open. Braces deeper in b.json, as around deep, are passed on.
TEST_F(SAXIncludes, MembersOfTheIncludedObjectTakeTheEntrysPlace) {
  folder.Write("a.json", R"({"x":1,"include":"b.json","z":3})");
  folder.Write("b.json", R"({"y":2,"list":[{"deep":{}}]})");
  const auto outcome = ParseJsonFile(Path("a.json"));
  EXPECT_EQ(outcome.code, 0u) << outcome.message;
  EXPECT_EQ(outcome.events, "begin { k:x u:1 k:y u:2 k:list [ { k:deep { } } ] k:z u:3 } end");
}

TEST_F(SAXIncludes, TheExampleOfTwoFiles) {
  folder.Write("a.json", R"({"x":1,"include":"b.json"})");
  folder.Write("b.json", R"({"y":2})");
  const auto outcome = ParseJsonFile(Path("a.json"));
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_EQ(outcome.events, "begin { k:x u:1 k:y u:2 } end");
}

TEST_F(SAXIncludes, WithoutAKeyIncludeIsAnOrdinaryMember) {
  folder.Write("a.json", R"({"include":"b.json"})");
  const auto outcome = ParseJsonFile(Path("a.json"), "");
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_EQ(outcome.events, "begin { k:include s:b.json } end");
}

TEST_F(SAXIncludes, TheKeyMatchesOnlyExactly) {
  folder.Write("a.json", R"({"Include":"b.json","include ":"c.json","inc\u006cude":"d.json"})");
  folder.Write("d.json", R"({"d":true})");
  const auto outcome = ParseJsonFile(Path("a.json"));
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_EQ(outcome.events, "begin { k:Include s:b.json k:include  s:c.json k:d true } end");
}

TEST_F(SAXIncludes, IncludesAreRecognisedInsideIncludedDocuments) {
  folder.Write("a.json", R"({"a":{"include":"sub/b.json"}})");
  folder.Write("sub/b.json", R"({"b":[1],"include":"c.json"})");
  folder.Write("sub/c.json", R"({"c":"sub"})");
  folder.Write("c.json", R"({"c":"top"})");
  const auto outcome = ParseJsonFile(Path("a.json"));
  EXPECT_EQ(outcome.code, 0u);
  // c.json is found beside the file that names it, not beside the first one.
  EXPECT_EQ(outcome.events, "begin { k:a { k:b [ u:1 ] k:c s:sub } } end");
}

TEST_F(SAXIncludes, ASelfIncludeIsSplicedOncePerLevelUpToTheMaximum) {
  folder.Write("self.json", R"({"x":1,"include":"self.json","y":2})");
  // With a maximum of 3 the file is read four times, once as the document and three times as an
  // include, hence four x. The fourth include is answered with the notice as a key and the parse
  // goes on, so the four levels still deliver their y.
  const auto outcome = ParseJsonFile(Path("self.json"), "include", 3);
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_EQ(outcome.events,
            "begin { k:x u:1 k:x u:1 k:x u:1 k:x u:1 k:Max include depth exceeded k:y u:2 k:y u:2 k:y u:2 "
            "k:y u:2 } end");
  // The notice is an event like any other.
  const auto refused = ParseJsonFile(Path("self.json"), "include", 1, "k:Max include depth exceeded");
  EXPECT_EQ(refused.code, 5u);
  EXPECT_EQ(refused.message, JsonError(16));
  EXPECT_EQ(refused.events, "begin { k:x u:1 k:x u:1 k:Max include depth exceeded");
}

TEST_F(SAXIncludes, DepthZeroAndAnEmptyPathAllowNoInclude) {
  folder.Write("a.json", R"({"include":"b.json","include":""})");
  folder.Write("b.json", R"({"b":1})");
  EXPECT_EQ(ParseJsonFile(Path("a.json"), "include", 0).events,
            "begin { k:Max include depth exceeded k:Max include depth exceeded } end");
  // One level is enough for b.json, yet the empty path still gets the depth notice and not the one
  // for a missing file, and the parse goes on.
  EXPECT_EQ(ParseJsonFile(Path("a.json"), "include", 1).events,
            "begin { k:b u:1 k:Max include depth exceeded } end");
}

TEST_F(SAXIncludes, AMissingFileStopsTheParseAfterANotice) {
  folder.Write("a.json", R"({"x":1,"include":"missing.json","y":2})");
  const auto outcome = ParseJsonFile(Path("a.json"));
  // Unlike the depth notice, this one is followed by a failure: y, the closing brace and end are
  // not delivered.
  EXPECT_EQ(outcome.code, 5u);
  EXPECT_EQ(outcome.message, JsonError(16));
  EXPECT_EQ(outcome.events, "begin { k:x u:1 k:Include path not found");
}

TEST_F(SAXIncludes, AMissingFileDeeperDownGivesOneNotice) {
  folder.Write("a.json", R"({"include":"b.json"})");
  folder.Write("b.json", R"({"b":1,"include":"missing.json"})");
  const auto outcome = ParseJsonFile(Path("a.json"));
  EXPECT_EQ(outcome.message, JsonError(16));
  // The level that misses the file sends the notice. The including level sees its nested parse
  // fail and stops without adding one of its own.
  EXPECT_EQ(outcome.events, "begin { k:b u:1 k:Include path not found");
}

TEST_F(SAXIncludes, APathWithANulNamesNoFile) {
  // This file exists so that a path cut at the NUL would be found and show up as k:b.
  folder.Write("b.json", R"({"b":1})");
  folder.Write("a.json", R"({"include":"b.json\u0000.txt"})");
  const auto outcome = ParseJsonFile(Path("a.json"));
  EXPECT_EQ(outcome.message, JsonError(16));
  EXPECT_EQ(outcome.events, "begin { k:Include path not found");
}

TEST_F(SAXIncludes, AnIncludeValueThatIsNoStringIsReplacedByANotice) {
  folder.Write("a.json",
               R"({"include":5,"include":null,"include":true,"include":-2.5,)"
               R"("include":{"include":"b.json","k":[1,{"include":7}]},"include":[[],"b.json"],"end":0})");
  const auto outcome = ParseJsonFile(Path("a.json"));
  // Six values are no strings: 5, null, true, -2.5, an object and an array. Each gives one notice
  // as a string event without a key. Containers are skipped whole, so the include entries inside
  // the object bring neither b.json nor a further notice.
  EXPECT_EQ(outcome.code, 0u);
  const std::string notice = "s:Include entry must be a string";
  EXPECT_EQ(outcome.events, "begin { " + notice + " " + notice + " " + notice + " " + notice + " " + notice + " " +
                                notice + " k:end u:0 } end");
}

TEST_F(SAXIncludes, AFaultInTheIncludedFileStopsTheIncludingParseWithoutANotice) {
  const struct {
    const char* name;
    std::string included;
    const char* events;
  } cases[] = {
      {"syntax error", R"({"b":1,})", "begin { k:x u:1 k:b u:1"},
      {"empty file", "", "begin { k:x u:1"},
      {"two roots", "{} {}", "begin { k:x u:1"},
      {"array root", "[1,2]", "begin { k:x u:1"},
      {"scalar root", "\"text\"", "begin { k:x u:1"},
  };
  // Events sent before the fault stay delivered, as b in the first case. The number is 16 whatever
  // the inner fault was. A root that is no object is refused too, as it has no members to splice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder.Write("a.json", R"({"x":1,"include":"b.json","y":2})");
    folder.Write("b.json", c.included);
    const auto outcome = ParseJsonFile(Path("a.json"));
    EXPECT_EQ(outcome.code, 5u);
    EXPECT_EQ(outcome.message, JsonError(16));
    EXPECT_EQ(outcome.events, c.events);
  }
}

TEST_F(SAXIncludes, ARefusalInsideTheIncludedFileStopsEverything) {
  folder.Write("a.json", R"({"include":"b.json","after":1})");
  folder.Write("b.json", R"({"b":1,"c":2})");
  // The recorder notes k:c before it refuses it. The refusal passes up through the including
  // parse, so after in a.json does not arrive.
  const auto outcome = ParseJsonFile(Path("a.json"), "include", 16, "k:c");
  EXPECT_EQ(outcome.message, JsonError(16));
  EXPECT_EQ(outcome.events, "begin { k:b u:1 k:c");
}

#if !defined(_WIN32)  // drives the emulated kernel of the Linux backend
TEST_F(SAXIncludes, AnchoredPathsAreUsedAsTheyAre) {
  // A drive letter and a prefixed path reach the folder through an emulated volume.
  Platform::Emu::VolumeConfig volume;
  volume.deviceName = u"\\Device\\HarddiskVolume42";
  volume.driveLetter = u'J';
  volume.hostFolder = folder.Path().string();
  ASSERT_EQ(Platform::Emu::Volumes::Instance().Add(volume), 0u);
  folder.Write("top.json", R"({"t":1})");
  // After JSON decoding the second path reads \\?\J:\top.json. The three entries name the same
  // file by drive letter, by prefixed path and by its full host path.
  folder.Write("sub/a.json", R"({"include":"J:top.json","include":"\\\\?\\J:\\top.json","include":")" +
                                 Path("top.json") + R"("})");
  // A decoy: joining the first path to the folder of a.json would find this file and deliver
  // wrong.
  folder.Write("sub/J:top.json", R"({"wrong":1})");
  const auto outcome = ParseJsonFile(Path("sub/a.json"));
  Platform::Emu::Volumes::Instance().Remove(volume.deviceName);
  EXPECT_EQ(outcome.code, 0u) << outcome.message;
  EXPECT_EQ(outcome.events, "begin { k:t u:1 k:t u:1 k:t u:1 } end");
}
#endif

TEST_F(SAXIncludes, RelativePathsOfAStreamResolveAgainstTheCurrentFolder) {
  folder.Write("inc.json", R"({"here":true})");
  const auto before = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back right after the parse,
  // before the temporary folder goes away.
  std::filesystem::current_path(folder.Path());
  const auto outcome = ParseJson(R"({"include":"inc.json"})", "include");
  std::filesystem::current_path(before);
  EXPECT_EQ(outcome.code, 0u) << outcome.message;
  EXPECT_EQ(outcome.events, "begin { k:here true } end");
}

TEST_F(SAXIncludes, AFileStreamAnchorsRelativePathsToo) {
  folder.Write("sub/a.json", R"({"include":"b.json"})");
  folder.Write("sub/b.json", R"({"b":1})");
  SAXParser parser("include", 16);
  SAXRecorder recorder;
  parser.AddObserver(&recorder);
  IO::FileInputStream file(Path("sub/a.json").c_str());
  ASSERT_EQ(parser.Parse(&file).code, 0u);
  // The same parser over a memory stream no longer has a file to anchor to.
  IO::MemInputStream memory(R"({"include":"b.json"})", 20);
  // Finding sub/b.json here would mean that the parser had kept the name of the earlier stream.
  EXPECT_EQ(parser.Parse(&memory).code, 5u);
  EXPECT_EQ(recorder.Joined(), "begin { k:b u:1 } end begin { k:Include path not found");
}

// Nesting counts the containers of including documents, the hidden roots of included ones too.
std::string Nested(size_t arrays, const std::string& inner) {
  return std::string(arrays, '[') + inner + std::string(arrays, ']');
}

TEST_F(SAXIncludes, NestingIsCountedAcrossIncludes) {
  // 1000 arrays, an object, b's hidden root object, a member's array and 21 more levels.
  folder.Write("a.json", Nested(1000, R"({"include":"b.json"})"));
  // 1000 + 1 + 1 + 22 makes 1024 open containers, the deepest nesting accepted.
  folder.Write("b.json", R"({"k":)" + Nested(22, "") + "}");
  EXPECT_EQ(ParseJsonFile(Path("a.json")).code, 0u);
  // One array more makes 1025 and is refused, though b.json alone is just 24 deep.
  folder.Write("b.json", R"({"k":)" + Nested(23, "") + "}");
  EXPECT_EQ(ParseJsonFile(Path("a.json")).message, JsonError(16));
}

TEST_F(SAXIncludes, AnEndlessSelfIncludeEndsAtTheNestingLimit) {
  folder.Write("self.json", R"({"include":"self.json"})");
  // The include maximum cannot end this one. Each level adds one container, the root of the file,
  // so the nesting limit stops it.
  const auto outcome = ParseJsonFile(Path("self.json"), "include", UINT64_MAX);
  EXPECT_EQ(outcome.code, 5u);
  EXPECT_EQ(outcome.message, JsonError(16));
}

TEST_F(SAXIncludes, AHugelyNestedIncludedFileIsRefused) {
  folder.Write("a.json", R"({"include":"b.json"})");
  folder.Write("b.json", R"({"k":)" + Nested(100000, "") + "}");
  const auto outcome = ParseJsonFile(Path("a.json"));
  EXPECT_EQ(outcome.message, JsonError(16));
}

}  // namespace
}  // namespace CX::Data::JSON
