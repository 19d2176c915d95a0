// Notifications and log operations through the operation manager: names to the global and the
// component handlers, process stops to the interceptors and the process table, the switches
// that turn each part off, the recorder and the operation's event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/DriverRecord.h"
#include "sdk/HandlerLists.h"
#include "tests/hub/OperationManagerFixture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RecordBuilder.h"

namespace {

using HubTests::Handler;
using HubTests::OtherHandler;
using Strings = std::vector<std::string>;
using TestSupport::BuiltRecord;
using TestSupport::RecordBuilder;

// Every test here begins with a manager that has run Start and PostStart and two handlers that
// write their calls into calls_. A test pushes a built record through Notify or Log and compares
// calls_ in exact order. The global handler hears nothing until the test registers it by class id,
// while the component already stands among the notification handlers.
class OperationManagerNotificationTest : public HubTests::OperationManagerFixture {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on a started
  // manager. The last check expects 33, the answer for a duplicate: the component is already in
  // the list, so the attempt adds no second entry.
  void SetUp() override {
    OperationManagerFixture::SetUp();
    handler_ = Add<Handler>("global");
    component_ = Add<OtherHandler>("component");
    ASSERT_EQ(hub_->Start(), 0u);
    ASSERT_EQ(hub_->PostStart(), 0u);
    // The object manager entered the component among the notification handlers.
    ASSERT_EQ(Z::Callbacks::NotificationCallbacks().Register(component_), 33u);
  }

  // The parsed value lives only for this call. Each update also turns on the switches that the
  // text doesn't name, so configurations don't add up and "{}" turns everything on again.
  void Configure(const char* json) {
    TestSupport::JsonValue config(json);
    ASSERT_EQ(hub_->UpdateConfig(config.get()), 0u);
  }
  // The thread index is handed over beside the record, not in it. Only the recorder's test looks
  // at it, so the others take the default.
  uint32_t Notify(const BuiltRecord& record, uint32_t threadIndex = 5) {
    return hub_->OnNotification(reinterpret_cast<const Z::QB::DriverRecord*>(record.Record()), record.Size(),
                                threadIndex);
  }
  uint32_t Log(const BuiltRecord& record) {
    return hub_->OnLogOperation(reinterpret_cast<const Z::QB::DriverRecord*>(record.Record()), record.Size(), 1);
  }

  // Two synchronous and two asynchronous names in one post record. The empty name must never lead
  // to a call, not even for the pattern "*". The last name is a component's class id, the mark and
  // a word.
  static BuiltRecord Names() {
    return RecordBuilder()
        .Class(1)
        .Id(3)
        .Post()
        .Process(10)
        .SyncNotification("file.sync")
        .SyncNotification("")
        .AsyncNotification("file.async")
        .AsyncNotification("Z.Test.OtherHubHandler#word")
        .Build();
  }
  // The UID bytes 0x0a, 0xbc, 0x01 show up in the process table's removals as "0ABC01". The
  // trigger decides whether the stop also raises an event; 0 asks for none.
  static BuiltRecord Stop(uint32_t trigger = 0) {
    return RecordBuilder::ProcessStop(4242).ProcessUid({0x0a, 0xbc, 0x01}).Trigger(trigger).Build();
  }

  Handler* handler_ = nullptr;
  OtherHandler* component_ = nullptr;
};

TEST_F(OperationManagerNotificationTest, NamesReachGlobalPatternsThenTheComponentOfTheirClassId) {
  ASSERT_EQ(hub_->RegisterNotificationHandler(Handler::kClassId, "file.*"), 0u);
  ASSERT_EQ(hub_->RegisterNotificationHandler(Handler::kClassId, "*"), 0u);
  EXPECT_EQ(Notify(Names()), 0u);
  // Names go in record order and, within a name, registrations go in the order they were made.
  // "file.sync" and "file.async" match both patterns, which makes four calls. The last name
  // matches only "*", and then the component gets the part after the mark, "word", in the
  // pattern's place.
  EXPECT_EQ(calls_.Get(), (Strings{
                              "global notification file.* file.sync",
                              "global notification * file.sync",
                              "global notification file.* file.async",
                              "global notification * file.async",
                              "global notification * Z.Test.OtherHubHandler#word",
                              "component notification word Z.Test.OtherHubHandler#word",
                          }));
}

TEST_F(OperationManagerNotificationTest, ComponentsHearTheirNamesOnlyWhileTheSDKRuns) {
  // Nothing is registered globally in this test, so any call could only be the component's. State
  // 1 silences it for a name that reaches it in the test above; with state 2 set again, the
  // silence that follows is due to the names alone.
  sdkInternal_->state = 1;
  EXPECT_EQ(Notify(Names()), 0u);
  EXPECT_EQ(calls_.Get(), Strings{});
  // Only the class id's exact spelling and a non-empty word after the mark count.
  sdkInternal_->state = 2;
  EXPECT_EQ(Notify(RecordBuilder()
                       .Class(1)
                       .Post()
                       .AsyncNotification("z.test.otherhubhandler#word")
                       .AsyncNotification("Z.Test.OtherHubHandler#")
                       .AsyncNotification("#word")
                       .Build()),
            0u);
  EXPECT_EQ(calls_.Get(), Strings{});
}

TEST_F(OperationManagerNotificationTest, EachSwitchTurnsItsNamesOff) {
  ASSERT_EQ(hub_->RegisterNotificationHandler(Handler::kClassId, "file.*"), 0u);
  struct Case {
    const char* config;
    Strings calls;
  };
  // With "file.*" as the only global pattern, each name of the record has one possible listener.
  // Switching off the synchronous names leaves "file.async" and the component's name, switching
  // off the asynchronous ones leaves "file.sync", and status 0 leaves nothing.
  const Case cases[] = {
      {R"({"status_sync_notifications": 0})",
       {"global notification file.* file.async", "component notification word Z.Test.OtherHubHandler#word"}},
      {R"({"status_async_notifications": 0})", {"global notification file.* file.sync"}},
      {R"({"status": 0})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    calls_.Clear();
    Configure(c.config);
    EXPECT_EQ(Notify(Names()), 0u);
    EXPECT_EQ(calls_.Get(), c.calls);
  }
}

TEST_F(OperationManagerNotificationTest, AProcessStopReachesTheInterceptorsAndLeavesTheTable) {
  ASSERT_EQ(hub_->RegisterProcessInterceptor(Handler::kClassId), 0u);
  EXPECT_EQ(Notify(Stop()), 0u);
  EXPECT_EQ(calls_.Get(), Strings{"global stop  4242"});
  // The removals are never cleared in this test, so the later checks count on from this first
  // entry: two after the next stop, and still two while processing is off.
  EXPECT_EQ(internal_->removed.Get(), Strings{"0ABC01"});

  // Without asynchronous notifications the table still forgets it; nobody else hears of it.
  calls_.Clear();
  Configure(R"({"status_async_notifications": 0})");
  EXPECT_EQ(Notify(Stop()), 0u);
  EXPECT_EQ(calls_.Get(), Strings{});
  EXPECT_EQ(internal_->removed.Get(), (Strings{"0ABC01", "0ABC01"}));

  // With processing off nothing happens at all.
  Configure(R"({"status": 0})");
  EXPECT_EQ(Notify(Stop()), 0u);
  EXPECT_EQ(internal_->removed.Get().size(), 2u);

  // A stop without a process UID asks for the empty one.
  Configure("{}");
  EXPECT_EQ(Notify(RecordBuilder::ProcessStop(7).Build()), 0u);
  EXPECT_EQ(internal_->removed.Get().back(), "");
}

TEST_F(OperationManagerNotificationTest, TheRecorderHearsEveryNotificationFirst) {
  auto* recorder = Keep(HubTests::Recorder::Make(nullptr));
  // SetUp started the manager before the recorder existed, so it is started again with the
  // recorder in place. The configuration has to follow, because Start turns all switches on.
  hub_->Stop();
  ASSERT_EQ(hub_->Start(), 0u);
  Configure(R"({"status": 0})");
  EXPECT_EQ(Notify(Names(), 9), 0u);
  // The recorder hears of the record even with status 0, and gets the thread index 9 that was
  // passed in.
  EXPECT_EQ(recorder->notifications.Get(), Strings{"9"});
  EXPECT_EQ(calls_.Get(), Strings{});
}

TEST_F(OperationManagerNotificationTest, AnEventIsRaisedOnlyWhenAsynchronousNotificationsAreOn) {
  ASSERT_EQ(events_->Register(Handler::kClassId, 0xFFFFFFFF, "*"), 0u);
  // No interceptor is registered, so the event is the only call a stop can cause. Trigger 2 asks
  // for it, trigger 0 does not.
  EXPECT_EQ(Notify(Stop(2)), 0u);
  EXPECT_EQ(calls_.Get(), Strings{"global event  process#stop_process"});
  calls_.Clear();
  EXPECT_EQ(Notify(Stop(0)), 0u);
  EXPECT_EQ(calls_.Get(), Strings{}) << "the record does not ask for one";
  Configure(R"({"status_async_notifications": 0})");
  EXPECT_EQ(Notify(Stop(2)), 0u);
  EXPECT_EQ(calls_.Get(), Strings{});
}

TEST_F(OperationManagerNotificationTest, LogOperationsReachOnlyGlobalRegistrationsUnderOneName) {
  ASSERT_EQ(hub_->RegisterNotificationHandler(Handler::kClassId, "*"), 0u);
  ASSERT_EQ(hub_->RegisterNotificationHandler(Handler::kClassId, "Z.QB.OperationLog"), 0u);
  ASSERT_EQ(hub_->RegisterNotificationHandler(Handler::kClassId, "file.*"), 0u);
  // The record carries a name that would reach the component as a notification. As a log operation
  // it is announced as "Z.QB.OperationLog" instead, so "*" and the exact pattern match, "file.*"
  // does not, and the component stays silent.
  const BuiltRecord log = RecordBuilder().Class(1).Post().AsyncNotification("Z.Test.OtherHubHandler#word").Build();
  EXPECT_EQ(Log(log), 0u);
  EXPECT_EQ(calls_.Get(), (Strings{"global notification * Z.QB.OperationLog",
                                   "global notification Z.QB.OperationLog Z.QB.OperationLog"}));
  // Either switch alone is enough to silence log operations.
  for (const char* config : {R"({"status_async_notifications": 0})", R"({"status": 0})"}) {
    calls_.Clear();
    Configure(config);
    EXPECT_EQ(Log(log), 0u);
    EXPECT_EQ(calls_.Get(), Strings{}) << config;
  }
}

}  // namespace
