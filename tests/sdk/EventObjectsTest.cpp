/*
 * Tests the reference-counted event objects: a plain event, and a verdicts event that answers for
 * an event part it holds inside. Each test creates an object, fills it, reads it back through its
 * own methods or through an interface from QueryInterface, then releases every reference it took.
 * The fixture compares the object heap's live bytes before and after the test, so a forgotten
 * Release fails at teardown. Two tests make a chosen allocation fail just before the call under
 * test, to see what state the objects are left in.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/HeapFaults.h"
#include "sdk/EventCommon.h"
#include "sdk/EventManager.h"
#include "sdk/EventOperationVerdicts.h"
#include "sdk/IEvent.h"
#include "sdk/IEventOperationVerdicts.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"

namespace {

using Z::Events::EventCommon;
using Z::Events::EventOperationVerdicts;
using Z::Events::IEvent;
using Z::Events::IEventOperationVerdicts;
using Z::Events::VerdictRecord;
using Z::Events::VerdictView;

// Every test ends every event it made.
class EventObjectsTest : public ::testing::Test {
 protected:
  // The baseline is taken per test, so bytes already held when the test begins do not count
  // against it.
  void SetUp() override { liveBefore_ = Z::LiveObjectBytes(); }
  void TearDown() override { EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_); }

  // Builds a record whose numbers lead back to its action: conditionId is ten times the id, so
  // action 2 carries condition 20. The source and the text are the parts that vary, because the
  // tests tell records apart by them.
  static VerdictRecord Record(uint64_t action, uint32_t verdict, const char* source, const char* text) {
    VerdictRecord record;
    record.actionId = action;
    record.verdictResult = verdict;
    record.verdictResultType = 1;
    record.mode = 2;
    record.conditionId = action * 10;
    record.source = source;
    record.category = "<no category>";
    record.rule = "<no rule>";
    record.condition = "<no condition>";
    record.text = text;
    return record;
  }

 private:
  int32_t liveBefore_ = 0;
};

TEST_F(EventObjectsTest, APlainEventStartsEmptyAndTakesCopiesOfItsTexts) {
  Z::IObject* object = EventCommon::Create(nullptr);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.Events.Event");
  // A successful query adds a reference of its own, which is why the test ends with two releases
  // and only the second returns 0.
  IEvent* event = Z::QueryInterface<IEvent>(object);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetTimestamp(), 0u);
  EXPECT_STREQ(event->GetSessionId(), "");
  EXPECT_STREQ(event->GetName(), "");
  EXPECT_EQ(event->GetLevel(), 0u);

  std::string name = "session_start";
  auto* plain = static_cast<EventCommon*>(object);
  EXPECT_EQ(plain->Set(1700000000123, "0011AABB", name.c_str(), Z::Events::kInformation), 0u);
  // Reuses the caller's string after Set. An event that had kept the pointer would no longer read
  // "session_start".
  name = "overwritten";
  EXPECT_EQ(event->GetTimestamp(), 1700000000123u);
  EXPECT_STREQ(event->GetSessionId(), "0011AABB");
  EXPECT_STREQ(event->GetName(), "session_start");
  EXPECT_EQ(event->GetLevel(), 8u);

  // A null session id is accepted and reads back as empty text, replacing the earlier one. The
  // level is stored as a bit combination: 4 | 128 gives 132.
  EXPECT_EQ(plain->Set(5, nullptr, "next", 4 | 128), 0u);
  EXPECT_STREQ(event->GetSessionId(), "");
  EXPECT_STREQ(event->GetName(), "next");
  EXPECT_EQ(event->GetLevel(), 132u);

  // A text that cannot be copied leaves the event as it was.
  Platform::HeapFaults::FailAllocations(0, 1);
  // The long session id needs heap memory for its copy, and that allocation is the one made to
  // fail. The timestamp 9 and the short name must not get through either, so the event still shows
  // 5, "next" and 132.
  EXPECT_EQ(plain->Set(9, "a session id longer than the short-string room", "other", 1), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(event->GetTimestamp(), 5u);
  EXPECT_STREQ(event->GetName(), "next");
  EXPECT_EQ(event->GetLevel(), 132u);

  // A failed query takes no reference, so nothing is released for it.
  EXPECT_EQ(Z::QueryInterface<IEventOperationVerdicts>(object), nullptr);
  event->Release();
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(EventObjectsTest, AVerdictsEventAnswersForItsEventPartThroughTheOuterObject) {
  EventOperationVerdicts* verdicts = EventOperationVerdicts::Create();
  ASSERT_NE(verdicts, nullptr);
  EXPECT_STREQ(verdicts->GetClassId(), "Z.Events.EventOperationVerdicts");
  EXPECT_TRUE(verdicts->Supports("Z.Events.IEvent"));
  EXPECT_EQ(verdicts->GetOperation(), nullptr);
  EXPECT_EQ(verdicts->GetVerdictCount(), 0u);
  EXPECT_EQ(verdicts->GetSecondVerdictCount(), 0u);

  EXPECT_EQ(verdicts->SetEvent(42, "S1", "Z.QB.Operation", 64 | 8), 0u);
  // The count stands at 1 after Create and at 2 after this query, so the AddRef below returns 3. A
  // part with a count of its own would leave the outer object at 2 there.
  IEvent* event = Z::QueryInterface<IEvent>(verdicts);
  ASSERT_NE(event, nullptr);
  // The event part counts its references on the verdicts object.
  EXPECT_EQ(verdicts->AddRef(), 3u);
  verdicts->Release();
  EXPECT_EQ(event->GetTimestamp(), 42u);
  EXPECT_STREQ(event->GetSessionId(), "S1");
  EXPECT_STREQ(event->GetName(), "Z.QB.Operation");
  EXPECT_EQ(event->GetLevel(), 72u);

  // Releasing through the part lowers the outer count back to the one reference from Create. The
  // part lives only as long as the verdicts object, so a handler holding the part keeps the whole
  // object alive.
  EXPECT_EQ(event->Release(), 1u);
  EXPECT_EQ(verdicts->Release(), 0u);
}

TEST_F(EventObjectsTest, GettersRefuseAnIndexPastTheListAndLeaveTheViewAlone) {
  EventOperationVerdicts* verdicts = EventOperationVerdicts::Create();
  ASSERT_NE(verdicts, nullptr);
  VerdictView untouched;
  untouched.source = "sentinel";
  // With empty lists even index 0 is past the end. The largest 64-bit value is included because a
  // bounds check that adds to the index would wrap around and accept it.
  for (const uint64_t index : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}}) {
    VerdictView view = untouched;
    EXPECT_EQ(verdicts->GetVerdict(index, &view), 16u);
    EXPECT_EQ(verdicts->GetSecondVerdict(index, &view), 16u);
    EXPECT_STREQ(view.source, "sentinel");
    EXPECT_EQ(view.record, nullptr);
  }

  // The arrays must outlive the use of the verdicts object: the views below point at these very
  // elements, not at copies.
  const VerdictRecord first[] = {Record(1, 1, "src-a", ""), Record(2, 2, "<no source>", "blocked by rule")};
  const VerdictRecord second[] = {Record(7, 2, "src-b", "not shown")};
  verdicts->SetVerdicts(first, 2);
  verdicts->SetSecondVerdicts(second, 1);
  EXPECT_EQ(verdicts->GetVerdictCount(), 2u);
  EXPECT_EQ(verdicts->GetSecondVerdictCount(), 1u);

  VerdictView view = untouched;
  // Two records make 0 and 1 valid, so 2 is the first refused index. The second list is checked
  // against its own count of 1.
  EXPECT_EQ(verdicts->GetVerdict(2, &view), 16u);
  EXPECT_STREQ(view.source, "sentinel");
  EXPECT_EQ(verdicts->GetSecondVerdict(1, &view), 16u);
  EXPECT_STREQ(view.source, "sentinel");

  ASSERT_EQ(verdicts->GetVerdict(0, &view), 0u);
  EXPECT_EQ(view.record, &first[0]);
  // An empty text comes back as an empty string, not as null; null is what the second list gives.
  ASSERT_NE(view.text, nullptr);
  EXPECT_STREQ(view.text, "");
  ASSERT_EQ(verdicts->GetVerdict(1, &view), 0u);
  EXPECT_EQ(view.record->actionId, 2u);
  EXPECT_EQ(view.record->verdictResult, 2u);
  EXPECT_EQ(view.record->conditionId, 20u);
  EXPECT_STREQ(view.source, "<no source>");
  EXPECT_STREQ(view.category, "<no category>");
  EXPECT_STREQ(view.rule, "<no rule>");
  EXPECT_STREQ(view.condition, "<no condition>");
  EXPECT_STREQ(view.text, "blocked by rule");

  ASSERT_EQ(verdicts->GetSecondVerdict(0, &view), 0u);
  EXPECT_EQ(view.record, &second[0]);
  EXPECT_STREQ(view.source, "src-b");
  // The second list never shows its text, though this record holds "not shown". The view still
  // carried "blocked by rule" from the earlier call, so the getter has to set the field to null
  // rather than skip it.
  EXPECT_EQ(view.text, nullptr);

  // Handlers see the same through the interface.
  IEventOperationVerdicts* part = Z::QueryInterface<IEventOperationVerdicts>(verdicts);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->GetVerdict(1, &view), 0u);
  EXPECT_STREQ(view.text, "blocked by rule");
  part->Release();
  EXPECT_EQ(verdicts->Release(), 0u);
}

// The verdicts object takes three blocks of the object heap: its own, its event part's, and the
// node that links the part in. Without either of the last two it has no event part.
TEST_F(EventObjectsTest, AVerdictsEventWithoutItsEventPartIsRefusedByTheBus) {
  Z::Events::Manager* bus = Z::Events::Manager::Make(nullptr);
  ASSERT_NE(bus, nullptr);
  // Counting from 0, allocation 0 is the object itself, so 1 and 2 hit the event part and its link
  // node.
  for (const uint64_t failing : {uint64_t{1}, uint64_t{2}}) {
    SCOPED_TRACE(failing);
    Platform::HeapFaults::FailAllocations(failing, 1);
    EventOperationVerdicts* verdicts = EventOperationVerdicts::Create();
    // Read before Reset, so the number belongs to this Create. A value of 1 proves that the fault
    // was really reached.
    const uint64_t injected = Platform::HeapFaults::Injected();
    Platform::HeapFaults::Reset();
    ASSERT_NE(verdicts, nullptr);
    EXPECT_EQ(injected, 1u);
    EXPECT_FALSE(verdicts->Supports("Z.Events.IEvent"));
    // Create still returns an object here, so callers learn of the lost event part only later:
    // SetEvent answers 18, and the bus turns the object away with 16.
    EXPECT_EQ(verdicts->SetEvent(1, "s", "name", 8), 18u);
    EXPECT_EQ(bus->Raise(verdicts), 16u);
    EXPECT_EQ(verdicts->Release(), 0u);
  }
  // Failing the object's own block is different: there is nothing to return, so Create gives null.
  Platform::HeapFaults::FailAllocations(0, 1);
  EXPECT_EQ(EventOperationVerdicts::Create(), nullptr);
  Platform::HeapFaults::FailAllocations(0, 1);
  EXPECT_EQ(EventCommon::Create(nullptr), nullptr);
  Platform::HeapFaults::Reset();
  bus->Release();
}

}  // namespace
