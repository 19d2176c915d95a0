// The process table: records, the tree of parents and children with ended processes kept for
// their descendants, and the pid and puid maps behind the look-ups.
#include "process/Manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/HeapFaults.h"
#include "process/IImage.h"
#include "process/IManager.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ZMem.h"
#include "values/PropsV1.h"
#include "tests/process/ProcessTableFixture.h"

namespace ProcessTableTests {
namespace {

using Z::Process::IReader;
using Z::Process::IWriter;

// Starts the table before each test body, so a body can add processes at once. RecorderTest below
// goes back to the plain fixture because its recorder joins the object manager before Start.
class ManagerTest : public ProcessTableFixture {
 protected:
  // After `skip` more allocations on the process and container heaps, every later one fails.
  static void FailTableHeaps(uint64_t skip) {
    // Both handles are looked up before the hook goes in, so the hook compares plain values and
    // makes no call into ZMem in the middle of an allocation.
    const Platform::HANDLE process = Z::ZMem::Heap(Z::ZMem::kProcess).heap;
    const Platform::HANDLE containers = Z::ZMem::Heap(Z::ZMem::kStl).heap;
    // The counter sits behind a shared pointer because the closure captures by copy and is const:
    // copies of the hook then draw on one count. With a skip of 2 the first two matching
    // allocations pass (2 to 1 to 0), and the third and all later ones fail.
    auto left = std::make_shared<std::atomic<uint64_t>>(skip);
    Platform::HeapFaults::FailAllocationsWhen([=](Platform::HANDLE heap, size_t) {
      // Other heaps pass without lowering the count, so a skip value counts table allocations
      // alone.
      if (heap != process && heap != containers) return false;
      if (left->load() == 0) return true;
      --*left;
      return false;
    });
  }

  void SetUp() override {
    ProcessTableFixture::SetUp();
    StartTable();
  }
  void TearDown() override {
    // Comes before the base TearDown, so that Stop and the final releases run on working heaps
    // even when an assertion ended the test while faults were on.
    Platform::HeapFaults::Reset();
    ProcessTableFixture::TearDown();
  }
};

TEST_F(ManagerTest, ChildrenHangUnderTheirParentInTheOrderTheyCame) {
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  ASSERT_EQ(Add("B", 11, 10, 110), 0u);
  ASSERT_EQ(Add("C", 12, 10, 120), 0u);
  ASSERT_EQ(Add("D", 13, 11, 130), 0u);
  // No process holds pid 99, so E becomes a second top-level process instead of being refused.
  ASSERT_EQ(Add("E", 14, 99, 140), 0u);
  EXPECT_EQ(Tree(), "A(B(D) C) E");
  EXPECT_EQ(Prop("B", "parent_puid"), "A");
  EXPECT_EQ(Prop("D", "parent_puid"), "B");
  EXPECT_EQ(Prop("A", "parent_puid"), "") << "a top-level process has an empty parent puid";

  // The argument true asks for the last top-level process, here E; the fixture's Tree passes false
  // and walks forward from the first.
  IReader* last = manager_->GetTopLevelReader(true);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->GetPuid(), "E");
  EXPECT_EQ(last->GetPid(), 14u);
  last->Release();
  IReader* parent = manager_->GetReader(13, Relation::kParent);
  ASSERT_NE(parent, nullptr);
  EXPECT_STREQ(parent->GetPuid(), "B");
  parent->Release();
  // A has parent pid 4, but no process in the table holds it, so the look-up gives null just as it
  // does for a missing child.
  EXPECT_EQ(manager_->GetReader(10, Relation::kParent), nullptr) << "the root has no record";
  EXPECT_EQ(manager_->GetReader(12, Relation::kFirstChild), nullptr);
}

// Where a process is linked when its parent pid does not name its real parent.
struct ParentCase {
  const char* name;
  int64_t parentStart;  // of the process holding pid 10
  // Ends P before K arrives; its pid 10 is then held by nobody.
  bool parentEnded;
  const char* tree;
  // Empty when K is expected at the top level.
  const char* parentPuid;
};

class ParentChoiceTest : public ManagerTest, public ::testing::WithParamInterface<ParentCase> {};

// K starts at 200 in each case, and P's start time decides. At 100 or 200 K is linked under P, so
// a tie still counts as a parent. At 300 P is younger than K and must have taken over the pid
// later, so K goes to the top level with an empty parent puid.
TEST_P(ParentChoiceTest, LinksUnderTheHolderOfTheParentPidOnlyWhenItIsOlder) {
  const ParentCase& c = GetParam();
  ASSERT_EQ(Add("P", 10, 4, c.parentStart), 0u);
  // Its start time of 500 is later than any P in the cases, so Q is linked under P whatever the
  // case.
  ASSERT_EQ(Add("Q", 11, 10, 500), 0u);  // keeps P in the tree when it ends
  if (c.parentEnded) {
    ASSERT_EQ(manager_->RemoveProcess("P"), 0u);
  }
  ASSERT_EQ(Add("K", 12, 10, 200), 0u);
  EXPECT_EQ(Tree(), c.tree);
  EXPECT_EQ(Prop("K", "parent_puid"), c.parentPuid);
}

// In the last case P is old enough at 100, yet K is not linked: an ended process stays in the tree
// but no longer answers for its pid.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParentChoiceTest,
    ::testing::Values(ParentCase{"OlderParent", 100, false, "P(Q K)", "P"},
                      ParentCase{"SameStartTime", 200, false, "P(Q K)", "P"},
                      ParentCase{"ParentPidReusedByAYoungerProcess", 300, false, "P(Q) K", ""},
                      ParentCase{"ParentEnded", 100, true, "P~(Q) K", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, APuidAlreadyInTheTableIsRefusedActiveOrEnded) {
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  ASSERT_EQ(Add("B", 11, 10, 110), 0u);
  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);
  EXPECT_EQ(Add("A", 20, 4, 200), 33u) << "ended, kept for B";
  EXPECT_EQ(Add("B", 21, 4, 210), 33u) << "active";
  EXPECT_EQ(Tree(), "A~(B)");
  // The pid look-up shows that a refusal leaves no half-made entry behind: neither the tree nor
  // the pid map knows the second A.
  IReader* holder = manager_->GetReader(20, Relation::kSelf);
  EXPECT_EQ(holder, nullptr) << "the refused process took no pid";

  ASSERT_EQ(Add("", 30, 4, 300), 0u);
  EXPECT_EQ(Add("", 31, 4, 310), 33u) << "props without a puid share the empty one";
}

TEST_F(ManagerTest, ANewProcessWithAPidInUseEndsTheEarlierOne) {
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  ASSERT_EQ(Add("B", 11, 10, 110), 0u);
  ASSERT_EQ(Add("C", 12, 4, 120), 0u);
  IReader* earlier = manager_->GetReader(10, Relation::kSelf);
  ASSERT_NE(earlier, nullptr);
  // Given back before the next add, which has to write to A's record in order to end it.
  earlier->Release();

  // Taking over pid 10 ends A the way RemoveProcess would. A still has the active child B and is
  // kept, marked as ended, while A2 joins as a new top-level process after C.
  ASSERT_EQ(Add("A2", 10, 4, 200), 0u);
  EXPECT_EQ(Tree(), "A~(B) C A2") << "A stays for B, ended";
  EXPECT_EQ(Prop("A", "active"), "false");
  ASSERT_EQ(Add("C2", 12, 4, 210), 0u);
  EXPECT_EQ(Tree(), "A~(B) A2 C2") << "C had no descendants: gone";

  IReader* now = manager_->GetReader(10, Relation::kSelf);
  ASSERT_NE(now, nullptr);
  // The pid now leads to the newer process, although the ended A is still in the tree with the
  // same pid among its properties.
  EXPECT_STREQ(now->GetPuid(), "A2");
  now->Release();
}

// An ended record stays while some process below it, at any depth, is active. The tree starts as
// G(P(C1(X) C2)) and is taken apart from the middle, so both a direct child and a grandchild get
// to hold an ended process in place.
TEST_F(ManagerTest, AnEndedProcessLeavesWithItsLastActiveDescendant) {
  ASSERT_EQ(Add("G", 1, 4, 10), 0u);
  ASSERT_EQ(Add("P", 2, 1, 20), 0u);
  ASSERT_EQ(Add("C1", 3, 2, 30), 0u);
  ASSERT_EQ(Add("C2", 4, 2, 40), 0u);
  ASSERT_EQ(Add("X", 5, 3, 50), 0u);

  ASSERT_EQ(manager_->RemoveProcess("P"), 0u);
  EXPECT_EQ(Tree(), "G(P~(C1(X) C2))");
  // The puid map still finds an ended process, and the record says that it is not active; the pid
  // map has dropped it.
  IReader* held = manager_->GetReader("P", Relation::kSelf);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->IsActive());
  held->Release();
  EXPECT_EQ(manager_->GetReader(2, Relation::kSelf), nullptr) << "ended processes hold no pid";

  ASSERT_EQ(manager_->RemoveProcess("C1"), 0u);
  EXPECT_EQ(Tree(), "G(P~(C1~(X) C2))");
  // C2 has nothing below it and goes at once. P has one direct child left, which has ended too,
  // and stays because of X two levels down.
  ASSERT_EQ(manager_->RemoveProcess("C2"), 0u);
  EXPECT_EQ(Tree(), "G(P~(C1~(X)))");
  // Removal climbs: without X, C1 has no active descendant and goes, then P for the same reason.
  // The climb stops at G, which is active.
  ASSERT_EQ(manager_->RemoveProcess("X"), 0u);
  EXPECT_EQ(Tree(), "G") << "X takes C1 and P with it; G is still running";
  EXPECT_EQ(manager_->GetReader("C1", Relation::kSelf), nullptr);

  // The counts of G were brought back: a new child that ends leaves at once, and G, once
  // ended, leaves with it.
  ASSERT_EQ(Add("Y", 6, 1, 60), 0u);
  // G is kept for Y alone. A count left over from P, C1, C2 or X would hold G in the table after
  // Y's end.
  ASSERT_EQ(manager_->RemoveProcess("G"), 0u);
  EXPECT_EQ(Tree(), "G~(Y)");
  ASSERT_EQ(manager_->RemoveProcess("Y"), 0u);
  EXPECT_EQ(Tree(), "");
}

TEST_F(ManagerTest, RemovingAnUnknownOrEndedProcessChangesNothing) {
  EXPECT_EQ(manager_->RemoveProcess("nobody"), 3u);
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  ASSERT_EQ(Add("B", 11, 10, 110), 0u);
  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);
  ASSERT_EQ(Add("N", 10, 4, 200), 0u);  // A's pid, now another process's

  // An ended process gets the same answer, 3, as a puid that was never added, even though its
  // record is still in the tree.
  EXPECT_EQ(manager_->RemoveProcess("A"), 3u);
  IReader* holder = manager_->GetReader(10, Relation::kSelf);
  ASSERT_NE(holder, nullptr) << "the newer holder of the pid keeps it";
  EXPECT_STREQ(holder->GetPuid(), "N");
  holder->Release();
  EXPECT_EQ(Tree(), "A~(B) N");

  // A was not counted twice: B's end still takes it away.
  ASSERT_EQ(manager_->RemoveProcess("B"), 0u);
  EXPECT_EQ(Tree(), "N");
}

// Letter case, a missing last character and a trailing space each make a different puid, for
// look-ups and for removal alike.
TEST_F(ManagerTest, PuidsCompareExactly) {
  ASSERT_EQ(Add("ab01", 10, 4, 100), 0u);
  EXPECT_EQ(manager_->GetReader("AB01", Relation::kSelf), nullptr);
  EXPECT_EQ(manager_->GetReader("ab0", Relation::kSelf), nullptr);
  EXPECT_EQ(manager_->RemoveProcess("ab01 "), 3u);
  EXPECT_EQ(manager_->RemoveProcess("ab01"), 0u);
}

// A loaded image names the process that loaded it by pid.
struct ResolveCase {
  const char* name;
  // Stores parent_pid as a 64-bit number; the table accepts the 32-bit type alone and answers 16.
  bool pidAsU64;
  bool withPath;
  uint32_t parentPid;
  // 0 when a parent was found, 3 when no active process holds the pid, 16 when the image lacks a
  // path or a parent_pid of the right type.
  uint32_t status;
  // The text "(none)" stands for an image that must not have received the property.
  const char* parentPuid;
};

class ResolveParentPuidTest : public ManagerTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveParentPuidTest, NamesTheActiveHolderOfTheParentPid) {
  const ResolveCase& c = GetParam();
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  ASSERT_EQ(Add("B", 11, 10, 110), 0u);
  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);  // ended, kept for B
  ASSERT_EQ(Add("Y", 12, 4, 900), 0u);          // younger than the image: no start time is compared

  Z::IObject* image = Z::Image::Image::Create(nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(image);
  if (c.pidAsU64) {
    ASSERT_EQ(props->SetUInt64("parent_pid", c.parentPid), 0u);
  } else {
    ASSERT_EQ(props->SetUInt32("parent_pid", c.parentPid), 0u);
  }
  if (c.withPath) {
    ASSERT_EQ(props->SetString("file.path", "C:\\a.dll"), 0u);
  }
  // The answer is written into the image itself, as its parent_puid, and a failed call must leave
  // that property absent.
  EXPECT_EQ(manager_->ResolveParentPuid(image), c.status);
  // The type is checked first, so that Chars is called on a string that is there.
  const bool has = props->IsType(14, "parent_puid");
  EXPECT_EQ(has ? std::string(props->GetString("parent_puid", nullptr, nullptr)->Chars()) : "(none)",
            c.parentPuid);
  props->Release();
  image->Release();
  EXPECT_EQ(Tree(), "A~(B) Y") << "the image joins no table";
}

// Pid 10 belongs to A, which has ended, so it gives 3 exactly like the unknown pid 77. Pid 12
// belongs to Y, started at 900, and still resolves.
INSTANTIATE_TEST_SUITE_P(Cases, ResolveParentPuidTest,
                         ::testing::Values(ResolveCase{"Active", false, true, 11, 0, "B"},
                                           ResolveCase{"YoungerHolder", false, true, 12, 0, "Y"},
                                           ResolveCase{"EndedHolder", false, true, 10, 3, "(none)"},
                                           ResolveCase{"UnknownPid", false, true, 77, 3, "(none)"},
                                           ResolveCase{"PidAsU64", true, true, 11, 16, "(none)"},
                                           ResolveCase{"NoPath", false, false, 11, 16, "(none)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, TheRuleDumpModeIsThatOfTheProcesssOwnRuleStore) {
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  IWriter* writer = manager_->GetWriter("A", Relation::kSelf);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->GetRuleDumpMode(), 0u);
  EXPECT_EQ(writer->SetRuleDumpMode(2), 0u);
  // The exclusive hold is given back before the same record is asked for again. The reader that
  // follows shows that the mode belongs to the process and not to the writer.
  writer->Release();
  IReader* reader = manager_->GetReader("A", Relation::kSelf);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetRuleDumpMode(), 2u);
  reader->Release();


  // An object that is only a property collection has no rule store: 0 both ways.
  Z::IObject* bare = Z::Props::PropsV1::Factory(nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(bare);
  ASSERT_EQ(props->SetString("puid", "B"), 0u);
  ASSERT_EQ(props->SetUInt32("pid", 11), 0u);
  props->Release();
  ASSERT_EQ(manager_->AddProcess(bare, false, 110), 0u);
  bare->Release();
  writer = manager_->GetWriter(11, Relation::kSelf);
  ASSERT_NE(writer, nullptr);
  // The call reports 0 just as a successful one does, so the read on the next line is what shows
  // that the 2 was not kept.
  EXPECT_EQ(writer->SetRuleDumpMode(2), 0u);
  EXPECT_EQ(writer->GetRuleDumpMode(), 0u);
  writer->Release();
}

TEST_F(ManagerTest, WhatCannotBeAllocatedIsNotAddedAndChangesNothing) {
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  // The table's allocations (records and nodes on the process heap, map entries among the
  // containers) fail from one further each round, until the add succeeds.
  uint32_t status = 22;
  uint64_t failures = 0;
  // Starts with no allocation allowed and lets one more through each round, so every failing point
  // is reached once. The limit of 32 ends the loop if the add never succeeds.
  for (uint64_t skip = 0; status == 22 && skip < 32; ++skip) {
    // Made before the faults are switched on, so its own allocations neither fail nor use up the
    // count. The puid is long so that copying it needs an allocation of its own.
    Z::IObject* object = NewProcess("a long puid that lives outside the text itself", 11, 10);
    FailTableHeaps(skip);
    status = manager_->AddProcess(object, true, 110);
    // The release and the tree walk below need working heaps again.
    Platform::HeapFaults::Reset();
    // If a failed add kept a reference, the object would outlive this line and show up in the
    // fixture's byte count at TearDown.
    object->Release();
    if (status == 22) {
      ++failures;
      EXPECT_EQ(Tree(), "A") << "after " << skip << " allocations";
    }
  }
  EXPECT_EQ(status, 0u);
  // Guards against a hook that never fires, with which the loop would succeed in its first round
  // and prove nothing.
  EXPECT_GE(failures, 4u) << "the record, its texts, the node and the map entries each failed once";
  EXPECT_EQ(Tree(), "A(a long puid that lives outside the text itself)");
}

TEST_F(ManagerTest, StopEmptiesTheTableAndAStoppedTableTakesNoProcess) {
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  ASSERT_EQ(Add("B", 11, 10, 110), 0u);
  // Leaves an ended record in the table, so Stop has to clear both kinds.
  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);
  ASSERT_EQ(manager_->Stop(), 0u);
  EXPECT_EQ(Tree(), "");
  EXPECT_EQ(manager_->GetReader(11, Relation::kSelf), nullptr);
  EXPECT_EQ(manager_->GetReader("A", Relation::kSelf), nullptr);
  // A stopped table gives the same 22 as a failed allocation, while removal finds nothing and
  // gives 3.
  EXPECT_EQ(Add("C", 12, 4, 120), 22u);
  EXPECT_EQ(manager_->RemoveProcess("B"), 3u);

  ASSERT_EQ(manager_->Start(), 0u);
  EXPECT_EQ(Add("B", 11, 4, 110), 0u) << "a started table is empty";
  EXPECT_EQ(Tree(), "B");
  // The fixture's TearDown calls Stop once more after this and expects 0, so stopping twice must
  // stay harmless.
  EXPECT_EQ(manager_->Abort(1, "Z.Other", 2), 0u);
  EXPECT_EQ(Tree(), "") << "Abort stops";
}

TEST_F(ManagerTest, KeepsTheRuleDumpModeThatProcessRuleStoresFollow) {
  // Rule stores find the mode through their object manager.
  auto* manager = Z::GetInterface<Z::Process::IManager>(objects_);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->GetU32Setting(), 0u);
  EXPECT_EQ(manager->SetU32Setting(2), 0u);
  // Set through the interface found in the object manager and read from the concrete pointer: both
  // lead to one table.
  EXPECT_EQ(manager_->GetU32Setting(), 2u);
  manager->Release();
}

TEST_F(ManagerTest, TheTableIsMadeByItsClassIdAndOffersTheHubsInterface) {
  Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create(Z::Process::Manager::kClassId);
  ASSERT_NE(made, nullptr);
  auto* internal = Z::QueryInterface<Z::Process::IInternalManager>(made);
  ASSERT_NE(internal, nullptr);
  // This table was never started, and removal still answers 3.
  EXPECT_EQ(internal->RemoveProcess("A"), 3u);
  internal->Release();
  // The interface reference has gone already, so this one is the last and the count must reach 0.
  EXPECT_EQ(made->Release(), 0u);
}

class RecorderTest : public ProcessTableFixture {};

TEST_F(RecorderTest, HearsOfEveryRecordAndEveryEndOfAnExclusiveHold) {
  Recorder* recorder = Recorder::Make(nullptr);
  ASSERT_EQ(objects_->AddObject(recorder), 0u);
  StartTable();
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  ASSERT_EQ(Add("B", 11, 10, 110), 0u);
  // The recorder hears of a record before the puid is refused, so it counts three although the
  // table holds two processes.
  EXPECT_EQ(Add("B", 12, 4, 120), 33u) << "a refused process had its record too";
  EXPECT_EQ(recorder->records.load(), 3);
  EXPECT_EQ(recorder->written.load(), 0);

  IReader* reader = manager_->GetReader(10, Relation::kSelf);
  reader->Release();
  EXPECT_EQ(recorder->written.load(), 0) << "a shared hold reports nothing";
  IWriter* writer = manager_->GetWriter(10, Relation::kSelf);
  writer->Release();
  // The report comes with the release of the writer, even though nothing was changed through it.
  EXPECT_EQ(recorder->written.load(), 1);
  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);  // kept for B: its props are written
  EXPECT_EQ(recorder->written.load(), 2);

  ASSERT_EQ(manager_->Stop(), 0u);
  // The test's own reference goes here and leaves one. It would leave two if Stop had not given up
  // the manager's.
  EXPECT_EQ(recorder->Release(), 1u) << "the manager let the recorder go; the object manager holds it";
}

TEST_F(RecorderTest, WithoutOneEverythingWorks) {
  StartTable();
  ASSERT_EQ(Add("A", 10, 4, 100), 0u);
  IWriter* writer = manager_->GetWriter(10, Relation::kSelf);
  ASSERT_NE(writer, nullptr);
  writer->Release();
  EXPECT_EQ(manager_->RemoveProcess("A"), 0u);
}

}  // namespace
}  // namespace ProcessTableTests
