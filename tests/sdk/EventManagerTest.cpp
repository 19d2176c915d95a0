/*
 * Registers handlers by name on an event bus, raises events and checks which handlers received
 * them, in which order and with what status. Names are resolved through the table that owns the
 * bus, so a handler has to be added to the table before it can be registered. Handlers write their
 * label into a shared trail when they are called, and Deliver clears that trail, raises one event
 * and returns the labels. Mask, level and pattern of a registration decide together whether an
 * event reaches it.
 */
#include "sdk/EventManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "sdk/EventCommon.h"
#include "sdk/EventOperationVerdicts.h"
#include "sdk/HandlerLists.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/HandlerObjects.h"

namespace {

using Z::Events::EventCommon;
using ZTest::Caller;
using ZTest::Held;
using ZTest::MakeCaller;
using ZTest::NameTable;
using ZTest::Trail;

using Strings = std::vector<std::string>;

// A bus held by a name table that knows the test's handlers; the registrations live in the
// process-wide list, so each test empties it.
class EventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = Held<NameTable>(NameTable::Make(nullptr));
    bus_ = Held<Z::Events::Manager>(Z::Events::Manager::Make(nullptr));
    // The bus finds handlers through its owner. Without this step, Register would answer 3 for
    // every name.
    owner_->Add("Z.Events.Manager", bus_.get());
  }
  void TearDown() override { Z::Callbacks::EventCallbacks().Clear(); }

  // A handler known to the owner under its label.
  Caller* AddHandler(const std::string& label) {
    // The local reference ends with this function, and the table keeps the handler alive after
    // that. The returned pointer is good for as long as owner_ holds it.
    Held<Caller> handler = MakeCaller(label, &trail);
    owner_->Add(label, handler.get());
    return handler.get();
  }

  // Raises a plain event and answers who received it.
  Strings Deliver(const char* name, uint32_t level) {
    // Drops the labels of earlier raises, so the result belongs to this event alone.
    trail.Clear();
    Held<EventCommon> event(static_cast<EventCommon*>(EventCommon::Create(nullptr)));
    event->Set(7, "session", name, level);
    EXPECT_EQ(bus_->Raise(event.get()), 0u);
    return trail.Entries();
  }

  Z::Events::Manager* bus() { return bus_.get(); }

  // Declared before the table, so it is destroyed after it: the handlers hold a pointer to the
  // trail.
  Trail trail;

 private:
  Held<NameTable> owner_;
  Held<Z::Events::Manager> bus_;
};

TEST_F(EventManagerTest, RegisterResolvesTheNameAndRefusesDuplicates) {
  AddHandler("h");
  EXPECT_EQ(bus()->Register("missing", 8, "*"), 3u);
  EXPECT_EQ(bus()->Register(nullptr, 8, "*"), 3u);
  EXPECT_EQ(bus()->Register("h", 8, "session_*"), 0u);
  EXPECT_EQ(bus()->Register("h", 8, "session_*"), 33u);
  // A registration is the triple of handler, mask and pattern, and a change in one of them makes a
  // new one. Patterns are compared here with their case, although matching an event name ignores
  // it. That gives the three entries counted below, of which the two with mask 8 match the event.
  EXPECT_EQ(bus()->Register("h", 4, "session_*"), 0u);
  EXPECT_EQ(bus()->Register("h", 8, "SESSION_*"), 0u);
  EXPECT_EQ(Z::Callbacks::EventCallbacks().Count(), 3u);

  // Two registrations that both match deliver the event twice.
  EXPECT_EQ(Deliver("session_start", 8), (Strings{"h", "h"}));
}

TEST_F(EventManagerTest, UnregisterAnswersThreeOnlyForAnUnknownName) {
  AddHandler("h");
  ASSERT_EQ(bus()->Register("h", 8, "a*"), 0u);
  EXPECT_EQ(bus()->Unregister("missing", 8, "a*"), 3u);
  // Nothing was registered under this pattern, and the answer is still 0. The same goes for "A*"
  // below, which differs from "a*" by case and leaves the count at 1.
  EXPECT_EQ(bus()->Unregister("h", 8, "never"), 0u);
  EXPECT_EQ(bus()->Unregister("h", 8, "A*"), 0u);
  EXPECT_EQ(Z::Callbacks::EventCallbacks().Count(), 1u);
  EXPECT_EQ(bus()->Unregister("h", 8, "a*"), 0u);
  EXPECT_EQ(Z::Callbacks::EventCallbacks().Count(), 0u);
  EXPECT_TRUE(Deliver("abc", 8).empty());
}

TEST_F(EventManagerTest, MaskLevelAndPatternPickTheHandlers) {
  struct Case {
    uint32_t mask;
    const char* pattern;
    const char* name;
    uint32_t level;
    bool delivered;
  };
  // Mask and level have to share a bit: 8 | 4 and 4 | 64 share 4, while 255 and 256 share none. An
  // empty name reaches nobody, not even "**", and a dot in a pattern does not match a backslash.
  const Case cases[] = {
      {8, "session_*", "session_start", 8, true},
      {8, "session_*", "session_start", 4, false},
      {8, "session_start", "SESSION_START", 8, true},
      {8 | 4, "session_*", "session_start", 4 | 64, true},
      {255, "**", "Z.QB.Operation\\file", 128, true},
      {255, "**", "x", 256, false},
      {255, "**", "x", 0, false},
      {255, "**", "", 8, false},
      {64, "Z.QB.*", "Z.QB.OperationLog", 64 | 1, true},
      {64, "Z.QB.*", "Z.QB\\OperationLog", 64, false},
      {0, "**", "x", 255, false},
  };
  Caller* handler = AddHandler("h");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name + " / " + std::to_string(c.level));
    ASSERT_EQ(bus()->Register("h", c.mask, c.pattern), 0u);
    EXPECT_EQ(Deliver(c.name, c.level).size(), c.delivered ? 1u : 0u);
    // Each row takes its registration away again, so a row cannot receive events through an
    // earlier one.
    ASSERT_EQ(bus()->Unregister("h", c.mask, c.pattern), 0u);
  }
  EXPECT_GT(handler->calls.load(), 0);
}

TEST_F(EventManagerTest, HandlersReceiveTheRaisedObjectItself) {
  Caller* handler = AddHandler("h");
  ASSERT_EQ(bus()->Register("h", 255, "**"), 0u);
  Z::Events::EventOperationVerdicts* verdicts = Z::Events::EventOperationVerdicts::Create();
  ASSERT_NE(verdicts, nullptr);
  verdicts->SetEvent(1, "s", "Z.QB.Operation", 64 | 8);

  EXPECT_EQ(bus()->Raise(verdicts), 0u);
  // Compares addresses: the handler gets the object that was raised, not a copy or a plain event
  // made from it.
  EXPECT_EQ(handler->lastEvent.load(), static_cast<Z::IObject*>(verdicts));
  // The last reference goes here, so neither the bus nor the handler kept one. The handler's
  // lastEvent is no more than an address from now on.
  EXPECT_EQ(verdicts->Release(), 0u);
}

TEST_F(EventManagerTest, RaiseRefusesAnObjectWithoutTheEventInterface) {
  Caller* handler = AddHandler("h");
  ASSERT_EQ(bus()->Register("h", 255, "**"), 0u);
  // A handler is a valid object but no event, so it is refused like null, and the registration
  // that matches everything is not called.
  EXPECT_EQ(bus()->Raise(handler), 16u);
  EXPECT_EQ(bus()->Raise(nullptr), 16u);
  EXPECT_EQ(handler->calls.load(), 0);
}

TEST_F(EventManagerTest, AtMostSixtyFourHandlersReceiveOneEvent) {
  Strings first64;
  for (int i = 0; i < 70; ++i) {
    const std::string name = "h" + std::to_string(i);
    AddHandler(name);
    ASSERT_EQ(bus()->Register(name.c_str(), 8, "tick"), 0u);
    // Handlers are served in the order of registration, so h0 to h63 get the event and h64 to h69
    // do not. The raise still answers 0.
    if (i < 64) first64.push_back(name);
  }
  EXPECT_EQ(Deliver("tick", 8), first64);
}

TEST_F(EventManagerTest, AHandlerThatNoLongerOffersTheInterfaceIsSkipped) {
  Held<ZTest::Mute> mute(ZTest::Mute::Make(nullptr));
  Held<NameTable> table(NameTable::Make(nullptr));
  Held<Z::Events::Manager> bus(Z::Events::Manager::Make(nullptr));
  table->Add("bus", bus.get());
  table->Add("mute", mute.get());
  Held<Caller> h = MakeCaller("h", &trail);
  table->Add("h", h.get());
  // Registering succeeds, so the missing interface does not matter until delivery, where the raise
  // passes over this entry and goes on to the next.
  ASSERT_EQ(bus->Register("mute", 8, "*"), 0u);
  ASSERT_EQ(bus->Register("h", 8, "*"), 0u);

  Held<EventCommon> event(static_cast<EventCommon*>(EventCommon::Create(nullptr)));
  event->Set(0, "", "e", 8);
  EXPECT_EQ(bus->Raise(event.get()), 0u);
  EXPECT_EQ(trail.Entries(), (Strings{"h"}));
}

TEST_F(EventManagerTest, RegistrationsAreLoggedUnderTheListsTag) {
  AddHandler("h");
  // Starts after the handler is made, so the log holds just what the four calls below write. The
  // refused duplicate and the second Unregister change nothing and log nothing.
  ZTest::LogCapture log;
  ASSERT_EQ(bus()->Register("h", 8, "x"), 0u);
  ASSERT_EQ(bus()->Register("h", 8, "x"), 33u);
  ASSERT_EQ(bus()->Unregister("h", 8, "x"), 0u);
  ASSERT_EQ(bus()->Unregister("h", 8, "x"), 0u);
  EXPECT_EQ(log.Messages(),
            (Strings{"Registering Z.Test.Caller as event_callbacks", "Unregistering Z.Test.Caller as event_callbacks"}));
  EXPECT_EQ(log.Tags(), Strings(2, "Z.Callbacks.ObjectCallbacks"));
}

TEST_F(EventManagerTest, TheBusNeedsAnOwnerToResolveNames) {
  const int32_t liveBefore = Z::LiveObjectBytes();
  Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create("Z.Events.Manager");
  ASSERT_NE(made, nullptr);
  Z::Events::IManager* manager = Z::QueryInterface<Z::Events::IManager>(made);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->Register("h", 8, "*"), 3u);
  EXPECT_EQ(manager->Unregister("h", 8, "*"), 3u);
  Held<EventCommon> event(static_cast<EventCommon*>(EventCommon::Create(nullptr)));
  // Raising needs no owner, because it works on the list of registrations and resolves no names.
  EXPECT_EQ(manager->Raise(event.get()), 0u);
  manager->Release();
  EXPECT_EQ(made->Release(), 0u);
  // The event counts as a live object too, so it has to go before the bytes are compared.
  event = Held<EventCommon>();
  EXPECT_EQ(Z::LiveObjectBytes(), liveBefore);
}

TEST_F(EventManagerTest, ThePhasesDoNothingAndTheObjectSaysWhenItIsMadeAndEnds) {
  // Has to exist before the object is made, or the constructor's line would be missed.
  ZTest::LogCapture log;
  Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create("Z.Events.Manager");
  ASSERT_NE(made, nullptr);
  Z::IPlugin* plugin = Z::QueryInterface<Z::IPlugin>(made);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->PreStart(), 0u);
  EXPECT_EQ(plugin->Start(), 0u);
  EXPECT_EQ(plugin->PostStart(), 0u);
  EXPECT_EQ(plugin->PreStop(), 0u);
  EXPECT_EQ(plugin->Stop(), 0u);
  EXPECT_EQ(plugin->PostStop(), 0u);
  EXPECT_EQ(plugin->Abort(23, "Z.Other", 2), 0u);
  plugin->Release();
  made->Release();
  // The destructor's line comes after both references are given back. Two lines in total mean that
  // the phases logged nothing.
  EXPECT_EQ(log.Messages(), (Strings{"Manager::Manager", "Manager::~Manager"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(log.Tags(), Strings(2, "Z.Events.Manager"));
}

}  // namespace
