// The policy evaluated over a process and its ancestors: for a process being started or an
// image being loaded, and for every process of the table again; and one owner's custom data
// taken out of every process. Each locks its records in ascending start time, then pid.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "process/ICustomData.h"
#include "process/Manager.h"
#include "tests/process/PolicyStoreStandIn.h"
#include "tests/process/ProcessTableFixture.h"
#include "tests/sdk/LogCapture.h"
#include "values/PropsV1.h"

namespace ProcessTableTests {
namespace {

using Levels = std::vector<std::string>;
constexpr const char* kPanic = "##### !!!!!!!!!! PANIC! PANIC! PANIC! PANIC! PANIC! !!!!!!!!!! #####";

class ManagerAncestryTest : public ProcessTableFixture {
 protected:
  void SetUp() override {
    ProcessTableFixture::SetUp();
    store_ = PolicyStoreStandIn::Make(nullptr);
    ASSERT_EQ(objects_->AddObject(store_), 0u);
    StartTable();
    ASSERT_EQ(manager_->PostStart(), 0u);
  }
  void TearDown() override {
    store_->Release();
    ProcessTableFixture::TearDown();
  }

  // Evaluates a new process (or an image) that the table does not hold.
  uint32_t Evaluate(bool start, uint32_t parentPid, int64_t startTime, bool first = false, bool second = false) {
    // N has pid 99 and is not added to the table, so the first level of a result is the object
    // passed in, and the others come from the table by way of parentPid.
    Z::IObject* object = NewProcess("N", 99, parentPid);
    const uint32_t status = manager_->EvaluateAncestry(start, object, parentPid, startTime, first, second);
    object->Release();
    return status;
  }
  Levels LastLevels() {
    const auto evaluations = store_->Evaluations();
    // Calling back() on an empty list is undefined, so a missing evaluation becomes a text that
    // none of the expected lists contains.
    return evaluations.empty() ? Levels{"(no evaluation)"} : evaluations.back().levels;
  }

  PolicyStoreStandIn* store_ = nullptr;
};

TEST_F(ManagerAncestryTest, AStartIsEvaluatedOverItsAncestorsNearestFirst) {
  // Pid 2 leads to P, and P's parent pid 1 leads to G. G names pid 4, which no record holds, so
  // the chain ends there.
  ASSERT_EQ(Add("G", 1, 4, 10), 0u);
  ASSERT_EQ(Add("P", 2, 1, 20), 0u);
  store_->answer = 7;
  EXPECT_EQ(Evaluate(true, 2, 30, true, false), 7u) << "the store's status";
  const auto evaluations = store_->Evaluations();
  ASSERT_EQ(evaluations.size(), 1u);
  EXPECT_TRUE(evaluations[0].start);
  EXPECT_EQ(evaluations[0].object, "N");
  EXPECT_EQ(evaluations[0].levels, (Levels{"N", "P", "G"}));
  EXPECT_TRUE(evaluations[0].first);
  EXPECT_FALSE(evaluations[0].second);
  EXPECT_FALSE(evaluations[0].storeLocked) << "the form that takes the store's own lock";
}

// Which holder of the parent pid is taken, by when it started.
struct ParentCase {
  const char* name;
  bool start;
  uint32_t parentPid;
  int64_t startTime;
  Levels levels;
};

class AncestryParentTest : public ManagerAncestryTest, public ::testing::WithParamInterface<ParentCase> {};

// P started at 20. A process starting at 30 or at 20 takes P and, through it, G. One starting at
// 15 is older than P, so P cannot be its parent and N stands alone. The image load passes the
// largest int64_t, which no start time exceeds, so the holder of the pid is taken whatever its
// age.
TEST_P(AncestryParentTest, TakesTheHolderOfTheParentPidUnlessItIsYounger) {
  const ParentCase& c = GetParam();
  ASSERT_EQ(Add("G", 1, 4, 10), 0u);
  ASSERT_EQ(Add("P", 2, 1, 20), 0u);
  EXPECT_EQ(Evaluate(c.start, c.parentPid, c.startTime), 0u);
  EXPECT_EQ(LastLevels(), c.levels);
  EXPECT_EQ(store_->Evaluations().back().start, c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AncestryParentTest,
    ::testing::Values(ParentCase{"Older", true, 2, 30, {"N", "P", "G"}},
                      ParentCase{"SameStartTime", true, 2, 20, {"N", "P", "G"}},
                      ParentCase{"YoungerHolderOfThePid", true, 2, 15, {"N"}},
                      ParentCase{"UnknownPid", true, 77, 30, {"N"}},
                      ParentCase{"ImageLoad", false, 2, std::numeric_limits<int64_t>::max(), {"N", "P", "G"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerAncestryTest, EndedAncestorsKeptInTheTreeAreAncestorsLikeAnyOther) {
  ASSERT_EQ(Add("G", 1, 4, 10), 0u);
  ASSERT_EQ(Add("P", 2, 1, 20), 0u);
  ASSERT_EQ(Add("C", 3, 2, 30), 0u);
  // P ends while its child C still runs, so its record stays in the tree and goes on linking C to
  // G.
  ASSERT_EQ(manager_->RemoveProcess("P"), 0u);
  EXPECT_EQ(Evaluate(true, 3, 40), 0u);
  EXPECT_EQ(LastLevels(), (Levels{"N", "C", "P", "G"}));
}

// A ended process A kept for B, and A2, B's child, holding A's old pid: the nearer of the two
// gets the reader of the last of them in the lock order, its own; A is left out.
TEST_F(ManagerAncestryTest, TwoAncestorsWithOnePidLeaveTheFartherOneOut) {
  ZTest::LogCapture log;
  ASSERT_EQ(Add("A", 5, 4, 10), 0u);
  ASSERT_EQ(Add("B", 6, 5, 20), 0u);
  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);
  ASSERT_EQ(Add("A2", 5, 6, 30), 0u);
  // Pid 5 now belongs to A2, since A has ended, so X becomes a child of A2. The chain upwards is
  // X, A2, B, A, with pid 5 at both A2 and A.
  ASSERT_EQ(Add("X", 7, 5, 40), 0u);
  // The tilde marks an ended process, and the brackets hold the children.
  EXPECT_EQ(Tree(), "A~(B(A2(X)))");
  EXPECT_EQ(Evaluate(true, 7, 50), 0u);
  EXPECT_EQ(LastLevels(), (Levels{"N", "X", "A2", "B"}));
  const auto errors = log.Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), kPanic), 1);
}

TEST_F(ManagerAncestryTest, AChainOf300GivesATreeOf255Levels) {
  // Each process has the previous pid as its parent and its own pid as start time, so parents are
  // older than their children and form a single chain.
  for (uint32_t pid = 1; pid <= 300; ++pid) ASSERT_EQ(Add("P" + std::to_string(pid), pid, pid - 1, pid), 0u);
  EXPECT_EQ(Evaluate(true, 300, 1000), 0u);
  const Levels levels = LastLevels();
  ASSERT_EQ(levels.size(), 255u);
  EXPECT_EQ(levels[1], "P300");
  // Level k holds P(301 - k): level 1 is P300 and level 254 is P47. P46 down to P1 are cut off.
  EXPECT_EQ(levels[254], "P47") << "the process and its 254 nearest ancestors";
}

TEST_F(ManagerAncestryTest, EveryActiveProcessIsEvaluatedInLockOrderWithEveryRecordHeldExclusive) {
  Recorder* recorder = Recorder::Make(nullptr);
  ASSERT_EQ(objects_->AddObject(recorder), 0u);
  // SetUp has already started the table, so it is stopped and started again with the recorder in
  // place.
  ASSERT_EQ(manager_->Stop(), 0u);
  StartTable();
  ASSERT_EQ(manager_->PostStart(), 0u);

  ASSERT_EQ(Add("G", 1, 4, 10), 0u);
  ASSERT_EQ(Add("P", 2, 1, 20), 0u);
  ASSERT_EQ(Add("C", 3, 2, 30), 0u);
  ASSERT_EQ(Add("T9", 9, 4, 25), 0u);
  ASSERT_EQ(Add("T8", 8, 4, 25), 0u);  // same start time, smaller pid: locked first
  // P ends while C still runs and so keeps its record: five records to lock, but four active
  // processes to evaluate.
  ASSERT_EQ(manager_->RemoveProcess("P"), 0u);
  // Set aside so that the difference taken below counts only what ForEachProcessLocked adds.
  const int writtenBefore = recorder->written.load();
  store_->answer = 5;

  EXPECT_EQ(manager_->ForEachProcessLocked(true, true, false), 0u) << "whatever the evaluations say";
  auto evaluations = store_->Evaluations();
  ASSERT_EQ(evaluations.size(), 4u) << "the ended P is not evaluated";
  std::vector<std::string> order;
  for (const Evaluation& e : evaluations) {
    order.push_back(e.object);
    EXPECT_TRUE(e.start);
    EXPECT_TRUE(e.first);
    EXPECT_TRUE(e.second);
    EXPECT_FALSE(e.storeLocked);
  }
  // G started at 10, T8 and T9 at 25 and C at 30; in the tie, pid 8 goes before pid 9. P, at 20,
  // is locked after G but has no entry here.
  EXPECT_EQ(order, (std::vector<std::string>{"G", "T8", "T9", "C"}));
  EXPECT_EQ(evaluations[3].levels, (Levels{"C", "P", "G"}));
  EXPECT_EQ(evaluations[1].levels, (Levels{"T8"}));
  EXPECT_EQ(recorder->written.load() - writtenBefore, 5) << "all five records were held exclusive, P too";

  EXPECT_EQ(manager_->ForEachProcessLocked(false, false, true), 0u);
  evaluations = store_->Evaluations();
  ASSERT_EQ(evaluations.size(), 8u);
  EXPECT_TRUE(evaluations.back().storeLocked) << "the caller holds the store's lock";
  EXPECT_TRUE(evaluations.back().start);
  recorder->Release();
}

uint32_t NoteCleanup(const char* name, uint64_t data);
// A clean-up is a plain function without a context of its own, so it notes its calls in a global,
// which the test empties first.
std::vector<std::string> gCleanups;
uint32_t NoteCleanup(const char* name, uint64_t data) {
  gCleanups.push_back(std::string(name) + "=" + std::to_string(data));
  return 0;
}

TEST_F(ManagerAncestryTest, AnOwnersCustomDataLeavesEveryProcessWithItsCleanUp) {
  gCleanups.clear();
  ASSERT_EQ(Add("A", 1, 4, 10), 0u);
  ASSERT_EQ(Add("B", 2, 1, 20), 0u);
  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);  // ended, kept for B: its data goes too
  Z::IObject* bare = Z::Props::PropsV1::Factory(nullptr);  // offers no custom data
  auto* bareProps = Z::QueryInterface<Z::Props::IProps>(bare);
  bareProps->SetString("puid", "Z");
  bareProps->SetUInt32("pid", 3);
  bareProps->Release();
  // Z puts a record in the table that has no custom data to look through; the removals below must
  // still answer 0.
  ASSERT_EQ(manager_->AddProcess(bare, false, 30), 0u);
  bare->Release();

  for (const char* puid : {"A", "B"}) {
    Z::Process::IWriter* writer = manager_->GetWriter(puid, Relation::kSelf);
    ASSERT_NE(writer, nullptr);
    auto* data = Z::QueryInterface<Z::Process::ICustomData>(writer->GetObject());
    ASSERT_NE(data, nullptr);
    // The data is the letter's character code, 65 for A and 66 for B, so "A=65" shows that the
    // clean-up received a name and the data stored with it.
    EXPECT_EQ(data->Set("ext", puid, puid[0], &NoteCleanup), 0u);
    EXPECT_EQ(data->Set("other", "keep", 7, &NoteCleanup), 0u);
    data->Release();
    // RemoveCustomDataOfOwner locks these same records, so a writer still held here would keep it
    // waiting.
    writer->Release();
  }
  EXPECT_EQ(manager_->RemoveCustomDataOfOwner("nobody"), 0u);
  EXPECT_TRUE(gCleanups.empty());
  EXPECT_EQ(manager_->RemoveCustomDataOfOwner("ext"), 0u);
  EXPECT_EQ(gCleanups, (std::vector<std::string>{"A=65", "B=66"})) << "in lock order";

  Z::Process::IReader* reader = manager_->GetReader("B", Relation::kSelf);
  auto* data = Z::QueryInterface<Z::Process::ICustomData>(reader->GetObject());
  // A removed entry reads as 0, while the entry of the owner "other" keeps its 7.
  EXPECT_EQ(data->Get("ext", "B"), 0u);
  EXPECT_EQ(data->Get("other", "keep"), 7u);
  data->Release();
  reader->Release();
}

}  // namespace
}  // namespace ProcessTableTests
