// The environment side of "Z.Paths.Helper": expansion against the system's variables in two
// passes and growing buffers, the snapshot and its counter, the "env_change" rule and its
// notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hub/Operation.h"
#include "paths/Helper.h"
#include "platform/CallFaults.h"
#include "platform/Environment.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/emu/Text.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ObjectManager.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/PathServices.h"
#include "tests/support/RecordBuilder.h"

namespace {

using Strings = std::vector<std::string>;
using TestSupport::PathServices;
using Z::Paths::Helper;

// Stands for a failed call where text is expected, so that success and failure can be compared
// with a single EXPECT_EQ.
constexpr const char* kFailed = "<failed>";

// Each expansion form's text, its buffer given back; kFailed when it answered anything but 0.
std::string ExpandA(Helper& helper, const std::string& text, uint32_t* status = nullptr) {
  // Starts as a non-null dummy: the null check after a failure then proves that ExpandA cleared
  // the pointer itself. The dummy is never read through.
  char* out = reinterpret_cast<char*>(1);
  const uint32_t result = helper.ExpandA(text.c_str(), &out);
  if (status != nullptr) *status = result;
  if (result != 0) {
    EXPECT_EQ(out, nullptr);
    return kFailed;
  }
  // The text is copied out before the buffer goes back, as it may not be read afterwards.
  std::string expanded(out);
  EXPECT_EQ(helper.FreeBuffer(out), 0u);
  return expanded;
}

std::string ExpandW(Helper& helper, const std::u16string& text, uint32_t* status = nullptr) {
  // A dummy again, so a failure must be seen to overwrite it with null.
  Z::WChar* out = reinterpret_cast<Z::WChar*>(2);
  const uint32_t result = helper.Expand(text.c_str(), &out);
  if (status != nullptr) *status = result;
  if (result != 0) {
    EXPECT_EQ(out, nullptr);
    return kFailed;
  }
  // Converting to UTF-8 makes the wide result comparable with what ExpandA gives for the same
  // text.
  std::string expanded = Platform::Emu::ToUtf8(out);
  // Calls FreeBuffer through a const reference, which checks that a holder of a const Helper can
  // give a buffer back too.
  static_cast<const Helper&>(helper).FreeBuffer(out);
  return expanded;
}

// Both widths and both crossings must agree; their common text.
std::string Expand(Helper& helper, const std::string& text) {
  std::u16string wide;
  Platform::Emu::FromUtf8(text, wide);
  // The narrow form's answer is the yardstick for the other three calls, and it is what the caller
  // gets back.
  const std::string narrow = ExpandA(helper, text);
  EXPECT_EQ(ExpandW(helper, wide), narrow) << text;
  Z::WChar* toWide = nullptr;
  if (helper.ExpandAToW(text.c_str(), &toWide) == 0) {
    EXPECT_EQ(Platform::Emu::ToUtf8(toWide), narrow) << text;
    helper.FreeBuffer(toWide);
  } else {
    // A crossing that fails is right only if the narrow form failed as well, so one form failing
    // alone is reported.
    EXPECT_EQ(narrow, kFailed) << text;
  }
  char* toNarrow = nullptr;
  if (helper.ExpandWToA(wide.c_str(), &toNarrow) == 0) {
    EXPECT_EQ(std::string(toNarrow), narrow) << text;
    helper.FreeBuffer(toNarrow);
  } else {
    EXPECT_EQ(narrow, kFailed) << text;
  }
  return narrow;
}

class EnvVarsTest : public ::testing::Test {
 protected:
  // Faults are set for the whole process, so they must not reach the next test. This body runs
  // before services is destroyed, so its teardown meets no injected fault, even after an ASSERT
  // ended the test early.
  ~EnvVarsTest() override { Platform::CallFaults::Reset(); }
  Helper& H() { return *services.Helper(); }

  PathServices services;
};

TEST(EnvVars, IsMadeByClassIdWithItsFourInterfaces) {
  ZTest::LogCapture log;
  // The object comes straight from the registry and is not started, so the log holds just the
  // constructor's and destructor's lines. The second one also proves that Release dropped the last
  // reference.
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.Paths.Helper");
  ASSERT_NE(object, nullptr);
  for (const char* id : {"Z.IPlugin", "Z.Path.IEnvVars", "Z.Path.IPaths", "Z.QB.INotificationHandler"}) {
    EXPECT_TRUE(object->Supports(id)) << id;
  }
  object->Release();
  EXPECT_EQ(log.Messages(), (Strings{"Helper::Helper", "Helper::~Helper"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
}

TEST_F(EnvVarsTest, OnlyTheSystemsVariablesAreExpanded) {
  // The value itself holds a reference, so "%Tools%\bin" first becomes "%SystemDrive%\Tools\bin"
  // and needs the second pass to become "C:\Tools\bin".
  PathServices::SetSystemVariable(u"Tools", u"%SystemDrive%\\Tools");
  // The size is in bytes: seven characters and the terminator, two bytes each, make 16.
  ASSERT_EQ(Platform::RegSetKeyValueW(Platform::kHKeyCurrentUser, u"Environment", u"UserOnly", Platform::kRegSz,
                                      u"D:\\Mine", 16),
            0u);
  const struct {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"%SystemRoot%\\System32", "C:\\Windows\\System32"},
      {"%UserOnly%\\x", "%UserOnly%\\x"},  // the current user's are not consulted
      {"%HOME%", "%HOME%"},                // nor the process's
      {"%Tools%\\bin", "C:\\Tools\\bin"},  // the second pass
      {"no references", "no references"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(H(), c.text), c.expanded) << c.text;
}

TEST_F(EnvVarsTest, ASecondPassTakesOneMoreLevelAndNoMore) {
  PathServices::SetSystemVariable(u"Level1", u"%Level2%");
  PathServices::SetSystemVariable(u"Level2", u"%Level3%");
  PathServices::SetSystemVariable(u"Level3", u"deep");
  // Two passes reach the end here: "%Level2%" becomes "%Level3%", then "deep". From "%Level1%" the
  // same two passes stop at "%Level3%", which is returned unexpanded and with status 0.
  EXPECT_EQ(Expand(H(), "%Level2%"), "deep");
  EXPECT_EQ(Expand(H(), "%Level1%"), "%Level3%");
  // A single percent sign opens no reference and must come through unchanged.
  EXPECT_EQ(Expand(H(), "100%"), "100%");
}

TEST_F(EnvVarsTest, BuffersDoubleFrom520To16640Characters) {
  // Taken before any expansion, so that the same count at the end shows that failed calls freed
  // their buffers as well.
  const uint64_t blocks = TestSupport::PathsHeapBlocks();
  EXPECT_EQ(Expand(H(), std::string(600, 'a')), std::string(600, 'a')) << "after one doubling";
  // The sizes run 520, 1040, 2080, 4160, 8320, 16640. With its terminator this text fills the last
  // one exactly; one more character, as in the next call, no longer fits and gives 23.
  EXPECT_EQ(Expand(H(), std::string(16639, 'b')).size(), 16639u);
  uint32_t status = 0;
  EXPECT_EQ(ExpandA(H(), std::string(16640, 'c'), &status), kFailed);
  EXPECT_EQ(status, 23u);
  EXPECT_EQ(ExpandW(H(), std::u16string(16640, u'c'), &status), kFailed);
  EXPECT_EQ(status, 23u);
  // A first pass that fits, whose second pass does not.
  PathServices::SetSystemVariable(u"Big", u"%Bigger%");
  PathServices::SetSystemVariable(u"Bigger", std::u16string(9000, u'x'));
  // The first pass yields "%Bigger%%Bigger%", just 16 characters. The second would yield 18000,
  // more than the largest buffer holds.
  const std::string twice = "%Big%%Big%";
  EXPECT_EQ(ExpandA(H(), twice, &status), kFailed);
  EXPECT_EQ(status, 23u);
  EXPECT_EQ(TestSupport::PathsHeapBlocks(), blocks) << "every buffer went back";
}

TEST_F(EnvVarsTest, FailedExpansionsHandOutNothing) {
  // Both system calls must fail, because Expand compares the narrow and wide forms and would
  // report a difference if one still worked.
  Platform::CallFaults::FailAlways("ExpandEnvironmentStringsForUserA", Platform::kErrorNotEnoughMemory);
  Platform::CallFaults::FailAlways("ExpandEnvironmentStringsForUserW", Platform::kErrorNotEnoughMemory);
  EXPECT_EQ(Expand(H(), "%SystemRoot%"), kFailed);
  uint32_t status = 0;
  ExpandW(H(), u"x", &status);
  EXPECT_EQ(status, 23u);
  // With the faults cleared, the statuses below come from the arguments alone: 23 for a null text,
  // 16 for a null place to put the result.
  Platform::CallFaults::Reset();
  char* out = nullptr;
  EXPECT_EQ(H().ExpandA(nullptr, &out), 23u);
  EXPECT_EQ(H().ExpandA("x", nullptr), 16u);
  Z::WChar* wide = nullptr;
  EXPECT_EQ(H().ExpandAToW(nullptr, &wide), 23u);
  EXPECT_EQ(wide, nullptr);
}

TEST_F(EnvVarsTest, EveryRefreshMovesTheCounterAndRebuildsTheSnapshot) {
  EXPECT_EQ(H().GetVersion(), 1u) << "the start's refresh";
  PathServices::SetSystemVariable(u"Path", u"%SystemRoot%\\system32;%Extra%");
  PathServices::SetSystemVariable(u"LibPath", u"%SystemRoot%\\lib");
  PathServices::SetSystemVariable(u"OS2LIBPATH", u"%SystemRoot%\\os2");
  PathServices::SetSystemVariable(u"Tools", u"%SystemDrive%\\Tools");
  // A letter outside ASCII, so the narrow snapshot has to show a real conversion to UTF-8 and not
  // a cut to one byte.
  PathServices::SetSystemVariable(u"Wide", u"\u00fcber");
  EXPECT_EQ(H().Refresh(), 0u);
  EXPECT_EQ(H().GetVersion(), 2u);
  const Helper::WideTable wide = H().WideSnapshot();
  const auto value = [&](const std::u16string& name) {
    // The names asked for below differ in case from those set above, "PATH" for "Path" for
    // example, so the lookup has to ignore case.
    const auto found = wide.find(Z::WString(name.data(), name.size()));
    return found == wide.end() ? std::string("<none>") : Platform::Emu::ToUtf8(found->second);
  };
  EXPECT_EQ(value(u"PATH"), "%SystemRoot%\\system32;%Extra%") << "the path variables stay as written";
  EXPECT_EQ(value(u"libpath"), "%SystemRoot%\\lib");
  EXPECT_EQ(value(u"Os2LibPath"), "%SystemRoot%\\os2");
  EXPECT_EQ(value(u"tools"), "C:\\Tools") << "one pass of the system's";
  EXPECT_EQ(value(u"SystemRoot"), "C:\\Windows");
  const Helper::NarrowTable narrow = H().NarrowSnapshot();
  // Both tables come from the same refresh and must hold the same number of variables.
  EXPECT_EQ(narrow.size(), wide.size());
  // The literal is split because a hex escape takes in every hex digit that follows, and the "b"
  // and "e" of "ber" are such digits.
  EXPECT_EQ(narrow.at(Z::String("WIDE")), Z::String("\xc3\xbc" "ber"));

  ZTest::LogCapture log;
  // Fail hits a single call, unlike FailAlways: the Refresh at the end of this test succeeds
  // without a Reset.
  Platform::CallFaults::Fail("CreateEnvironmentBlock", Platform::kErrorAccessDenied);
  const Z::ErrorResult failed = H().RefreshSnapshot();
  EXPECT_EQ(failed.Status(), 23u);
  // The 5 is the system's access-denied code set just above, so the message carries the cause
  // while the status stays the general 23.
  EXPECT_STREQ(failed.Message(), "CreateEnvironmentBlock error(5)");
  EXPECT_EQ(H().GetVersion(), 3u) << "a failed refresh moves the counter too";
  // A failed refresh leaves an empty table, not the previous one, so readers do not go on with old
  // values.
  EXPECT_TRUE(H().WideSnapshot().empty());
  EXPECT_EQ(H().Refresh(), 0u);
  EXPECT_EQ(H().GetVersion(), 4u);
}

TEST_F(EnvVarsTest, AValueThatOutgrowsTheBuffersEndsTheRefresh) {
  PathServices::SetSystemVariable(u"AAA", u"first");
  // One pass turns this into 18000 characters, beyond the 16640 limit, although each reference
  // alone would fit.
  PathServices::SetSystemVariable(u"Huge", u"%Bigger%%Bigger%");
  PathServices::SetSystemVariable(u"Bigger", std::u16string(9000, u'x'));
  const Z::ErrorResult result = H().RefreshSnapshot();
  EXPECT_EQ(result.Status(), 23u);
  EXPECT_STREQ(result.Message(), "Path too big");
  // The block is in name order: what came before the value stays.
  const Helper::WideTable wide = H().WideSnapshot();
  EXPECT_EQ(wide.count(Z::WString(u"AAA")), 1u);
  EXPECT_EQ(wide.count(Z::WString(u"Huge")), 0u);
  // "windir" sorts after "Huge", so the refresh ended before reaching it; the result is a partial
  // table, unlike the empty one after a failed CreateEnvironmentBlock.
  EXPECT_EQ(wide.count(Z::WString(u"windir")), 0u);
}

TEST_F(EnvVarsTest, TheChangeNotificationRefreshesWhatItNames) {
  ZTest::LogCapture log;
  // Builds a post-operation record with the environment key's path as value 1, the value that the
  // rule's expression tests. The record stays alive for the whole call because the view reads its
  // memory.
  const auto notify = [&](const char* custom, uint64_t operationClass, uint64_t id) {
    TestSupport::BuiltRecord record = TestSupport::RecordBuilder()
                                          .Post()
                                          .Class(operationClass)
                                          .Id(id)
                                          .ValueAt(1, TestSupport::TypedValue::WString(
                                                          u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Control\\"
                                                          u"Session Manager\\Environment\\"))
                                          .Build();
    Z::QB::Operation view(record.Record(), record.Size());
    return H().OnNotification(custom, "Z.Paths.Helper#env_change", &view, 0);
  };
  const uint32_t before = H().GetVersion();
  // Each refused call differs from the accepted one in a single argument: the filter name gives
  // 17, the operation class and the operation id give 16 each.
  EXPECT_EQ(notify("other", 4, 2), 17u);
  EXPECT_EQ(notify("env_change", 1, 2), 16u);
  EXPECT_EQ(notify("env_change", 4, 3), 16u);
  EXPECT_EQ(H().GetVersion(), before) << "refused: nothing refreshed";
  PathServices::SetSystemVariable(u"Fresh", u"new");
  // Class 4 and id 2 are the pair that the rule registered in PostStart names, so this call gets
  // through and refreshes once.
  EXPECT_EQ(notify("env_change", 4, 2), 0u);
  EXPECT_EQ(H().GetVersion(), before + 1);
  EXPECT_EQ(H().WideSnapshot().count(Z::WString(u"FRESH")), 1u);
  Platform::CallFaults::Fail("CreateEnvironmentBlock", Platform::kErrorAccessDenied);
  EXPECT_EQ(notify("env_change", 4, 2), 23u);
  // Five calls were made but four lines are expected, since the successful one logs nothing.
  EXPECT_EQ(log.Messages(), (Strings{"OnNotification wrong filter other", "OnNotification not a Registry operation 1",
                                     "OnNotification not a NtGeneric operation 3",
                                     "OnNotification env vars update error 23 CreateEnvironmentBlock error(5)"}));
  // The parentheses mean four elements of value 1, one level for each message above.
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>(4, 1)));
}

TEST_F(EnvVarsTest, PostStartAddsTheChangeRuleToTheSDKLayer) {
  // The fixture's services have already run the helper's start and PostStart, so the rule is there
  // before the test calls anything.
  ASSERT_EQ(services.Rules()->Added().size(), 1u);
  const TestSupport::FakeSDKRules::Rule& rule = services.Rules()->Added()[0];
  EXPECT_EQ(rule.provider, "Z.QB.OperationManager");
  EXPECT_EQ(rule.category, "internal_filters_env");
  EXPECT_EQ(rule.plugin, "Z.Paths.Helper");
  EXPECT_EQ(rule.rule, "env_change");
  EXPECT_EQ(rule.mode, 2u);
  EXPECT_EQ(rule.expression, "true");
  // Both priorities are the largest value the type can hold, so no other rule or category can be
  // given a higher number.
  EXPECT_EQ(rule.priority, INT64_MAX);
  EXPECT_FALSE(rule.replace);
  EXPECT_EQ(rule.categoryPriority, INT64_MAX);
  Z::IValue* data = rule.data;
  EXPECT_STREQ(data->Member("type")->GetString(""), "notification");
  ASSERT_EQ(data->Member("conditions")->ArrayCount(), 1);
  const Z::IValue* c = data->Member("conditions")->Element(0);
  // The order counts: the loop below compares names by position, so reordering the members in the
  // rule fails the test.
  const Strings keys = {"name", "description", "status", "operationclass_id", "operation_id",
                        "operation_type", "notification_name", "expr", "actions"};
  // Checked with ASSERT so that the loop cannot index past the end of keys; it also catches a
  // member that was added.
  ASSERT_EQ(c->MemberCount(), static_cast<int32_t>(keys.size()));
  for (int32_t i = 0; i < c->MemberCount(); ++i) EXPECT_EQ(c->MemberName(i), keys[static_cast<size_t>(i)]);
  EXPECT_STREQ(c->Member("name")->GetString(""), "env_change");
  EXPECT_STREQ(c->Member("description")->GetString(""), "env_change");
  EXPECT_STREQ(c->Member("status")->GetString(""), "production");
  EXPECT_STREQ(c->Member("operation_type")->GetString(""), "post");
  EXPECT_STREQ(c->Member("notification_name")->GetString(""), "Z.Paths.Helper#env_change");
  // The raw literal keeps both backslashes of each pair, so the doubled ones are part of the
  // expression's own text. The path in the notification test, with ControlSet001, has the form
  // that this pattern describes.
  EXPECT_STREQ(c->Member("expr")->GetString(""),
               R"(oprval(1) ### L"\\REGISTRY\\MACHINE\\SYSTEM\\*ControlSet???\\Control\\Session Manager\\Environment\\")");
  EXPECT_EQ(c->Member("operationclass_id")->GetInt(0), 4);
  EXPECT_EQ(c->Member("operation_id")->GetInt(0), 2);
  ASSERT_EQ(c->Member("actions")->ArrayCount(), 2);
  EXPECT_EQ(c->Member("actions")->Element(0)->GetInt(0), 8);
  EXPECT_EQ(c->Member("actions")->Element(1)->GetInt(0), 32);

  ZTest::LogCapture log;
  // The fake layer now refuses, and PostStart must pass its status 33 on unchanged and log one
  // line.
  services.Rules()->Answer(33);
  EXPECT_EQ(H().PostStart(), 33u) << "the rule is there from the first start";
  EXPECT_EQ(log.Messages(), Strings{"Failed to add internal rule 'env_change'"});
}

TEST(EnvVarsStart, NeedsTheVolumeDesignatorsAndPostStartTheSDKLayer) {
  ZTest::LogCapture log;
  // A bare manager holding just the helper, without the services the fixture brings, so both
  // lookups come back empty.
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  Helper* helper = Helper::Make(nullptr);
  manager->AddObject(helper);
  EXPECT_EQ(helper->Start(), 3u);
  EXPECT_EQ(helper->PostStart(), 3u);
  // The count stays 0 because Start fails on the missing interface before it refreshes; in the
  // fixture the same counter is already 1.
  EXPECT_EQ(helper->GetVersion(), 0u) << "no refresh without a start";
  const Strings messages = log.Messages();
  for (const char* line : {"Failed to get interface 'Z.Paths.IVolumeDesignators'\n",
                           "Failed to get interface 'Z.Policy.ISDKRules'\n"}) {
    // Searches for each line, newline included, instead of comparing the whole log, so other
    // messages may stand beside them.
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
  }
  // Abort must answer 0 even on a helper whose Start has failed.
  EXPECT_EQ(helper->Abort(3, "x", 2), 0u);
  // The manager lets go of the helper first, then is released itself; the test's own reference
  // keeps the helper valid until the last line.
  manager->RemoveAll();
  manager->Release();
  helper->Release();
}

}  // namespace
