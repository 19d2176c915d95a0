// The path facade of "Z.Paths.Helper": every conversion in its four encodings over the volume
// designators, the buffers it hands out and takes back, and what it answers without
// designators or when a text does not convert.
#include <gtest/gtest.h>

#include <string>

#include "paths/Helper.h"
#include "platform/TextConversion.h"
#include "platform/emu/Text.h"
#include "tests/support/PathServices.h"

namespace {

using TestSupport::PathServices;
using Z::Paths::Helper;

// The NT-style name of the system volume. It is the expected output of DosToVg and the input of
// VgToDos, so the two directions are checked against the same text.
const std::string kGuidName = "\\??\\Volume" + Platform::Emu::ToUtf8(TestSupport::kSystemGuid);

// One group of the facade: its four operations, by encoding.
struct Group {
  const char* name;
  // The letters give the encoding of the input and then of the output: one letter when both are
  // the same, "aw" for UTF-8 in and UTF-16 out, "wa" for the reverse.
  uint32_t (Helper::*a)(const char*, char**);
  uint32_t (Helper::*w)(const Z::WChar*, Z::WChar**);
  uint32_t (Helper::*aw)(const char*, Z::WChar**);
  uint32_t (Helper::*wa)(const Z::WChar*, char**);
};
// The initialisers follow the field order. Swapping two encodings does not compile, because the
// pointer types differ, but naming an operation of another group does, so check the names when
// adding one.
const Group kDosToNt{"DosToNt", &Helper::DosToNtA, &Helper::DosToNtW, &Helper::DosToNtAW, &Helper::DosToNtWA};
const Group kNtToDos{"NtToDos", &Helper::NtToDosA, &Helper::NtToDosW, &Helper::NtToDosAW, &Helper::NtToDosWA};
const Group kDosToVg{"DosToVg", &Helper::DosToVgA, &Helper::DosToVgW, &Helper::DosToVgAW, &Helper::DosToVgWA};
const Group kVgToDos{"VgToDos", &Helper::VgToDosA, &Helper::VgToDosW, &Helper::VgToDosAW, &Helper::VgToDosWA};

// The four answers of a group for one path as "status:text"; each buffer is given back.
std::vector<std::string> Convert(Helper& helper, const Group& group, const std::string& path) {
  // The path is widened once here, so the narrow and the wide operations get the same text.
  std::u16string wide;
  Platform::Emu::FromUtf8(path, wide);
  std::vector<std::string> answers;
  // Turns a null buffer into empty text, so a failure reads "16:". A non-zero status must come
  // with a null buffer, and FreeBuffer is called even then, so it has to accept null.
  const auto narrowAnswer = [&](uint32_t status, char* out) {
    answers.push_back(std::to_string(status) + ":" + (out != nullptr ? out : ""));
    EXPECT_TRUE(status == 0 || out == nullptr);
    helper.FreeBuffer(out);
  };
  const auto wideAnswer = [&](uint32_t status, Z::WChar* out) {
    answers.push_back(std::to_string(status) + ":" + (out != nullptr ? Platform::Emu::ToUtf8(out) : ""));
    EXPECT_TRUE(status == 0 || out == nullptr);
    helper.FreeBuffer(out);
  };
  // The junk start value makes the operation write null itself when it fails; a pointer left
  // untouched would be read as text by narrowAnswer.
  char* a = reinterpret_cast<char*>(1);
  const uint32_t byA = (helper.*group.a)(path.c_str(), &a);
  narrowAnswer(byA, a);
  // 2 instead of 1 keeps the junk address even, as a pointer to two-byte units needs.
  Z::WChar* w = reinterpret_cast<Z::WChar*>(2);
  const uint32_t byW = (helper.*group.w)(wide.c_str(), &w);
  wideAnswer(byW, w);
  Z::WChar* aw = reinterpret_cast<Z::WChar*>(2);
  const uint32_t byAW = (helper.*group.aw)(path.c_str(), &aw);
  wideAnswer(byAW, aw);
  char* wa = reinterpret_cast<char*>(1);
  const uint32_t byWA = (helper.*group.wa)(wide.c_str(), &wa);
  narrowAnswer(byWA, wa);
  return answers;
}

// Convert brings wide answers back to UTF-8, so one expected text serves all four encodings.
std::vector<std::string> Four(const std::string& answer) { return std::vector<std::string>(4, answer); }

TEST(PathFacade, EveryGroupConvertsInAllFourEncodings) {
  PathServices services;
  Helper& helper = *services.Helper();
  // Counted once the services are up, so that only the buffers of the conversions can make a
  // difference at the end.
  const uint64_t blocks = TestSupport::PathsHeapBlocks();
  // Beyond the plain cases: the "\\?\" prefix is dropped and the drive letter matches in either
  // case; a drive without a backslash answers 16 and an unknown drive 3; a Mup path becomes a
  // "\\server\share" path; and the last row takes a two-byte UTF-8 character through UTF-16.
  const struct {
    const Group& group;
    std::string path;
    std::string answer;
  } cases[] = {
      {kDosToNt, "C:\\Windows", "0:\\Device\\HarddiskVolume1\\Windows"},
      {kDosToNt, "\\\\?\\c:\\Windows\\System32", "0:\\Device\\HarddiskVolume1\\Windows\\System32"},
      {kDosToNt, "C:", "16:"},
      {kDosToNt, "Q:\\x", "3:"},
      {kNtToDos, "\\Device\\HarddiskVolume1\\Program Files", "0:C:\\Program Files"},
      {kNtToDos, "\\Device\\Mup\\server\\share", "0:\\\\server\\share"},
      {kDosToVg, "C:\\Windows", "0:" + kGuidName + "\\Windows"},
      {kVgToDos, kGuidName + "\\Windows", "0:C:\\Windows"},
      {kDosToNt, "C:\\Caf\xc3\xa9", "0:\\Device\\HarddiskVolume1\\Caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(helper, c.group, c.path), Four(c.answer)) << c.group.name << " " << c.path;
  }
  EXPECT_EQ(TestSupport::PathsHeapBlocks(), blocks) << "every buffer came back";
}

// Ill-formed UTF-8 is not refused: the conversion puts U+FFFD in place and goes on. Only a
// conversion the platform refuses answers 23.
TEST(PathFacade, TextsThatDoNotConvertAnswer23) {
  PathServices services;
  Helper& helper = *services.Helper();
  char* out = nullptr;
  ASSERT_EQ(helper.DosToNtA("C:\\\xff", &out), 0u);
  EXPECT_STREQ(out, "\\Device\\HarddiskVolume1\\\xef\xbf\xbd");
  helper.FreeBuffer(out);

  // DosToNtA converts its input first, so the one refused conversion hits the input. NtToDosWA
  // below takes wide input as it is, which leaves the narrow output as the conversion to refuse.
  Platform::TestHooks::FailTextConversions(0, 1, 87);
  EXPECT_EQ(helper.DosToNtA("C:\\Windows", &out), 23u) << "the input";
  // Until this call the variable still held the address freed above, so null here shows that the
  // failing call cleared it.
  EXPECT_EQ(out, nullptr);
  Platform::TestHooks::FailTextConversions(0, 1, 87);
  EXPECT_EQ(helper.NtToDosWA(u"\\Device\\HarddiskVolume1\\Windows", &out), 23u) << "the output";
  EXPECT_EQ(out, nullptr);
  Platform::TestHooks::ResetTextConversions();
  Z::WChar* wide = nullptr;
  // A missing place for the result answers 16, while a null input answers 23, the same as a text
  // that does not convert.
  EXPECT_EQ(helper.DosToNtW(u"C:\\x", nullptr), 16u);
  EXPECT_EQ(helper.DosToNtAW(nullptr, &wide), 23u);
}

TEST(PathFacade, WithoutDesignatorsEveryOperationAnswers17) {
  // Made without a manager and not started, so it has no designators to convert with.
  Helper* alone = Helper::Make(nullptr);
  for (const Group* group : {&kDosToNt, &kNtToDos, &kDosToVg, &kVgToDos}) {
    // A DOS path is the wrong form for NtToDos and VgToDos, yet they answer 17 too: missing
    // designators decide the answer whatever the path looks like.
    EXPECT_EQ(Convert(*alone, *group, "C:\\Windows"), Four("17:")) << group->name << " before start";
  }
  alone->Release();

  PathServices services;
  Helper& helper = *services.Helper();
  // Shows that conversions work first, so the 17 answers below can be put down to Stop.
  EXPECT_EQ(Convert(helper, kDosToNt, "C:\\x"), Four("0:\\Device\\HarddiskVolume1\\x"));
  ASSERT_EQ(helper.Stop(), 0u);
  for (const Group* group : {&kDosToNt, &kNtToDos, &kDosToVg, &kVgToDos}) {
    EXPECT_EQ(Convert(helper, *group, "C:\\Windows"), Four("17:")) << group->name << " after stop";
  }
  // The same object can start again after Stop and gets its designators back.
  EXPECT_EQ(helper.Start(), 0u);
  EXPECT_EQ(Convert(helper, kDosToNt, "C:\\x"), Four("0:\\Device\\HarddiskVolume1\\x"));
}

}  // namespace
