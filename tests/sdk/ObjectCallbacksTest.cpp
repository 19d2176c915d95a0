/*
 * Exercises a callback list from registration to removal, using handlers that write a label into a
 * shared trail when called, so a test can compare who was reached and in what order. An element is
 * a handler with a pattern and a mask; dispatch picks elements with a match object, asks each
 * handler for an interface and runs a lambda on it. Later tests change the list from inside a
 * running call through the handlers' hooks. The last group runs the same operations on the kit's
 * named lists, which outlive a test and so are cleared after each one.
 */
#include "sdk/ObjectCallbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/HandlerLists.h"
#include "sdk/ObjectBlock.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/HandlerObjects.h"
#include "tests/support/ProcessHeapFaults.h"

namespace {

using Z::Callbacks::ClassIdEquals;
using Z::Callbacks::EveryElement;
using Z::Callbacks::ObjectCallbacks;
using Z::Callbacks::PatternMatches;
using ZTest::Caller;
using ZTest::Held;
using ZTest::ICall;
using ZTest::MakeCaller;
using ZTest::Trail;

using Strings = std::vector<std::string>;

// A list of its own per test, emptied before the test's objects go.
class ObjectCallbacksTest : public ::testing::Test {
 protected:
  void TearDown() override { list.Clear(); }

  // The labels of the callers that one dispatch reaches through ICall.
  template <typename Match>
  Strings CallWith(Match match) {
    // Drops what earlier dispatches left in the trail, so the result holds the labels of this
    // dispatch alone and two calls in one test can be compared directly.
    trail.Clear();
    list.Dispatch<ICall>(match, [](ICall* handler, const ObjectCallbacks::Element&) { handler->Call(); });
    return trail.Entries();
  }
  Strings CallAll() { return CallWith(EveryElement{}); }

  // Declared before the list, so it is destroyed after it.
  Trail trail;
  ObjectCallbacks list{"test_callbacks", true};
};

// Equality covers the handler too: a second registration of the same one answers 33 and adds
// nothing, while another handler with the same defaults is taken. Three of the calls therefore
// leave a count of two.
TEST_F(ObjectCallbacksTest, AnEqualElementIsRefusedWithThirtyThree) {
  Held<Caller> a = MakeCaller("a");
  Held<Caller> b = MakeCaller("b");

  EXPECT_EQ(list.Register(a.get()), 0u);
  EXPECT_EQ(list.Register(a.get()), 33u);
  EXPECT_EQ(list.Register(b.get()), 0u);
  EXPECT_EQ(list.Count(), 2u);
}

// Handler a goes in under "A", "a" and "A*", and b under "A", which makes four; the repeated "A"
// for a is refused. Removal compares in the same way, so "a*" does not find anything although "A*"
// was registered a moment before.
TEST_F(ObjectCallbacksTest, PatternsAreEqualOnlyByteForByte) {
  Held<Caller> a = MakeCaller("a");
  Held<Caller> b = MakeCaller("b");

  EXPECT_EQ(list.Register(a.get(), "A"), 0u);
  EXPECT_EQ(list.Register(a.get(), "a"), 0u);
  EXPECT_EQ(list.Register(a.get(), "A"), 33u);
  EXPECT_EQ(list.Register(a.get(), "A*"), 0u);
  EXPECT_EQ(list.Register(b.get(), "A"), 0u);
  EXPECT_EQ(list.Count(), 4u);

  EXPECT_EQ(list.Unregister(a.get(), "A*"), 0u);
  EXPECT_EQ(list.Unregister(a.get(), "a*"), 3u);
  EXPECT_EQ(list.Count(), 3u);
}

// The mask is compared as one value, not bit by bit. Removing with 12, which is 8 and 4 together,
// answers 3 and touches neither the element with 8 nor the one with 4.
TEST_F(ObjectCallbacksTest, EventElementsAreEqualOnlyWithTheSameMaskAndPattern) {
  Held<Caller> a = MakeCaller("a");

  EXPECT_EQ(list.Register(a.get(), 8, "session_*"), 0u);
  EXPECT_EQ(list.Register(a.get(), 8, "session_*"), 33u);
  EXPECT_EQ(list.Register(a.get(), 4, "session_*"), 0u);
  EXPECT_EQ(list.Register(a.get(), 8, "SESSION_*"), 0u);
  EXPECT_EQ(list.Count(), 3u);

  EXPECT_EQ(list.Unregister(a.get(), 12, "session_*"), 3u);
  EXPECT_EQ(list.Unregister(a.get(), 4, "session_*"), 0u);
  EXPECT_EQ(list.Count(), 2u);
}

// A second removal answers 3 just as a removal of a handler never registered does. The final
// registration shows that nothing of the removed element remains to make it count as equal.
TEST_F(ObjectCallbacksTest, UnregisterAnswersThreeForWhatIsNotThere) {
  Held<Caller> a = MakeCaller("a");
  Held<Caller> b = MakeCaller("b");
  ASSERT_EQ(list.Register(a.get()), 0u);

  EXPECT_EQ(list.Unregister(b.get()), 3u);
  EXPECT_EQ(list.Unregister(a.get()), 0u);
  EXPECT_EQ(list.Unregister(a.get()), 3u);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Register(a.get()), 0u);
}

// The objects are created as a, b, c but registered as c, a, b, so the expected order can come
// from registration alone. Registering a again puts it at the end, not back in its old place.
TEST_F(ObjectCallbacksTest, DispatchCallsInRegistrationOrderAndSkipsRemovedElements) {
  Held<Caller> a = MakeCaller("a", &trail);
  Held<Caller> b = MakeCaller("b", &trail);
  Held<Caller> c = MakeCaller("c", &trail);
  EXPECT_TRUE(CallAll().empty());
  list.Register(c.get());
  list.Register(a.get());
  list.Register(b.get());

  EXPECT_EQ(CallAll(), (Strings{"c", "a", "b"}));
  list.Unregister(a.get());
  EXPECT_EQ(CallAll(), (Strings{"c", "b"}));
  list.Register(a.get());
  EXPECT_EQ(CallAll(), (Strings{"c", "b", "a"}));
}

// The mute object sits between two callers to show that a failed interface query neither ends the
// dispatch nor costs the object its place in the list.
TEST_F(ObjectCallbacksTest, AnObjectWithoutTheInterfaceIsSkippedAndStaysRegistered) {
  Held<Caller> a = MakeCaller("a", &trail);
  Held<ZTest::Mute> mute(ZTest::Mute::Make(nullptr));
  Held<Caller> b = MakeCaller("b", &trail);
  list.Register(a.get());
  list.Register(mute.get());
  list.Register(b.get());

  EXPECT_EQ(CallAll(), (Strings{"a", "b"}));
  EXPECT_EQ(list.Count(), 3u);
}

// Of 76 elements, c0 to c5 fail the match and 70 pass. The first 64 of those, c6 to c69, are
// called and c70 to c75 are left out. With every element matching, the limit is still 64.
TEST_F(ObjectCallbacksTest, ADispatchCallsAtMostSixtyFourOfTheElementsItPicks) {
  std::vector<Held<Caller>> callers;
  Strings picked;
  for (int i = 0; i < 76; ++i) {
    callers.push_back(MakeCaller("c" + std::to_string(i), &trail));
    // The first six do not match; they do not count towards the limit.
    ASSERT_EQ(list.Register(callers.back().get(), i < 6 ? "other" : "op_*"), 0u);
    if (i >= 6 && picked.size() < 64) picked.push_back("c" + std::to_string(i));
  }

  EXPECT_EQ(CallWith(PatternMatches("op_open")), picked);
  // The same 64 are expected again: a second dispatch starts from the front of the list and does
  // not carry on with the elements left out before.
  EXPECT_EQ(CallWith(PatternMatches("op_open")), picked);
  EXPECT_EQ(CallAll().size(), 64u);
}

// Registration keeps "A" and "a" as two elements, yet either name matches both. One handler is
// then called twice in a dispatch, once for each of its elements.
TEST_F(ObjectCallbacksTest, MatchingFoldsCaseWhereEqualityDoesNot) {
  Held<Caller> a = MakeCaller("a", &trail);
  list.Register(a.get(), "A");
  list.Register(a.get(), "a");

  EXPECT_EQ(CallWith(PatternMatches("A")), (Strings{"a", "a"}));
  EXPECT_EQ(CallWith(PatternMatches("a")), (Strings{"a", "a"}));
}

TEST_F(ObjectCallbacksTest, PatternsFollowTheWildcardRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool picked;
  };
  const Case cases[] = {
      {"Z.QB.*Timeout", "z.qb.FILETIMEOUT", true},
      {"file_*", "file_a\\b", false},
      {"file_**", "file_a\\b", true},
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"*", "", false},
      {"", "x", false},
      {"a&*", "A*", true},
      {"a&*", "Ab", false},
  };
  for (const Case& c : cases) {
    Held<Caller> a = MakeCaller("a", &trail);
    ASSERT_EQ(list.Register(a.get(), c.pattern), 0u);
    EXPECT_EQ(CallWith(PatternMatches(c.name)).size(), c.picked ? 1u : 0u)
        << c.pattern << " / " << c.name;
    // Each case needs a list with just its own pattern in it; an element left from the case before
    // could match too and spoil the expected size of 0 or 1.
    list.Clear();
  }
}

// Unlike pattern matching, class id matching keeps case: "z.test.caller" reaches nobody although
// "Z.Test.Caller" is registered. The interface differs from ICall as well, so the labels in the
// trail come from OnFilter.
TEST_F(ObjectCallbacksTest, ComponentsAreCalledThroughTheFilterInterfaceByExactClassId) {
  Held<Caller> a = MakeCaller("a", &trail);
  Held<ZTest::OtherCaller> other = MakeCaller<ZTest::OtherCaller>("other", &trail);
  list.Register(a.get());
  list.Register(other.get());
  const auto callFilter = [&](const char* name) {
    trail.Clear();
    list.Dispatch<Z::QB::IFilterHandler>(
        ClassIdEquals(name), [name](Z::QB::IFilterHandler* handler, const ObjectCallbacks::Element&) {
          uint32_t verdict = 0;
          uint32_t state = 0;
          uint64_t flags = 0;
          handler->OnFilter("", name, nullptr, true, 0, false, 1, 1, 2, &verdict, &state, &flags);
        });
    return trail.Entries();
  };

  EXPECT_EQ(callFilter("Z.Test.OtherCaller"), (Strings{"other"}));
  EXPECT_EQ(callFilter("Z.Test.Caller"), (Strings{"a"}));
  EXPECT_TRUE(callFilter("z.test.caller").empty());
}

// One handler is registered twice, so the handler pointer alone cannot tell which registration led
// to a call. The element passed along can, through its own pattern and mask.
TEST_F(ObjectCallbacksTest, TheCallSeesTheElementItCameThrough) {
  Held<Caller> a = MakeCaller("a");
  list.Register(a.get(), 6, "first");
  list.Register(a.get(), 9, "second");
  Strings seen;
  list.Dispatch<ICall>(EveryElement{}, [&](ICall*, const ObjectCallbacks::Element& element) {
    EXPECT_EQ(element.handler, a.get());
    seen.push_back(std::string(element.pattern) + "/" + std::to_string(element.mask));
  });
  EXPECT_EQ(seen, (Strings{"first/6", "second/9"}));
}

TEST_F(ObjectCallbacksTest, ClearEmptiesTheListSilently) {
  ZTest::LogCapture log;
  // Clearing a list that is already empty is a success too, with the same answer 0.
  EXPECT_EQ(list.Clear(), 0u);
  Held<Caller> a = MakeCaller("a", &trail);
  Held<Caller> b = MakeCaller("b", &trail);
  list.Register(a.get());
  list.Register(b.get(), "x");
  // Taken after the registrations, so any lines they logged are not charged to the Clear below.
  const size_t linesBefore = log.Messages().size();

  EXPECT_EQ(list.Clear(), 0u);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_TRUE(CallAll().empty());
  EXPECT_EQ(log.Messages().size(), linesBefore);
  EXPECT_EQ(list.Register(a.get()), 0u);
}

// Purge goes by object alone: a is taken out under both "x*" and "y*", while b stays although it
// shares the pattern "x*". With reporting on, there is one line per element removed, so a gives
// two equal lines; with it off, none.
TEST_F(ObjectCallbacksTest, PurgeTakesOutEveryElementOfTheObject) {
  for (const bool report : {true, false}) {
    SCOPED_TRACE(report);
    Held<Caller> a = MakeCaller("a", &trail);
    Held<Caller> b = MakeCaller("b", &trail);
    list.Register(a.get(), "x*");
    list.Register(b.get(), "x*");
    list.Register(a.get(), "y*");
    // Created after the registrations, so the capture holds lines from the purge alone.
    ZTest::LogCapture log;

    EXPECT_EQ(list.Purge(a.get(), report), 0u);
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_EQ(CallAll(), (Strings{"b"}));
    const Strings expected =
        report ? Strings(2, "Force removal of Z.Test.Caller from test_callbacks") : Strings{};
    EXPECT_EQ(log.Messages(), expected);
    if (report) {
      EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{1, 1}));
      EXPECT_EQ(log.Tags(), Strings(2, "Z.Callbacks.ObjectCallbacks"));
    }
    // A null object is accepted, answers 0 and leaves b's element where it is.
    EXPECT_EQ(list.Purge(nullptr, report), 0u);
    EXPECT_EQ(list.Count(), 1u);
    // The second pass expects one element after its purge, so the b left by this pass has to go
    // first.
    list.Clear();
  }
}

class ObjectCallbacksHeapTest : public TestSupport::ProcessHeapFaults {
 protected:
  ObjectCallbacks list{"test_callbacks", true};
};

// The failed registration must not leave a trace. Had an element been linked before the failure,
// the retry after Heal would answer 33 instead of 0.
TEST_F(ObjectCallbacksHeapTest, NoMemoryForTheElementGivesTwentyTwoAndChangesNothing) {
  Held<Caller> a = MakeCaller("a");
  ASSERT_EQ(list.Register(a.get(), "kept"), 0u);
  FailAll();
  EXPECT_EQ(list.Register(a.get(), "new"), 22u);
  // Shows that the registration really ran into a failed allocation and did not give 22 for some
  // other reason.
  EXPECT_GT(Injected(), 0u);
  Heal();
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Register(a.get(), "new"), 0u);
  // This fixture does not clear its list in a TearDown, so the test does it while the handler
  // still exists.
  list.Clear();
}

// A handler may take elements out from inside its own call: the removal cannot wait for the
// call that makes it, so it marks the element, answers at once and leaves the rest to the end
// of the dispatch.
TEST_F(ObjectCallbacksTest, AHandlerThatUnregistersItselfIsAnsweredAtOnce) {
  ZTest::LogCapture log;
  Held<Caller> a = MakeCaller("a", &trail);
  Held<Caller> b = MakeCaller("b", &trail);
  // A start value that is not an expected answer, so a hook that never ran shows up as a failure.
  uint32_t answer = 99;
  uint64_t countInside = 0;
  a->hook = [&] {
    answer = list.Unregister(a.get());
    countInside = list.Count();
  };
  list.Register(a.get());
  list.Register(b.get());

  EXPECT_EQ(CallAll(), (Strings{"a", "b"}));
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(countInside, 2u);  // still linked while its own call runs
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(CallAll(), (Strings{"b"}));
  // Answers 0, not 33: once the dispatch is over, the element marked inside it no longer counts as
  // equal.
  EXPECT_EQ(list.Register(a.get()), 0u);
  // The removal happens in two steps, the mark and the later unlinking, yet it must be logged
  // once.
  const Strings messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Unregistering Z.Test.Caller as test_callbacks"), 1);
}

// By the time a's hook runs, b may already have been picked for this dispatch, so the mark has to
// be looked at again before each call. The later c must still be reached.
TEST_F(ObjectCallbacksTest, AnElementTakenOutByAnEarlierCallOfTheSameDispatchIsNotCalled) {
  Held<Caller> a = MakeCaller("a", &trail);
  Held<Caller> b = MakeCaller("b", &trail);
  Held<Caller> c = MakeCaller("c", &trail);
  uint32_t answer = 99;
  a->hook = [&] { answer = list.Unregister(b.get()); };
  list.Register(a.get());
  list.Register(b.get());
  list.Register(c.get());

  EXPECT_EQ(CallAll(), (Strings{"a", "c"}));
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(list.Count(), 2u);
}

// In the first dispatch a's hook purges both elements of b, so b is not called and its hook does
// not run. In the second, a has no hook and b clears the list from inside its own call, taking out
// a's element and the one it is being called through.
TEST_F(ObjectCallbacksTest, ClearAndPurgeFromInsideACallReturn) {
  Held<Caller> a = MakeCaller("a", &trail);
  Held<Caller> b = MakeCaller("b", &trail);
  a->hook = [&] { list.Purge(b.get(), true); };
  b->hook = [&] { list.Clear(); };
  list.Register(a.get());
  list.Register(b.get(), "1");
  list.Register(b.get(), "2");

  EXPECT_EQ(CallAll(), (Strings{"a"}));
  EXPECT_EQ(list.Count(), 1u);
  a->hook = nullptr;
  list.Register(b.get());
  EXPECT_EQ(CallAll(), (Strings{"a", "b"}));
  EXPECT_EQ(list.Count(), 0u);
}

// A call that dispatches the same list again holds the element twice; taking it out inside the
// inner call frees it only when the outer call is over too.
TEST_F(ObjectCallbacksTest, ANestedDispatchThroughTheSameElementCountsTwice) {
  Held<Caller> a = MakeCaller("a", &trail);
  int depth = 0;
  a->hook = [&] {
    // The depth count ends the recursion: the first call dispatches again, the second unregisters.
    // Without it the hook would go on dispatching to itself.
    if (++depth == 1) {
      // Dispatches directly, since CallAll would clear the trail and lose what the outer call
      // wrote.
      list.Dispatch<ICall>(EveryElement{}, [](ICall* handler, const ObjectCallbacks::Element&) { handler->Call(); });
    } else {
      EXPECT_EQ(list.Unregister(a.get()), 0u);
    }
  };
  list.Register(a.get());

  EXPECT_EQ(CallAll(), (Strings{"a", "a"}));
  EXPECT_EQ(list.Count(), 0u);
}

// The seven lists of the kit: their names, and which of them log registrations.
class NamedListsTest : public ::testing::Test {
 protected:
  // The named lists are shared by the whole program, so an element left behind would reach the
  // tests that follow.
  void TearDown() override { Z::Callbacks::ClearNamedLists(); }
};

// Of the four calls made on each list, the two that succeed are logged at level 3 in the lists
// that log. The refused duplicate (33) and the removal of something absent (3) stay silent
// everywhere, so two lines are the most a list gives.
TEST_F(NamedListsTest, AllButTheTwoComponentListsLogRegistrations) {
  struct Case {
    ObjectCallbacks& (*list)();
    const char* name;
    bool logs;
  };
  const Case cases[] = {
      {&Z::Callbacks::ProcessInterceptorCallbacks, "process_interceptor_callbacks", true},
      {&Z::Callbacks::DllInterceptorCallbacks, "dll_interceptor_callbacks", true},
      {&Z::Callbacks::GlobalFilterCallbacks, "global_filter_callbacks", true},
      {&Z::Callbacks::GlobalNotificationCallbacks, "global_notification_callbacks", true},
      {&Z::Callbacks::FilterCallbacks, "filter_callbacks", false},
      {&Z::Callbacks::NotificationCallbacks, "notification_callbacks", false},
      {&Z::Callbacks::EventCallbacks, "event_callbacks", true},
  };
  Held<Caller> a = MakeCaller("a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectCallbacks& list = c.list();
    EXPECT_STREQ(list.Name(), c.name);
    ZTest::LogCapture log;
    ASSERT_EQ(list.Register(a.get(), 8, "p"), 0u);
    ASSERT_EQ(list.Register(a.get(), 8, "p"), 33u);
    ASSERT_EQ(list.Unregister(a.get(), 8, "p"), 0u);
    ASSERT_EQ(list.Unregister(a.get(), 8, "p"), 3u);
    const std::string tail = std::string(" Z.Test.Caller as ") + c.name;
    const Strings expected = c.logs ? Strings{"Registering" + tail, "Unregistering" + tail} : Strings{};
    EXPECT_EQ(log.Messages(), expected);
    if (c.logs) {
      EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{3, 3}));
      EXPECT_EQ(log.Tags(), Strings(2, "Z.Callbacks.ObjectCallbacks"));
    }
  }
}

// The expected lines also fix the order of the purge: the global lists, the interceptor lists,
// then events. The component lists give no line, but their counts show that a left them too.
TEST_F(NamedListsTest, PurgingAPlugInReportsItNowhereButOutsideTheComponentLists) {
  namespace C = Z::Callbacks;
  Held<Caller> a = MakeCaller("a");
  Held<Caller> b = MakeCaller("b");
  for (Caller* object : {a.get(), b.get()}) {
    C::GlobalFilterCallbacks().Register(object, "f*");
    C::GlobalNotificationCallbacks().Register(object, "n*");
    C::FilterCallbacks().Register(object);
    C::NotificationCallbacks().Register(object);
    C::ProcessInterceptorCallbacks().Register(object);
    C::DllInterceptorCallbacks().Register(object);
    C::EventCallbacks().Register(object, 255, "**");
  }
  // Starts after the setup, so the registration lines do not mix with the purge lines compared
  // below.
  ZTest::LogCapture log;

  C::PurgeNamedLists(a.get());
  const std::string prefix = "Force removal of Z.Test.Caller from ";
  EXPECT_EQ(log.Messages(), (Strings{prefix + "global_filter_callbacks", prefix + "global_notification_callbacks",
                                     prefix + "process_interceptor_callbacks", prefix + "dll_interceptor_callbacks",
                                     prefix + "event_callbacks"}));
  for (ObjectCallbacks* list : {&C::GlobalFilterCallbacks(), &C::GlobalNotificationCallbacks(), &C::FilterCallbacks(),
                                &C::NotificationCallbacks(), &C::ProcessInterceptorCallbacks(),
                                &C::DllInterceptorCallbacks(), &C::EventCallbacks()}) {
    // The element left is b's, registered with the same pattern and mask as the one purged.
    EXPECT_EQ(list->Count(), 1u) << list->Name();
  }

  C::ClearNamedLists();
  for (ObjectCallbacks* list : {&C::GlobalFilterCallbacks(), &C::GlobalNotificationCallbacks(), &C::FilterCallbacks(),
                                &C::NotificationCallbacks(), &C::ProcessInterceptorCallbacks(),
                                &C::DllInterceptorCallbacks(), &C::EventCallbacks()}) {
    EXPECT_EQ(list->Count(), 0u) << list->Name();
  }
}

}  // namespace
