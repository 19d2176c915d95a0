// Look-ups of the process manager's interfaces: records by pid, puid and place in the tree,
// trees of a process and its ancestors held locked until released, and the host's call-back
// form with its guard against asking again from inside a call-back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process/IHelper.h"
#include "process/IManager.h"
#include "process/ISnapshot.h"
#include "process/Manager.h"
#include "process/Tree.h"
#include "process/PropsText.h"
#include "tests/process/ProcessTableFixture.h"
#include "values/PropsV1.h"

namespace ProcessTableTests {
namespace {

using Z::Process::IHelper;
using Z::Process::IManager;
using Z::Process::IReader;
using Z::Process::IWriter;
using Levels = std::vector<std::string>;

// The same manager is reached through two interfaces: api_ hands out held records and trees that
// the test must release, while helper_ runs a call-back and does the holding itself. A record or
// tree left unreleased would keep later writers waiting.
class ManagerLookupTest : public ProcessTableFixture {
 protected:
  void SetUp() override {
    ProcessTableFixture::SetUp();
    StartTable();
    api_ = Z::QueryInterface<IManager>(manager_);
    helper_ = Z::QueryInterface<IHelper>(manager_);
    ASSERT_NE(api_, nullptr);
    ASSERT_NE(helper_, nullptr);
  }
  void TearDown() override {
    // Both interface references are given back before the base fixture takes the manager down.
    api_->Release();
    helper_->Release();
    ProcessTableFixture::TearDown();
  }

  // A(B C D) E.
  void Family() {
    // Pid 4 is never added, so A and E find no parent record and stand side by side at the top. B,
    // C and D name pid 10 and become children of A in the order they are added.
    ASSERT_EQ(Add("A", 10, 4, 100), 0u);
    ASSERT_EQ(Add("B", 11, 10, 110), 0u);
    ASSERT_EQ(Add("C", 12, 10, 120), 0u);
    ASSERT_EQ(Add("D", 13, 10, 130), 0u);
    ASSERT_EQ(Add("E", 14, 4, 140), 0u);
  }

  // Serves readers and writers alike, since it needs just GetPuid and Release. A miss becomes
  // "(null)", so expected values can be written as plain text.
  template <typename View>
  static std::string PuidAndRelease(View* view) {
    if (view == nullptr) return "(null)";
    // Copied before Release, because the view must not be used after it.
    std::string puid = view->GetPuid();
    view->Release();
    return puid;
  }
  // Index 0 is the process itself and each further index one ancestor up. The puids are copied, so
  // the result may outlive the tree.
  static Levels LevelsOf(Z::Props::Tree* tree) {
    Levels levels;
    for (uint64_t i = 0; i < tree->Count(); ++i) levels.push_back(Z::Process::PropsText(tree->At(i), "puid"));
    return levels;
  }

  IManager* api_ = nullptr;
  IHelper* helper_ = nullptr;
};

// One look-up in its reader and writer forms, and the process it must name.
struct LookUpCase {
  const char* name;
  std::function<IReader*(IManager*)> reader;
  std::function<IWriter*(IManager*)> writer;
  // The expected puid, or "(null)" when the look-up must find nothing.
  const char* found;
};

// Inheriting the fixture gives every case a fresh table, so no hold or change carries over from
// one case to the next.
class LookUpTableTest : public ManagerLookupTest, public ::testing::WithParamInterface<LookUpCase> {};

TEST_P(LookUpTableTest, NamesTheRelatedProcess) {
  Family();
  const LookUpCase& c = GetParam();
  // The reader is released inside the helper before the writer is asked for. Were it still held,
  // the writer on the same record would wait for it.
  EXPECT_EQ(PuidAndRelease(c.reader(api_)), c.found);
  EXPECT_EQ(PuidAndRelease(c.writer(api_)), c.found);
}

// Pastes the method name together from its parts, any of which may be empty: First with an empty
// Key and () gives GetFirstReader(), an empty Relation with ByPid and (12) gives
// GetReaderByPid(12), and Parent with ByPid gives GetParentReaderByPid(12). The args keep their
// parentheses because they are the call's argument list.
#define Z_LOOKUP_CASE(name, Relation, Key, args, found)                     \
  LookUpCase {                                                              \
    name, [](IManager* m) { return m->Get##Relation##Reader##Key args; },   \
        [](IManager* m) { return m->Get##Relation##Writer##Key args; }, found \
  }

// Pid 12 is C, the middle child, so its neighbours are B and D and its parent is A. The ends give
// the misses: B has no previous sibling, D no next one, and A's parent pid 4 is not in the table.
// The last lambda makes each name part of the test's name, so names must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Relations, LookUpTableTest,
    ::testing::Values(Z_LOOKUP_CASE("First", First, , (), "A"), Z_LOOKUP_CASE("Last", Last, , (), "E"),
                      Z_LOOKUP_CASE("ByPid", , ByPid, (12), "C"), Z_LOOKUP_CASE("ByPuid", , ByPuid, ("C"), "C"),
                      Z_LOOKUP_CASE("ParentByPid", Parent, ByPid, (12), "A"),
                      Z_LOOKUP_CASE("ParentOfTopLevel", Parent, ByPid, (10), "(null)"),
                      Z_LOOKUP_CASE("ParentByPuid", Parent, ByPuid, ("C"), "A"),
                      Z_LOOKUP_CASE("FirstChildByPid", FirstChild, ByPid, (10), "B"),
                      Z_LOOKUP_CASE("FirstChildOfChildless", FirstChild, ByPid, (11), "(null)"),
                      Z_LOOKUP_CASE("FirstChildByPuid", FirstChild, ByPuid, ("A"), "B"),
                      Z_LOOKUP_CASE("LastChildByPid", LastChild, ByPid, (10), "D"),
                      Z_LOOKUP_CASE("LastChildByPuid", LastChild, ByPuid, ("A"), "D"),
                      Z_LOOKUP_CASE("PrevSiblingByPid", PrevSibling, ByPid, (12), "B"),
                      Z_LOOKUP_CASE("PrevSiblingOfFirst", PrevSibling, ByPid, (11), "(null)"),
                      Z_LOOKUP_CASE("PrevSiblingByPuid", PrevSibling, ByPuid, ("E"), "A"),
                      Z_LOOKUP_CASE("NextSiblingByPid", NextSibling, ByPid, (12), "D"),
                      Z_LOOKUP_CASE("NextSiblingOfLast", NextSibling, ByPid, (13), "(null)"),
                      Z_LOOKUP_CASE("NextSiblingByPuid", NextSibling, ByPuid, ("A"), "E"),
                      Z_LOOKUP_CASE("UnknownPid", , ByPid, (99), "(null)"),
                      Z_LOOKUP_CASE("UpperCasePuid", , ByPuid, ("a"), "(null)")),
    [](const auto& info) { return std::string(info.param.name); });

#undef Z_LOOKUP_CASE

TEST_F(ManagerLookupTest, FirstAndLastOfAnEmptyOrSingleTable) {
  // With no records there is nothing to hold, so null comes back and nothing needs releasing.
  EXPECT_EQ(api_->GetFirstReader(), nullptr);
  EXPECT_EQ(api_->GetLastWriter(), nullptr);
  ASSERT_EQ(Add("ab", 10, 4, 100), 0u);
  // A lone record is both first and last. It is released between the two calls so that the writer
  // can have it.
  EXPECT_EQ(PuidAndRelease(api_->GetFirstReader()), "ab");
  EXPECT_EQ(PuidAndRelease(api_->GetLastWriter()), "ab");
  EXPECT_EQ(PuidAndRelease(api_->GetReaderByPuid("AB")), "(null)") << "puids are compared exactly";
  EXPECT_EQ(api_->GetU32Setting(), 0u);
}

TEST_F(ManagerLookupTest, ATreeHoldsTheChainLockedUntilReleased) {
  Family();
  // X hangs below C, which makes the chain X, C, A three records long.
  ASSERT_EQ(Add("X", 20, 12, 200), 0u);
  Z::Props::Tree* tree = nullptr;
  ASSERT_EQ(api_->GetTreeByPid(20, &tree), 0u);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(LevelsOf(tree), (Levels{"X", "C", "A"}));
  // One hold for each record on the chain: the process and its two ancestors.
  EXPECT_EQ(tree->Held().size(), 3u);
  // Each "parent." climbs one level, so from X the name passes C and reaches A's puid.
  EXPECT_EQ(tree->Find("parent.parent.puid") != nullptr, true);

  // Shared holds let readers in; a writer waits for the tree.
  EXPECT_EQ(PuidAndRelease(api_->GetReaderByPid(12)), "C");
  // Atomic because the writer thread sets it while the test thread reads it.
  std::atomic<bool> written{false};
  // Asks for C exclusively while the tree shares it, so the call cannot return until the tree is
  // released.
  std::thread writer([&] {
    IWriter* w = api_->GetWriterByPid(12);
    written = true;
    if (w != nullptr) w->Release();
  });
  // Y goes under X, a record the tree holds, and the call must still return: adding needs the
  // table, not an exclusive hold on the chain.
  ASSERT_EQ(Add("Y", 21, 20, 210), 0u) << "the table itself is not held";
  // False whether the thread is already waiting or has not yet run, since it cannot pass
  // GetWriterByPid while the tree lives.
  EXPECT_FALSE(written.load());
  // Must come before the join: the writer waits for this release, and joining first would never
  // end.
  EXPECT_EQ(api_->ReleaseTree(tree), 0u);
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(api_->ReleaseTree(nullptr), 0u);
}

TEST_F(ManagerLookupTest, TreesByPidPuidAndObject) {
  Family();
  // A non-null start value shows that a failed look-up clears the out parameter instead of leaving
  // it as it was.
  Z::Props::Tree* tree = reinterpret_cast<Z::Props::Tree*>(1);
  EXPECT_EQ(api_->GetTreeByPid(99, &tree), 3u);
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(manager_->GetTreeByPuid("nobody", &tree), 3u);
  EXPECT_EQ(tree, nullptr);

  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);  // ended, kept: still reached by puid
  ASSERT_EQ(manager_->GetTreeByPuid("B", &tree), 0u);
  EXPECT_EQ(LevelsOf(tree), (Levels{"B", "A"}));
  EXPECT_EQ(api_->ReleaseTree(tree), 0u);

  // A process not in the table yet: its props first, then whoever holds its parent pid now.
  Z::Props::PropsV1* props = Z::Props::PropsV1::Create();
  // N has no record, so the chain is started from parent_pid: 12 leads to C, and C leads on to A.
  props->SetString("puid", "N");
  props->SetUInt32("parent_pid", 12);
  ASSERT_EQ(api_->GetTreeForObject(props, &tree), 0u);
  EXPECT_EQ(LevelsOf(tree), (Levels{"N", "C", "A"}));
  EXPECT_EQ(tree->Held().size(), 2u) << "the given props are not a record";
  EXPECT_EQ(api_->ReleaseTree(tree), 0u);
  // Two ways to have no parent. First parent_pid is 12 but stored as 64 bits, so it is not taken
  // although pid 12 exists. Then it has the right type again but names pid 77, which nobody holds.
  // Either way N stands alone, and the call still succeeds.
  for (bool asU64 : {true, false}) {
    if (asU64) {
      props->SetUInt64("parent_pid", 12);
    } else {
      props->SetUInt32("parent_pid", 77);
    }
    ASSERT_EQ(api_->GetTreeForObject(props, &tree), 0u);
    EXPECT_EQ(LevelsOf(tree), (Levels{"N"}));
    EXPECT_EQ(api_->ReleaseTree(tree), 0u);
  }
  props->Release();
}

TEST_F(ManagerLookupTest, AChainEndsAtARecordWithoutAStringParentPuid) {
  Family();
  ASSERT_EQ(Add("X", 20, 12, 200), 0u);
  // The first pass takes parent_puid away; the second puts it back as a number. C still has a
  // living parent in the table, yet the chain must stop at C both times.
  for (bool removed : {true, false}) {
    IWriter* writer = api_->GetWriterByPid(12);
    auto* props = Z::QueryInterface<Z::Props::IProps>(writer->GetObject());
    if (removed) {
      props->Remove("parent_puid");
    } else {
      props->SetUInt32("parent_puid", 10);
    }
    props->Release();
    // The exclusive hold on C has to go before the tree is asked for, because the tree needs C on
    // this same thread.
    writer->Release();
    Z::Props::Tree* tree = nullptr;
    ASSERT_EQ(api_->GetTreeByPid(20, &tree), 0u);
    EXPECT_EQ(LevelsOf(tree), (Levels{"X", "C"}));
    EXPECT_EQ(tree->Held().size(), 2u) << "A was given back at once";
    // Asking for A as a writer would wait if the tree still held it, so getting an answer here
    // proves that it does not.
    EXPECT_EQ(PuidAndRelease(api_->GetWriterByPid(10)), "A");
    EXPECT_EQ(api_->ReleaseTree(tree), 0u);
  }
}

TEST_F(ManagerLookupTest, AChainOf300HoldsEveryRecordBehind255Levels) {
  // P1 names pid 0, which is not in the table, and so is the top. Every later process names the
  // one before it, giving a single chain of 300.
  for (uint32_t pid = 1; pid <= 300; ++pid) ASSERT_EQ(Add("P" + std::to_string(pid), pid, pid - 1, pid), 0u);
  Z::Props::Tree* tree = nullptr;
  ASSERT_EQ(api_->GetTreeByPid(300, &tree), 0u);
  // The levels that can be read stop at 255, but the locks do not: all 300 records are held, and
  // ReleaseTree has to give back the 45 beyond the last level too.
  EXPECT_EQ(tree->Count(), 255u);
  EXPECT_EQ(tree->Held().size(), 300u);
  EXPECT_EQ(api_->ReleaseTree(tree), 0u);
}

TEST_F(ManagerLookupTest, CallBacksSeeTheObjectAndTheirContext) {
  Family();
  std::vector<std::string> seen;
  // Records the puid with its context, so one list shows which process was handed over and that
  // the number passed in came through unchanged.
  auto note = [&](Z::IObject* object, uint64_t context) -> uint32_t {
    auto* props = Z::QueryInterface<Z::Props::IProps>(object);
    seen.push_back(std::string(Z::Process::PropsText(props, "puid")) + ":" + std::to_string(context));
    props->Release();
    return 5;  // ignored
  };
  // Pid 12 is C and its parent is A, so this adds "A:7". The answer is 0 although the call-back
  // returns 5.
  EXPECT_EQ(helper_->WithParentWriterByPid(12, note, 7), 0u);
  EXPECT_EQ(helper_->WithLastChildReaderByPuid("A", note, 8), 0u);
  EXPECT_EQ(helper_->WithFirstReader(note, 9), 0u);
  // D is the last child, so there is no process to hand over: the call answers 23 and note does
  // not run. That is why seen ends with three entries.
  EXPECT_EQ(helper_->WithNextSiblingWriterByPuid("D", note, 1), 23u) << "no next sibling";
  EXPECT_EQ(helper_->WithReaderByPid(99, note, 1), 23u);
  // Pid 10 exists, so this status is about the callable and not about a miss.
  EXPECT_EQ(helper_->WithReaderByPid(10, IHelper::Callback(), 1), 16u) << "an empty callable";
  EXPECT_EQ(seen, (std::vector<std::string>{"A:7", "D:8", "A:9"}));

  // The helper's own operations are the manager's.
  EXPECT_EQ(helper_->SetU32Setting(2), 0u);
  EXPECT_EQ(api_->GetU32Setting(), 2u);
  Z::Process::ISnapshot* snapshot = helper_->SnapshotByPid(10, 0);
  ASSERT_NE(snapshot, nullptr);
  snapshot->Release();
}

TEST_F(ManagerLookupTest, ACallBackCannotLookUpAgain) {
  Family();
  std::vector<uint32_t> inner;
  std::atomic<int> calls{0};
  // Runs while the outer look-up is in progress. Both inner calls must be refused with 17 without
  // running their lambdas, so calls stays at 1.
  auto again = [&](Z::IObject*, uint64_t) -> uint32_t {
    ++calls;
    // Pid 14 is not the record being held, so the refusal comes from the guard and not from a lock
    // in the way.
    inner.push_back(helper_->WithReaderByPid(14, [&](Z::IObject*, uint64_t) -> uint32_t { ++calls; return 0; }, 0));
    // Pid 10 is the very record the outer call holds for writing. Without the guard the thread
    // would wait for itself.
    inner.push_back(helper_->WithWriterByPid(10, [&](Z::IObject*, uint64_t) -> uint32_t { ++calls; return 0; }, 0));
    return 0;
  };
  EXPECT_EQ(helper_->WithWriterByPid(10, again, 0), 0u);
  EXPECT_EQ(inner, (std::vector<uint32_t>{17, 17})) << "another pid too";
  EXPECT_EQ(calls.load(), 1);

  // Once it has returned, the thread may look up again; other threads never were refused.
  EXPECT_EQ(helper_->WithReaderByPid(14, again, 0), 0u);
  std::thread other([&] {
    EXPECT_EQ(helper_->WithReaderByPid(11, [](Z::IObject*, uint64_t) -> uint32_t { return 0; }, 0), 0u);
  });
  other.join();
}

}  // namespace
}  // namespace ProcessTableTests
