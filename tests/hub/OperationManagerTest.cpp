// The operation manager: its registrations and the internal rule of DLL interceptors, its
// start and stop with the interfaces it holds, its switches and its time-out handler.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hub/Operation.h"
#include "hub/RuleProvider.h"
#include "sdk/IBuffer.h"
#include "sdk/HandlerLists.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RecordBuilder.h"

namespace {

using HubTests::Handler;
using HubTests::OtherHandler;
using Z::Callbacks::ObjectCallbacks;
using Z::QB::OperationManager;
using Strings = std::vector<std::string>;

// Calls every registration of a global filter list whose pattern matches the name.
Strings FiltersFor(const char* name) {
  Strings patterns;
  // This goes straight to the list, not through the manager, so it tests what registration left
  // there. The patterns come back in the order they were called, and the handler notes the same
  // pattern and name in calls_.
  Z::Callbacks::GlobalFilterCallbacks().Dispatch<Z::QB::IFilterHandler>(
      Z::Callbacks::PatternMatches(name), [&](Z::QB::IFilterHandler* handler, const ObjectCallbacks::Element& element) {
        handler->OnFilter(element.pattern, name, nullptr, true, 0, false, 0, 1, 2, nullptr, nullptr, nullptr);
        patterns.push_back(element.pattern);
      });
  return patterns;
}

// The writer's text of a value, so that two values compare member by member in order.
std::string Json(const Z::IValue* value) {
  // A null value or a failed write gives an empty text. The bytes are copied before the buffer is
  // released, so the result doesn't depend on it.
  Z::Util::IBuffer* buffer = nullptr;
  std::string text;
  if (value != nullptr && value->WriteJSON(&buffer) == 0 && buffer != nullptr) {
    text.assign(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
    buffer->Release();
  }
  return text;
}

// The expected text takes the same way through parser and writer as the actual value, so spacing
// in the literal doesn't matter. The temporary value lives until the inner call has returned.
std::string Json(const std::string& text) { return Json(TestSupport::JsonValue(text).get()); }

// The manager is built but not started here. Tests call Start themselves, because some of them
// check what happens before it or when it fails.
class OperationManagerTest : public HubTests::OperationManagerFixture {};

// ---------------------------------------------------------------------------------------------
// Registrations

TEST_F(OperationManagerTest, EachRegistrationPairAddsFindsAndRemovesByObjectName) {
  // One row ties a list to the manager's two calls for it, with the pattern fixed inside the
  // lambdas where the list has one. Both calls therefore always name the same registration.
  struct Case {
    const char* what;
    ObjectCallbacks& (*list)();
    std::function<uint32_t(const char*)> add;
    std::function<uint32_t(const char*)> remove;
  };
  const Case cases[] = {
      {"filter", &Z::Callbacks::GlobalFilterCallbacks,
       [&](const char* o) { return hub_->RegisterFilterHandler(o, "file.*"); },
       [&](const char* o) { return hub_->UnregisterFilterHandler(o, "file.*"); }},
      {"notification", &Z::Callbacks::GlobalNotificationCallbacks,
       [&](const char* o) { return hub_->RegisterNotificationHandler(o, "Z.QB.*"); },
       [&](const char* o) { return hub_->UnregisterNotificationHandler(o, "Z.QB.*"); }},
      {"process", &Z::Callbacks::ProcessInterceptorCallbacks,
       [&](const char* o) { return hub_->RegisterProcessInterceptor(o); },
       [&](const char* o) { return hub_->UnregisterProcessInterceptor(o); }},
      {"dll", &Z::Callbacks::DllInterceptorCallbacks,
       [&](const char* o) { return hub_->RegisterDLLInterceptorHandler(o); },
       [&](const char* o) { return hub_->UnregisterDLLInterceptorHandler(o); }},
  };
  // Registration works without Start. For the DLL list this also means that no interceptor is
  // counted and no rule comes into play.
  Add<Handler>("h");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectCallbacks& list = c.list();
    // The steps build on each other. An object name that can't be found gives 3 both ways, while
    // removing a known object that isn't registered succeeds. The second add answers 33 and leaves
    // the count at 1, so a single removal empties the list for the next check.
    EXPECT_EQ(c.add("Z.Test.Nobody"), 3u);
    EXPECT_EQ(c.remove("Z.Test.Nobody"), 3u);
    EXPECT_EQ(c.remove(Handler::kClassId), 0u) << "never registered";
    EXPECT_EQ(c.add(Handler::kClassId), 0u);
    EXPECT_EQ(c.add(Handler::kClassId), 33u);
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_EQ(c.remove(Handler::kClassId), 0u);
    EXPECT_EQ(list.Count(), 0u);
  }
  // GetObject returns a reference of its own, which is the one subtracted. With that gone nothing
  // may remain, so being on a list doesn't keep an object alive.
  EXPECT_EQ(ExtraReferences(manager_->GetObject(Handler::kClassId)) - 1, 0u) << "registrations hold no reference";
}

TEST_F(OperationManagerTest, AnObjectUnderTwoPatternsIsCalledOnceForEach) {
  Add<Handler>("h");
  Add<OtherHandler>("o");
  // An entry is identified by object and pattern together. The same object may stand under
  // "file.*" and "*.write", but repeating the second pair gives 33.
  ASSERT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "file.*"), 0u);
  ASSERT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "*.write"), 0u);
  ASSERT_EQ(hub_->RegisterFilterHandler(OtherHandler::kClassId, "FILE.WRITE"), 0u);
  EXPECT_EQ(hub_->RegisterFilterHandler(Handler::kClassId, "*.write"), 33u);

  // Calls follow the order of registration, and "FILE.WRITE" matches "file.write", so patterns
  // ignore case.
  EXPECT_EQ(FiltersFor("file.write"), (Strings{"file.*", "*.write", "FILE.WRITE"}));
  EXPECT_EQ(calls_.Get(), (Strings{"h filter file.* file.write", "h filter *.write file.write",
                                   "o filter FILE.WRITE file.write"}));
  // Only the named pair goes; the object stays under "*.write". The name "file.read" then matches
  // neither of the two patterns left.
  ASSERT_EQ(hub_->UnregisterFilterHandler(Handler::kClassId, "file.*"), 0u);
  EXPECT_EQ(FiltersFor("file.write"), (Strings{"*.write", "FILE.WRITE"}));
  EXPECT_EQ(FiltersFor("file.read"), (Strings{}));
}

TEST_F(OperationManagerTest, RegistrationsAreLoggedWithTheListsName) {
  Add<Handler>("h");
  ZTest::LogCapture log;
  ASSERT_EQ(hub_->RegisterProcessInterceptor(Handler::kClassId), 0u);
  ASSERT_EQ(hub_->UnregisterProcessInterceptor(Handler::kClassId), 0u);
  EXPECT_EQ(log.Messages(), (Strings{"Registering Z.Test.HubHandler as process_interceptor_callbacks",
                                     "Unregistering Z.Test.HubHandler as process_interceptor_callbacks"}));
}

// ---------------------------------------------------------------------------------------------
// The internal rule of DLL interceptors

TEST_F(OperationManagerTest, TheFirstDLLInterceptorAddsTheImageLoadRuleAndTheLastRemovesIt) {
  // Start has to come first, because only registrations made after it are counted for the rule.
  ASSERT_EQ(hub_->Start(), 0u);
  Add<Handler>("h");
  Add<OtherHandler>("o");
  ASSERT_EQ(hub_->RegisterDLLInterceptorHandler(Handler::kClassId), 0u);
  ASSERT_EQ(hub_->RegisterDLLInterceptorHandler(OtherHandler::kClassId), 0u);
  EXPECT_EQ(hub_->CountedDLLInterceptors(), 2u);
  // Two interceptors are counted but only one rule is added: the step from 0 to 1 adds it, the
  // step from 1 to 2 does not.
  ASSERT_EQ(rules_->Added().size(), 1u);
  const TestSupport::FakeSDKRules::Rule& rule = rules_->Added()[0];
  EXPECT_EQ(rule.provider, "Z.QB.OperationManager");
  EXPECT_EQ(rule.category, "internal_filters");
  EXPECT_EQ(rule.plugin, "Z.QB.OperationManager");
  EXPECT_EQ(rule.rule, "image_load");
  EXPECT_EQ(rule.mode, 2u);
  EXPECT_EQ(rule.expression, "true");
  EXPECT_EQ(rule.priority, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(rule.replace);
  EXPECT_EQ(rule.categoryPriority, std::numeric_limits<int64_t>::max());
  // Both sides are compared as written text, so the order of the members counts too. In the
  // expression 240 is 0xF0, so the condition holds when any of bits 4 to 7 is set: 0x10 passes,
  // 0x0F does not.
  EXPECT_EQ(Json(rule.data),
            Json(R"({"type":"filter","conditions":[{"name":"image_load","description":"image_load",)"
            R"("status":"production","operationclass_id":8,"operation_id":1,"operation_type":"pre",)"
            R"("filter_name":"LoadImage","expr":"(oprval(14) & 240) != 0","actions":[1]}]})"));

  // The count falls from 2 to 1 and the rule stays; the next removal takes it to 0 and the rule
  // goes. The removal is noted as provider, category and rule name, the same three under which it
  // was added.
  EXPECT_EQ(hub_->UnregisterDLLInterceptorHandler(Handler::kClassId), 0u);
  EXPECT_EQ(rules_->Removed(), Strings{});
  EXPECT_EQ(hub_->UnregisterDLLInterceptorHandler(OtherHandler::kClassId), 0u);
  EXPECT_EQ(rules_->Removed(), Strings{"Z.QB.OperationManager/internal_filters/image_load"});
  EXPECT_EQ(Z::Callbacks::DllInterceptorCallbacks().Count(), 0u);

  // The rule comes back with the next first interceptor.
  ASSERT_EQ(hub_->RegisterDLLInterceptorHandler(Handler::kClassId), 0u);
  // The fake keeps every rule it was given, so 2 means one addition for each time the count left
  // 0.
  EXPECT_EQ(rules_->Added().size(), 2u);
}

// A registration before Start raises no count, so its removal must not lower the count that
// the registrations after Start raised: the rule stays while they are there.
TEST_F(OperationManagerTest, ADLLInterceptorRegisteredTooEarlyNeitherAddsNorRemovesTheRule) {
  Add<Handler>("early");
  Add<OtherHandler>("late");
  {
    // The capture ends with this block, so it holds only the messages of the early registration.
    // The call logs an error and still returns 0.
    ZTest::LogCapture log;
    EXPECT_EQ(hub_->RegisterDLLInterceptorHandler(Handler::kClassId), 0u);
    EXPECT_EQ(log.Errors(), Strings{"RegisterDLLInterceptorHandler called too early..."});
  }
  EXPECT_EQ(Z::Callbacks::DllInterceptorCallbacks().Count(), 1u) << "registered all the same";
  // The list and the count differ on purpose: the early handler is entered but not counted. A
  // removal therefore has to know whether its own entry was counted.
  EXPECT_EQ(hub_->CountedDLLInterceptors(), 0u);

  ASSERT_EQ(hub_->Start(), 0u);
  ASSERT_EQ(hub_->RegisterDLLInterceptorHandler(OtherHandler::kClassId), 0u);
  EXPECT_EQ(rules_->Added().size(), 1u);
  // Traced through: the late handler raised the count to 1, and removing the early one leaves it
  // at 1 with the rule in place. Removing the late one brings 0 and takes the rule out.
  EXPECT_EQ(hub_->UnregisterDLLInterceptorHandler(Handler::kClassId), 0u);
  EXPECT_EQ(hub_->CountedDLLInterceptors(), 1u);
  EXPECT_EQ(rules_->Removed(), Strings{});
  EXPECT_EQ(hub_->UnregisterDLLInterceptorHandler(OtherHandler::kClassId), 0u);
  EXPECT_EQ(rules_->Removed().size(), 1u);
  // A repeated removal finds no entry, so it succeeds and leaves the count at 0 rather than
  // lowering it below.
  EXPECT_EQ(hub_->UnregisterDLLInterceptorHandler(OtherHandler::kClassId), 0u) << "gone already";
  EXPECT_EQ(hub_->CountedDLLInterceptors(), 0u);
}

TEST_F(OperationManagerTest, TheRulesFailuresAreLoggedAndReturnedWhileTheInterceptorStays) {
  ASSERT_EQ(hub_->Start(), 0u);
  Add<Handler>("h");
  // Two different statuses show that each call returns the answer of its own rule operation.
  rules_->Answer(16);
  rules_->AnswerRemoval(3);
  ZTest::LogCapture log;
  // The interceptor is entered in the list although the rule failed, so a caller that gets 16 is
  // registered all the same and still has to unregister.
  EXPECT_EQ(hub_->RegisterDLLInterceptorHandler(Handler::kClassId), 16u);
  EXPECT_EQ(Z::Callbacks::DllInterceptorCallbacks().Count(), 1u);
  // The removal is attempted even though the rule was never added, which shows that the failed
  // registration was counted. Its failure doesn't keep the interceptor in the list either.
  EXPECT_EQ(hub_->UnregisterDLLInterceptorHandler(Handler::kClassId), 3u);
  EXPECT_EQ(Z::Callbacks::DllInterceptorCallbacks().Count(), 0u);
  EXPECT_EQ(log.Errors(), (Strings{"Failed to add internal rule 'image_load'", "Failed to remove internal rule 'image_load'"}));
}

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST_F(OperationManagerTest, StartHoldsItsInterfacesAndStopGivesThemAllBack) {
  // The path services are left out, since only the expression helper uses them; they are checked
  // at the end, after Stop.
  std::vector<Z::IObject*> held = {designators_, processes_, internal_, rules_, sdkInternal_, ids_, events_, time_};
  ASSERT_EQ(hub_->Start(), 0u);
  // At least one, not exactly one, because a helper of the manager may hold the same object as
  // well.
  for (Z::IObject* object : held) EXPECT_GE(ExtraReferences(object), 1u) << object->GetClassId();
  EXPECT_EQ(ExtraReferences(sdk_), 0u) << "the SDK is let go at once";
  EXPECT_EQ(hub_->Stop(), 0u);
  for (Z::IObject* object : held) EXPECT_EQ(ExtraReferences(object), 0u) << object->GetClassId();
  EXPECT_EQ(ExtraReferences(paths_), 0u) << "the expression helper's services";
}

TEST_F(OperationManagerTest, AStartWithoutAnInterfaceFailsWithItsTextAndHoldsNothing) {
  // Each row leaves out one service and gives the status Start must return. A null error means
  // that no log text is checked for that row.
  struct Case {
    Service missing;
    uint32_t status;
    const char* error;
    bool heldUntilAbort = false;  // the rule provider's failure leaves the rest to the SDK's Abort
  };
  const Case cases[] = {
      {kSDK, 3, "Failed to get interface 'Z.SDK.ISDK'"},
      {kDesignators, 23, "Failed to get volume designators interface"},
      {kProcesses, 23, "Failed to get process manager interface"},
      {kInternalProcesses, 23, "Failed to get process internal manager interface"},
      {kSDKRules, 23, "Failed to get sdk rules interface"},
      {kSDKInternal, 23, "Failed to get sdk internal interface"},
      {kIds, 3, "Failed to get interface 'Z.Util.IIDGen'"},  // the events helper's
      {kEvents, 3, "Failed to get interface 'Z.Events.IManager'"},
      {kPaths, 3, nullptr, true},  // the rule provider's, whose compiler needs the path services
      {kTime, 23, nullptr},  // the image helper's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Build sets the fixture up anew without the named service, so the list of objects has to be
    // gathered after it. The entry of the missing service may be null and is skipped below.
    Build({c.missing});
    const std::vector<Z::IObject*> present = {sdk_,         designators_, processes_, internal_, rules_,
                                              sdkInternal_, paths_,       ids_,       events_,   time_};
    ZTest::LogCapture log;
    EXPECT_EQ(hub_->Start(), c.status);
    if (c.heldUntilAbort) {
      // After this failure Start returns with its interfaces still held, so Abort must run before
      // the references are counted. In the other rows Start itself has given everything back.
      EXPECT_EQ(ExtraReferences(designators_), 1u);
      hub_->Abort(c.status, OperationManager::kClassId, 2);
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(log.Errors().empty());
      // Only the first error is compared; later ones may follow from it.
      EXPECT_EQ(log.Errors()[0], c.error);
    }
    for (Z::IObject* object : present) {
      if (object == nullptr) continue;
      EXPECT_EQ(ExtraReferences(object), 0u) << object->GetClassId();
    }
    // A failed start must not leave the time-out handlers in the global list either, as they would
    // point to a manager that isn't running.
    EXPECT_EQ(Z::Callbacks::GlobalNotificationCallbacks().Count(), 0u);
  }
}

TEST_F(OperationManagerTest, StartRegistersTheTimeoutHandlersAndStopTakesThemOut) {
  ASSERT_EQ(hub_->Start(), 0u);
  ObjectCallbacks& notifications = Z::Callbacks::GlobalNotificationCallbacks();
  EXPECT_EQ(notifications.Count(), 4u);
  // Each name must meet exactly one registration, and that must be the manager's own. A count of 0
  // would mean a missing pattern, and 2 a pattern wide enough to catch another time-out's name.
  for (const char* name : {"Z.QB.FileTimeout", "Z.QB.ProcessTimeout", "Z.QB.RegTimeout", "Z.QB.ImageTimeout"}) {
    int found = 0;
    notifications.Dispatch<Z::QB::INotificationHandler>(
        Z::Callbacks::PatternMatches(name),
        [&](Z::QB::INotificationHandler*, const ObjectCallbacks::Element& element) {
          EXPECT_STREQ(element.handler->GetClassId(), "Z.QB.OperationManager");
          ++found;
        });
    EXPECT_EQ(found, 1) << name;
  }
  ASSERT_EQ(hub_->Stop(), 0u);
  EXPECT_EQ(notifications.Count(), 0u);
}

TEST_F(OperationManagerTest, PostStartKeepsTheDriverLinkAndAsksForTheDriversVersion) {
  ASSERT_EQ(hub_->Start(), 0u);
  {
    ZTest::LogCapture log;
    // Without a driver link PostStart still succeeds. It logs a message at level 2, leaves both
    // link pointers null and the driver version at 0.
    EXPECT_EQ(hub_->PostStart(), 0u);
    EXPECT_EQ(hub_->DriverLink(), nullptr);
    EXPECT_EQ(hub_->FindRuleProvider()->DriverLink(), nullptr);
    EXPECT_EQ(hub_->FindRuleProvider()->GetDriverVersion().Major, 0u);
    ASSERT_FALSE(log.Messages().empty());
    EXPECT_EQ(log.Messages().back(), "Failed to get interface 'Z.QB.IQB'");
    EXPECT_EQ(log.Levels().back(), 2u);
  }
  auto* link = Keep(TestSupport::FakeDriverLink::Make(nullptr));
  // The fake reports version 1.170, which must come out as Major 1 and Minor 170 in the rule
  // provider. PostStart is simply called a second time, now that a link can be found.
  link->AnswerVersion(1, 170);
  EXPECT_EQ(hub_->PostStart(), 0u);
  EXPECT_NE(hub_->DriverLink(), nullptr);
  // Exactly one command went to the driver, without input and with room for 8 bytes of output.
  EXPECT_EQ(link->Commands(), Strings{"1 in 0 out 8"});
  EXPECT_EQ(hub_->FindRuleProvider()->DriverLink(), hub_->DriverLink());
  EXPECT_EQ(hub_->FindRuleProvider()->GetDriverVersion().Major, 1u);
  EXPECT_EQ(hub_->FindRuleProvider()->GetDriverVersion().Minor, 170u);
  // The manager and its rule provider show the same link, yet there is only one extra reference.
  // The provider's pointer is good only as long as the manager holds the link, so both must be
  // cleared together.
  EXPECT_EQ(ExtraReferences(link), 1u);
  // The link goes back in PreStop already, before Stop releases the other interfaces.
  EXPECT_EQ(hub_->PreStop(), 0u);
  EXPECT_EQ(hub_->DriverLink(), nullptr);
  EXPECT_EQ(hub_->FindRuleProvider()->DriverLink(), nullptr);
  EXPECT_EQ(ExtraReferences(link), 0u);
}

TEST_F(OperationManagerTest, AbortGivesBackWhatStartAndPostStartTook) {
  auto* link = Keep(TestSupport::FakeDriverLink::Make(nullptr));
  ASSERT_EQ(hub_->Start(), 0u);
  ASSERT_EQ(hub_->PostStart(), 0u);
  // The status and class id name another plugin's failure, and the manager still gives everything
  // back. That includes the link from PostStart, although PreStop was never called.
  EXPECT_EQ(hub_->Abort(5, "Z.Test.Other", 3), 0u);
  for (Z::IObject* object : std::vector<Z::IObject*>{link, designators_, processes_, internal_, rules_, sdkInternal_}) {
    EXPECT_EQ(ExtraReferences(object), 0u) << object->GetClassId();
  }
  EXPECT_EQ(Z::Callbacks::GlobalNotificationCallbacks().Count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Switches

TEST_F(OperationManagerTest, UpdateConfigReadsEachSwitchAndTurnsTheRestOn) {
  using S = OperationManager::Switches;
  struct Case {
    const char* json;
    S expected;
  };
  // Only a JSON number counts as a setting. The text "0" and the value false are treated as if the
  // member were absent, so the switch is on, and a document that is null or an array turns
  // everything on. Numbers are kept as given: 7 stays 7 and isn't reduced to 1.
  const Case cases[] = {
      {R"({"status": 0})", {0, 1, 1, 1, 1, 1}},
      {R"({"status": "0"})", {1, 1, 1, 1, 1, 1}},
      {R"({"status": false, "status_filters": 0})", {1, 0, 1, 1, 1, 1}},
      {R"({"status_filters_start_processes": 0, "status_filters_load_images": 7,
           "status_async_notifications": 0, "status_sync_notifications": 0})",
       {1, 1, 0, 7, 0, 0}},
      {"null", {1, 1, 1, 1, 1, 1}},
      {R"([{"status": 0}])", {1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Two switches are turned off before each case. A 1 read afterwards then shows that the update
    // turned the switch on, not that it was on from the case before.
    ASSERT_EQ(hub_->UpdateConfig(TestSupport::JsonValue(R"({"status": 0, "status_filters": 0})").get()), 0u);
    TestSupport::JsonValue config(c.json);
    EXPECT_EQ(hub_->UpdateConfig(config.get()), 0u);
    const S s = hub_->ReadSwitches();
    EXPECT_EQ(s.status, c.expected.status);
    EXPECT_EQ(s.filters, c.expected.filters);
    EXPECT_EQ(s.startProcesses, c.expected.startProcesses);
    EXPECT_EQ(s.loadImages, c.expected.loadImages);
    EXPECT_EQ(s.asyncNotifications, c.expected.asyncNotifications);
    EXPECT_EQ(s.syncNotifications, c.expected.syncNotifications);
  }
  // A null pointer is accepted like an empty configuration.
  EXPECT_EQ(hub_->UpdateConfig(nullptr), 0u);
  EXPECT_EQ(hub_->ReadSwitches().status, 1);
}

TEST_F(OperationManagerTest, SwitchesAreOffUntilStartTurnsThemAllOn) {
  EXPECT_EQ(hub_->ReadSwitches().status, 0);
  TestSupport::JsonValue config(R"({"status": 0, "status_filters": 0})");
  // This update comes before Start and is lost, since Start sets the switches to 1. A
  // configuration has to be applied after Start to have an effect.
  ASSERT_EQ(hub_->UpdateConfig(config.get()), 0u);
  ASSERT_EQ(hub_->Start(), 0u);
  const OperationManager::Switches s = hub_->ReadSwitches();
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.filters, 1);
  EXPECT_EQ(s.syncNotifications, 1);
}

// ---------------------------------------------------------------------------------------------
// The time-out handler

TEST_F(OperationManagerTest, ATimeoutNotificationWritesOneWarning) {
  // Every value in the expected line comes from this record except the name and the thread index,
  // which are arguments of OnNotification. Post appears as type(2), and the UTF-16 path is written
  // as plain text.
  TestSupport::BuiltRecord record = TestSupport::RecordBuilder()
                                        .Class(1)
                                        .Id(3)
                                        .Post()
                                        .Process(4242)
                                        .Thread(77)
                                        .ProcessPath(u"C:\\Tools\\slow.exe")
                                        .Build();
  Z::QB::Operation operation(record.Record(), record.Size());
  ZTest::LogCapture log;
  EXPECT_EQ(hub_->OnNotification("", "Z.QB.FileTimeout", &operation, 3), 0u);
  EXPECT_EQ(log.Messages(), Strings{"name(Z.QB.FileTimeout) pid (4242) path(C:\\Tools\\slow.exe) class(1) id(3) "
                                    "type(2) threadid(77) threadidx(3)"});
  // One entry in the list of levels also proves that there was a single message, at level 2.
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{2});
}

TEST_F(OperationManagerTest, InterfacesAreOfferedInOrder) {
  for (const char* id : {"Z.IPlugin", "Z.QB.IOperationManager", "Z.Policy.IConfigUpdater", "Z.QB.INotificationHandler"}) {
    EXPECT_TRUE(hub_->Supports(id)) << id;
  }
  // The query hands out a reference of its own, so the caller has to release it.
  Z::QB::IOperationManager* found = Z::QB::QueryOperationManager(hub_);
  ASSERT_NE(found, nullptr);
  found->Release();
  // The manager answers for the rule provider's interface too, so its users can ask the manager's
  // object for it directly.
  ASSERT_NE(hub_->FindRuleProvider(), nullptr);
  EXPECT_TRUE(hub_->Supports("Z.Policy.IRuleProvider"));
}

}  // namespace
