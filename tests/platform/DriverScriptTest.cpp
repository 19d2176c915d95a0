// The script a host has the emulated driver play: its steps as the parser reads them, the lines
// it refuses (with their numbers and why), and the verdict line each operation leaves.
#include "platform/emu/DriverScript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Platform::Emu::DriverEmulator;
using Platform::Emu::OperationReport;
using Platform::Emu::ParseScript;
using Platform::Emu::ScriptStep;
using Kind = Platform::Emu::ScriptStep::Kind;

// The script mixes the forms a host may write: comments on their own line and after a step, a
// blank line, a hexadecimal number, a quoted value, a carriage return before the newline and a
// last line without one.
TEST(DriverScript, ReadsEveryKindOfStep) {
  const std::vector<ScriptStep> steps = ParseScript(
      "# the demo's operations\n"
      "wait connect ms=500\n"
      "\n"
      "wait rules   # the host's policy\n"
      "sleep ms=0x20\n"
      "start name=tool pid=1000 image=\"C:\\Program Files\\Tool\\tool.exe\" creator=100 trigger=3 scanid=77\n"
      "op name=write class=1 id=2 pid=1000 actions=6 trigger=2 v0=wstr:C:\\Users\\ann\\doc.txt v3=u32:5 "
      "v4=i64:-7 v5=bytes:0aff v6=str:doc.txt v7=bool:true low\r\n"
      "op name=note class=1 id=2 post pid=1000 actions=2\n"
      "stop name=end pid=1000 trigger=2");
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[0].kind, Kind::WaitConnect);
  EXPECT_EQ(steps[0].ms, 500u);
  EXPECT_EQ(steps[1].kind, Kind::WaitRules);
  EXPECT_EQ(steps[1].ms, 30000u) << "the default bound";
  EXPECT_EQ(steps[2].kind, Kind::Sleep);
  EXPECT_EQ(steps[2].ms, 32u);

  const ScriptStep& start = steps[3];
  EXPECT_EQ(start.kind, Kind::Report);
  EXPECT_EQ(start.name, "tool");
  EXPECT_EQ(start.line, 6u);
  // The parser turns "start" into operation 1 of class 2. Its pid= is the new process and goes
  // into value 1, while creator= becomes the acting pid.
  EXPECT_EQ(start.operation.operationClass, 2u);
  EXPECT_EQ(start.operation.operation, 1u);
  EXPECT_EQ(start.operation.pid, 100u) << "the creator acts";
  EXPECT_EQ(start.operation.actions, 1u);
  EXPECT_EQ(start.operation.trigger, 3u) << "a start may ask for a log entry and an event too";
  // The size is checked with ASSERT before each higher index is read, since a shorter list would
  // otherwise be read past its end.
  ASSERT_GT(start.operation.values.size(), 13u);
  EXPECT_EQ(start.operation.values[1].bits, 1000u);
  const std::u16string image = u"C:\\Program Files\\Tool\\tool.exe";
  EXPECT_EQ(start.operation.values[13].count, image.size()) << "a quoted value keeps its blanks";
  ASSERT_GT(start.operation.values.size(), 32u);
  // The scan id is kept twice: as value 32 for the record and in the step itself, next to the file
  // it stands for.
  EXPECT_EQ(start.operation.values[32].bits, 77u);
  EXPECT_EQ(start.scanId, 77);
  EXPECT_EQ(start.scanFile, image) << "the driver opens the image for the kit by its scan id";

  const Platform::Emu::DriverOperation& write = steps[4].operation;
  EXPECT_EQ(write.operationClass, 1u);
  EXPECT_EQ(write.operation, 2u);
  EXPECT_FALSE(write.post);
  // "low" is the last word before the carriage return, so this also shows that the return does not
  // become part of the word.
  EXPECT_TRUE(write.lowPriority);
  // The script names no thread, so it is derived from the pid: 1000 + 4.
  EXPECT_EQ(write.thread, 1004u);
  EXPECT_EQ(write.actions, 6u);
  EXPECT_EQ(write.trigger, 2u);
  // The highest value given is v7, which makes eight; v1 and v2 are gaps of type 0.
  ASSERT_EQ(write.values.size(), 8u);
  EXPECT_EQ(write.values[0].type, 15);
  EXPECT_EQ(write.values[1].type, 0) << "a gap is not set";
  EXPECT_EQ(write.values[3].type, 7);
  EXPECT_EQ(write.values[3].bits, 5u);
  // Numbers of either sign are held as unsigned 64-bit patterns, so a negative one has to be cast
  // back before it is compared.
  EXPECT_EQ(static_cast<int64_t>(write.values[4].bits), -7);
  EXPECT_EQ(write.values[5].elements, (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(write.values[6].type, 14);
  EXPECT_EQ(write.values[7].bits, 1u);

  EXPECT_TRUE(steps[5].operation.post);
  EXPECT_TRUE(steps[6].scanFile.empty()) << "only a start names a scan file";
  // A stop is operation 16 and always counts as done, so it is post without the script saying so.
  EXPECT_EQ(steps[6].operation.operation, 16u);
  EXPECT_TRUE(steps[6].operation.post);
  EXPECT_EQ(steps[6].operation.trigger, 2u);
}

TEST(DriverScript, ALineThatIsNoStepBecomesAnErrorInItsPlace) {
  // Each line breaks one rule, and the message names the word at fault. 4294967296 is one more
  // than 32 bits can hold, and "abc" has an odd number of digits, so its last byte is incomplete.
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"jump pid=1", "unknown step \"jump\""},
      {"wait forever", "wait for connect or rules"},
      {"sleep", "\"ms\" is missing"},
      {"op class=1 id=2 pid=1", "an operation needs its name"},
      {"op name=a id=2 pid=1", "\"class\" is missing"},
      {"op name=a class=1 id=2 pid=-1", "\"pid=-1\" is no number it can be"},
      {"op name=a class=1 id=2 pid=1 pre post", "an operation is pre, post or log, one of them"},
      {"op name=a class=1 id=2 pid=1 v0=u32:4294967296", "\"u32:4294967296\" is no value of a known type"},
      {"op name=a class=1 id=2 pid=1 v0=5", "a value needs its type, as u32:5"},
      {"op name=a class=1 id=2 pid=1 v0=bytes:abc", "bytes are pairs of hexadecimal digits"},
      {"op name=a class=1 id=2 pid=1 colour=red", "\"colour\" is not known here"},
      {"op name=a class=1 id=2 pid=1 pid=2", "\"pid\" is given twice"},
      {"start name=a pid=5", "\"image\" is missing"},
      {"stop name=a pid=5 trigger=on", "\"trigger=on\" is no number it can be"},
      {"stop name=a pid=5 image=C:\\a.exe", "\"image\" is not known here"},
      {"start name=a pid=5 image=\"C:\\a b.exe", "a quote is left open"},
  };
  for (const auto& c : cases) {
    const std::vector<ScriptStep> steps = ParseScript(std::string("sleep ms=1\n") + c.line + "\nsleep ms=2\n");
    ASSERT_EQ(steps.size(), 3u) << c.line;
    EXPECT_EQ(steps[1].kind, Kind::Error) << c.line;
    EXPECT_EQ(steps[1].name, std::string("line 2: ") + c.why) << c.line;
    EXPECT_EQ(steps[2].ms, 2u) << "the lines after it still count";
  }
}

TEST(DriverScript, TheVerdictLineNamesTheOutcomeAndWhatDecided) {
  Platform::Emu::DriverOperation pre;
  Platform::Emu::DriverOperation post;
  post.post = true;
  OperationReport denied;
  denied.answer.outcome = DriverEmulator::Outcome::Answered;
  // The fields are action, result, result type, mode and condition id, so {2, 2, 1, 2, 815} prints
  // as item=2:deny:rule:production:815. The denial decides although an allowed item comes before
  // it.
  denied.answer.verdicts = {{1, 1, 2, 2, 0}, {2, 2, 1, 2, 815}};
  denied.conditions = {{815, 0, 2, 2, 2, ""}, {816, 1, 2, 0, 2, "host.secrets"}};
  EXPECT_EQ(Platform::Emu::VerdictLine("write", pre, denied),
            "write denied by=rule condition=815 item=1:allow:kit:production:0 item=2:deny:rule:production:815 "
            "listed=815,816");
  OperationReport tested = denied;
  // Only the mode changes the outcome: the item still prints its deny, while the operation counts
  // as allowed. The deciding condition comes from the verdict, so it may be one that is not in the
  // list.
  tested.answer.verdicts = {{4, 2, 1, 1, 9}};
  EXPECT_EQ(Platform::Emu::VerdictLine("remove", pre, tested),
            "remove allowed by=rule condition=9 item=4:deny:rule:test:9 listed=815,816")
      << "a deny in test mode allows";
  // An answer without verdicts to a finished operation has nothing to decide, so the line ends
  // after "delivered".
  OperationReport delivered;
  delivered.answer.outcome = DriverEmulator::Outcome::Answered;
  EXPECT_EQ(Platform::Emu::VerdictLine("note", post, delivered), "note delivered");
  OperationReport lost;
  // Without an answer the line gives the reason for the failure in place of a verdict.
  lost.answer.outcome = DriverEmulator::Outcome::TimedOut;
  EXPECT_EQ(Platform::Emu::VerdictLine("late", pre, lost), "late failed:timed-out");
}

}  // namespace
