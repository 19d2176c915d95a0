/*
 * Drives a trace provider through registration, enabling, sending and removal, with
 * TraceController in the role of the tracing session. TestProvider registers a callback that
 * stores the logger handle, level and flags it is given, and its Send uses that stored handle, so
 * a test sees the effect of the controller both in the logged calls and in the recorded messages.
 * Controller state is shared by the process, so the fixture resets it before and after each test.
 * A provider must be unregistered before it is destroyed, because the registration holds its
 * address.
 */
#include "platform/Trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/LastError.h"
#include "platform/TraceController.h"
#include "tests/support/Environment.h"

namespace Platform {
namespace {

// A fresh identifier per use, so that tests never meet each other's providers.
GUID NextGuid() {
  static uint32_t next = 0x7A000000;
  // The counter moves before it is used, so the first identifier starts with 0x7A000001. It is a
  // plain static, which suits calls from one thread.
  return GUID{++next, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
}

// A provider as the kit's is: its callback keeps what the controller set.
struct TestProvider {
  // The provider's state after a callback has been handled, so an entry for a disable request
  // carries zeros.
  struct Call {
    uint32_t request;
    TRACEHANDLE logger;
    uint8_t level;
    uint32_t flags;
  };
  GUID control = NextGuid();
  TRACEHANDLE registration = 0;
  TRACEHANDLE logger = 0;
  uint8_t level = 0;
  uint32_t flags = 0;
  std::vector<Call> calls;

  static uint32_t Callback(uint32_t request, void* context, uint32_t*, void* buffer) {
    auto* self = static_cast<TestProvider*>(context);
    // A registration made without a context arrives here as null. EnableReturnsTheCallbacksAnswer
    // uses this to get an error out of the callback.
    if (self == nullptr) return kErrorInvalidParameter;
    if (request == kWmiEnableEvents) {
      // The buffer yields just the handle; level and flags are then looked up through it, so they
      // are the controller's values at the time of the call.
      self->logger = GetTraceLoggerHandle(buffer);
      self->level = GetTraceEnableLevel(self->logger);
      self->flags = GetTraceEnableFlags(self->logger);
    } else if (request == kWmiDisableEvents) {
      self->logger = 0;
      self->level = 0;
      self->flags = 0;
    } else {
      return kErrorInvalidParameter;
    }
    // Logged after the update and not for refused requests, so the length of calls is the number
    // of enable and disable requests handled.
    self->calls.push_back({request, self->logger, self->level, self->flags});
    return kErrorSuccess;
  }

  uint32_t Register() {
    TRACE_GUID_REGISTRATION traceGuid{&control, nullptr};
    // Passing this as the context lets the static callback find its object, so the provider must
    // not move or die while registered.
    return RegisterTraceGuidsW(&Callback, this, &control, 1, &traceGuid, nullptr, nullptr,
                               &registration);
  }
  // Sends one 32-bit value with the handle the callback keeps.
  uint32_t Send(uint32_t value) {
    // One message identifier serves the sends of all providers; records are told apart by
    // provider, not by this value.
    static const GUID message = NextGuid();
    return TraceMessage(logger, 43, &message, 10, &value, sizeof(value), nullptr, 0);
  }
};

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { TraceController::Reset(); }
  void TearDown() override {
    // Unregistering comes first so that the Reset below has no registered callback of provider_
    // left to call. A zero registration means the test never registered it.
    if (provider_.registration != 0) UnregisterTraceGuids(provider_.registration);
    TraceController::Reset();
  }

  TestProvider provider_;
};

TEST_F(TraceTest, EnableBeforeRegistrationReachesTheCallbackDuringRegistration) {
  // The order is the point: the setting is made while nobody is registered, is remembered, and is
  // delivered from inside Register, so the provider can send as soon as that returns.
  EXPECT_EQ(TraceController::Enable(provider_.control, 4, 0x1E), kErrorSuccess);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  ASSERT_EQ(provider_.calls.size(), 1u);
  EXPECT_EQ(provider_.calls[0].request, kWmiEnableEvents);
  EXPECT_NE(provider_.logger, 0u);
  EXPECT_EQ(provider_.level, 4);
  EXPECT_EQ(provider_.flags, 0x1Eu);
  EXPECT_TRUE(TraceController::IsRegistered(provider_.control));
  EXPECT_EQ(provider_.Send(7), kErrorSuccess);
  EXPECT_EQ(TraceController::Records(provider_.control).size(), 1u);
}

TEST_F(TraceTest, EnableChangeAndDisableAfterRegistration) {
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  EXPECT_TRUE(provider_.calls.empty());
  TraceController::Enable(provider_.control, 5, 2);
  ASSERT_EQ(provider_.calls.size(), 1u);
  // Kept to compare with the handle after a change, and to try it again once the provider is
  // disabled.
  const TRACEHANDLE first = provider_.logger;
  EXPECT_EQ(provider_.level, 5);
  EXPECT_EQ(provider_.flags, 2u);
  TraceController::Enable(provider_.control, 3, 8);
  ASSERT_EQ(provider_.calls.size(), 2u);
  EXPECT_EQ(provider_.logger, first) << "a change keeps the logger handle";
  EXPECT_EQ(provider_.level, 3);
  EXPECT_EQ(provider_.flags, 8u);

  TraceController::Disable(provider_.control);
  ASSERT_EQ(provider_.calls.size(), 3u);
  EXPECT_EQ(provider_.calls[2].request, kWmiDisableEvents);
  // Level 0 and flags 0 could also be real settings, so the last error is what tells a dead handle
  // from a quiet one.
  SetLastError(0);
  EXPECT_EQ(GetTraceEnableLevel(first), 0);
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(GetTraceEnableFlags(first), 0u);
  // A message sent with the old handle is not recorded.
  const GUID message = NextGuid();
  uint32_t value = 1;
  EXPECT_EQ(TraceMessage(first, 43, &message, 10, &value, 4, nullptr, 0), kErrorInvalidHandle);
  EXPECT_TRUE(TraceController::Records().empty());
  TraceController::Disable(provider_.control);
  EXPECT_EQ(provider_.calls.size(), 3u) << "disabling twice calls back once";
}

TEST_F(TraceTest, DataPairsAreRecordedByteExact) {
  TraceController::Enable(provider_.control, 5, 4);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  const GUID message = NextGuid();
  const int32_t small = -2;
  const uint64_t big = 0x0102030405060708ULL;
  const char* narrow = "abc";
  const char16_t* wide = u"abc";
  // Passed below with a length of 0 but a real address, so it must be recorded as an empty item
  // and must not end the list.
  const uint8_t nothing = 0;
  const uint32_t after = 99;
  // Data goes in as address and length pairs. The wide string has 3 characters and a terminator at
  // 2 bytes each, 8 in all. The null pair before after closes the list, so five items are expected
  // and the 99 is not among them.
  ASSERT_EQ(TraceMessage(provider_.logger, 43, &message, 10, &small, sizeof(small), &big, sizeof(big),
                         narrow, std::strlen(narrow) + 1, wide, 2 * 3 + 2, &nothing, 0, nullptr, 0,
                         &after, sizeof(after), nullptr, 0),
            kErrorSuccess);
  const auto records = TraceController::Records();
  ASSERT_EQ(records.size(), 1u);
  const TraceRecord& record = records[0];
  EXPECT_EQ(record.provider, provider_.control);
  EXPECT_EQ(record.message, message);
  EXPECT_EQ(record.number, 10);
  EXPECT_EQ(record.flags, 43u);
  EXPECT_EQ(record.level, 5);
  EXPECT_EQ(record.enableFlags, 4u);
  EXPECT_NE(record.threadId, 0u);
  EXPECT_NE(record.processId, 0u);
  // This count is 1 January 1970, so the stamp must be a FILETIME and not a count from the Unix
  // epoch.
  EXPECT_GT(record.time, 116444736000000000ULL);
  // The list ends at the first pair without an address; what follows is not data.
  ASSERT_EQ(record.data.size(), 5u);
  // Values are stored as they lie in memory, low byte first: -2 is FE FF FF FF, and the eight
  // bytes of big come out as 8 down to 1.
  EXPECT_EQ(record.data[0], (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(record.data[1], (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(record.data[2], (std::vector<uint8_t>{'a', 'b', 'c', 0}));
  EXPECT_EQ(record.data[3], (std::vector<uint8_t>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  EXPECT_TRUE(record.data[4].empty());
}

TEST_F(TraceTest, MessagesWithoutDataAndInOrder) {
  TraceController::Enable(provider_.control, 5, 4);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  const GUID message = NextGuid();
  // A list that closes at once is valid and gives a record with no items, unlike the list without
  // a closing pair in MalformedMessagesAreRefused.
  ASSERT_EQ(TraceMessage(provider_.logger, 43, &message, 10, nullptr, 0), kErrorSuccess);
  ASSERT_EQ(provider_.Send(1), kErrorSuccess);
  const auto records = TraceController::Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].data.empty());
  EXPECT_LT(records[0].sequence, records[1].sequence);
  TraceController::Clear();
  EXPECT_TRUE(TraceController::Records().empty());
}

TEST_F(TraceTest, DisabledProviderSendsNothing) {
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  TestProvider other;  // an enabled provider beside it takes its own messages only
  TraceController::Enable(other.control, 5, 0xFFFFFFFF);
  ASSERT_EQ(other.Register(), kErrorSuccess);
  EXPECT_EQ(provider_.logger, 0u);
  // The provider was never enabled, so its stored handle is still 0 and the send fails, although
  // another provider is enabled at the same time.
  EXPECT_EQ(provider_.Send(1), kErrorInvalidHandle);
  const GUID message = NextGuid();
  EXPECT_EQ(TraceMessage(kInvalidTraceHandle, 43, &message, 10, nullptr, 0), kErrorInvalidHandle);
  EXPECT_TRUE(TraceController::Records(provider_.control).empty());
  EXPECT_EQ(other.Send(2), kErrorSuccess);
  EXPECT_EQ(TraceController::Records().size(), 1u);
  // The fixture looks after provider_ alone, so this local must be unregistered before it goes out
  // of scope.
  UnregisterTraceGuids(other.registration);
}

TEST_F(TraceTest, MalformedMessagesAreRefused) {
  TraceController::Enable(provider_.control, 5, 4);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  const GUID message = NextGuid();
  uint32_t value = 5;
  EXPECT_EQ(TraceMessage(provider_.logger, 43, &message, 10, &value, 4), kErrorInvalidParameter)
      << "no closing pair";
  // The list is well formed here, so the refusal comes from the missing message identifier.
  EXPECT_EQ(TraceMessage(provider_.logger, 43, nullptr, 10, &value, 4, nullptr, 0),
            kErrorInvalidParameter);
  EXPECT_TRUE(TraceController::Records().empty());
}

TEST_F(TraceTest, RefusalHookFailsTheChosenMessages) {
  TraceController::Enable(provider_.control, 5, 4);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  // The next two sends fail and the third goes through. The one record must then hold 3, which
  // shows that refused messages leave nothing behind.
  TraceController::Refuse(2);
  EXPECT_EQ(provider_.Send(1), kErrorNotEnoughMemory);
  EXPECT_EQ(provider_.Send(2), kErrorNotEnoughMemory);
  EXPECT_EQ(provider_.Send(3), kErrorSuccess);
  auto records = TraceController::Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data[0], (std::vector<uint8_t>{3, 0, 0, 0}));

  // A message that would not be taken anyway does not use up a refusal.
  TraceController::Refuse(1, 1450);
  const GUID message = NextGuid();
  EXPECT_EQ(TraceMessage(0, 43, &message, 10, nullptr, 0), kErrorInvalidHandle);
  EXPECT_EQ(provider_.Send(4), 1450u);
  EXPECT_EQ(provider_.Send(5), kErrorSuccess);
}

TEST_F(TraceTest, FullSinkRefusesLikeASessionOutOfBuffers) {
  TraceController::Enable(provider_.control, 5, 4);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  // Capacity counts messages held: two fit and the third is refused. Clear makes room again
  // without disabling the provider, so the fourth is taken with the same handle.
  TraceController::SetCapacity(2);
  EXPECT_EQ(provider_.Send(1), kErrorSuccess);
  EXPECT_EQ(provider_.Send(2), kErrorSuccess);
  EXPECT_EQ(provider_.Send(3), kErrorNotEnoughMemory);
  TraceController::Clear();
  EXPECT_EQ(provider_.Send(4), kErrorSuccess);
}

TEST_F(TraceTest, RegistrationErrors) {
  TRACEHANDLE handle = 0;
  const GUID control = NextGuid();
  // Four calls with one thing wrong in each: no callback, no control identifier, no place for the
  // handle, and a count of 1 with no array. The check after them shows that none left a
  // registration behind.
  EXPECT_EQ(RegisterTraceGuidsW(nullptr, nullptr, &control, 0, nullptr, nullptr, nullptr, &handle),
            kErrorInvalidParameter);
  EXPECT_EQ(RegisterTraceGuidsW(&TestProvider::Callback, nullptr, nullptr, 0, nullptr, nullptr,
                                nullptr, &handle),
            kErrorInvalidParameter);
  EXPECT_EQ(RegisterTraceGuidsW(&TestProvider::Callback, nullptr, &control, 0, nullptr, nullptr,
                                nullptr, nullptr),
            kErrorInvalidParameter);
  EXPECT_EQ(RegisterTraceGuidsW(&TestProvider::Callback, nullptr, &control, 1, nullptr, nullptr,
                                nullptr, &handle),
            kErrorInvalidParameter);
  EXPECT_FALSE(TraceController::IsRegistered(control));

  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  TRACEHANDLE second = 0;
  // A control identifier can have one registration at a time, even when callback and context are
  // the same as before.
  EXPECT_EQ(RegisterTraceGuidsW(&TestProvider::Callback, &provider_, &provider_.control, 0, nullptr,
                                nullptr, nullptr, &second),
            kErrorAlreadyExists);
  EXPECT_EQ(UnregisterTraceGuids(0x5555), kErrorInvalidHandle);
}

TEST_F(TraceTest, ReRegistrationFindsTheControllersSetting) {
  TraceController::Enable(provider_.control, 4, 4);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  const TRACEHANDLE logger = provider_.logger;
  ASSERT_EQ(UnregisterTraceGuids(provider_.registration), kErrorSuccess);
  // registration still holds the old value after the first call, so this second attempt presents a
  // handle that has already ended.
  EXPECT_EQ(UnregisterTraceGuids(provider_.registration), kErrorInvalidHandle);
  EXPECT_FALSE(TraceController::IsRegistered(provider_.control));
  TraceController::Enable(provider_.control, 2, 4);  // no callback while unregistered
  EXPECT_EQ(provider_.calls.size(), 1u);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  ASSERT_EQ(provider_.calls.size(), 2u);
  // The logger handle outlives the registration: the provider gets the same one back, with the
  // level changed in its absence (2 instead of 4).
  EXPECT_EQ(provider_.logger, logger);
  EXPECT_EQ(provider_.level, 2);
}

TEST_F(TraceTest, EnableReturnsTheCallbacksAnswer) {
  // Registered without a context, the callback answers 87, and the controller passes it on.
  TRACEHANDLE registration = 0;
  const GUID control = NextGuid();
  ASSERT_EQ(RegisterTraceGuidsW(&TestProvider::Callback, nullptr, &control, 0, nullptr, nullptr,
                                nullptr, &registration),
            kErrorSuccess);
  // The provider is registered, so the callback does run; its error becomes the return value of
  // both Enable and Disable.
  EXPECT_EQ(TraceController::Enable(control, 5, 4), kErrorInvalidParameter);
  EXPECT_EQ(TraceController::Disable(control), kErrorInvalidParameter);
  UnregisterTraceGuids(registration);
}

TEST_F(TraceTest, LoggerHandleComesOnlyFromAnEnableBuffer) {
  SetLastError(0);
  EXPECT_EQ(GetTraceLoggerHandle(nullptr), kInvalidTraceHandle);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // The first field must match the size of the structure. 4 does not, so the handle in the last
  // field is not handed out.
  TraceEnableBuffer wrong{4, 0, 0x1234};
  EXPECT_EQ(GetTraceLoggerHandle(&wrong), kInvalidTraceHandle);
  TraceEnableBuffer right{sizeof(TraceEnableBuffer), 0, 0x1234};
  EXPECT_EQ(GetTraceLoggerHandle(&right), 0x1234u);
}

TEST_F(TraceTest, RunWideSettingParses) {
  struct Case {
    const char* text;
    bool parses;
    bool enables;
    uint8_t level;
    uint32_t flags;
  };
  // The form is a level, a comma and flags. Spaces around numbers and hexadecimal flags are
  // accepted; a missing part, a sign or trailing text is not. 256 is one past an 8-bit level and
  // 4294967296 is 2^32, one past 32-bit flags.
  const Case cases[] = {
      {"5,0x1e", true, true, 5, 0x1E},    {"4,4", true, true, 4, 4},
      {" 2 , 16 ", true, true, 2, 16},    {"5,0XFFFFFFFF", true, true, 5, 0xFFFFFFFF},
      {"", true, false, 0, 0},            {"5", false, false, 0, 0},
      {"5,", false, false, 0, 0},         {",4", false, false, 0, 0},
      {"x,4", false, false, 0, 0},        {"256,1", false, false, 0, 0},
      {"5,-1", false, false, 0, 0},       {"5,0x", false, false, 0, 0},
      {"5,4,3", false, false, 0, 0},      {"5,4x", false, false, 0, 0},
      {"5,4294967296", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the setting of the previous case, which would otherwise enable this case's provider
    // when its own text is refused.
    TraceController::Reset();
    EXPECT_EQ(TraceController::ApplySetting(c.text), c.parses);
    TestProvider provider;
    ASSERT_EQ(provider.Register(), kErrorSuccess);
    // The provider registers after the setting is applied, so an accepted setting shows up as one
    // enable call during registration and a refused one as no call.
    EXPECT_EQ(provider.calls.size(), c.enables ? 1u : 0u);
    EXPECT_EQ(provider.level, c.level);
    EXPECT_EQ(provider.flags, c.flags);
    UnregisterTraceGuids(provider.registration);
  }
}

TEST_F(TraceTest, RunWideSettingLeavesProvidersTheControllerChose) {
  TestProvider chosen;
  // An explicit Enable marks this provider as chosen, so neither the run-wide setting nor its
  // withdrawal may call it again.
  TraceController::Enable(chosen.control, 1, 1);
  ASSERT_EQ(chosen.Register(), kErrorSuccess);
  ASSERT_EQ(provider_.Register(), kErrorSuccess);
  ASSERT_TRUE(TraceController::ApplySetting("5,4"));
  ASSERT_EQ(provider_.calls.size(), 1u) << "a registered provider is enabled at once";
  EXPECT_EQ(provider_.level, 5);
  EXPECT_EQ(chosen.level, 1);
  EXPECT_EQ(chosen.calls.size(), 1u);
  // A null setting withdraws the run-wide one: provider_ is told to disable, while chosen keeps
  // level 1.
  ASSERT_TRUE(TraceController::ApplySetting(nullptr));
  ASSERT_EQ(provider_.calls.size(), 2u);
  EXPECT_EQ(provider_.calls[1].request, kWmiDisableEvents);
  EXPECT_EQ(chosen.level, 1);
  // Reset reaches chosen providers too, and calls them back while they are still registered.
  TraceController::Reset();
  EXPECT_EQ(chosen.calls.back().request, kWmiDisableEvents);
  UnregisterTraceGuids(chosen.registration);
}

// The environment is read when the session is first used, so this runs in a fresh process.
TEST(TraceSetting, EnvironmentEnablesEveryProviderForTheRun) {
  // In this style the child runs the test program anew instead of continuing from a fork, so a
  // session already used in the parent is not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestSupport::SetEnv("ZSDK_TRACE", "4,0x18");
  EXPECT_EXIT(
      {
        TestProvider provider;
        const bool enabled = provider.Register() == kErrorSuccess && provider.level == 4 &&
                             provider.flags == 0x18 && provider.Send(1) == kErrorSuccess;
        std::_Exit(enabled && TraceController::Records(provider.control).size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Removed again in the parent, so that the setting does not reach code that runs later in this
  // process.
  TestSupport::UnsetEnv("ZSDK_TRACE");
}

}  // namespace
}  // namespace Platform
