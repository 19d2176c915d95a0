// Snapshots: breadth-first copies of a process's descendants, or of the whole table, that live
// on without any lock or record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/ISnapshot.h"
#include "process/Manager.h"
#include "sdk/QueryInterface.h"
#include "tests/process/ProcessTableFixture.h"
#include "values/PropsV1.h"

namespace ProcessTableTests {
namespace {

using Z::Process::ISnapshot;
using Z::Process::SnapshotEntry;

// Snapshots come back with a reference for the caller. Most checks pass them to Listed, which
// releases them; a test that reads entries directly must release its snapshot itself.
class ManagerSnapshotTest : public ProcessTableFixture {
 protected:
  void SetUp() override {
    ProcessTableFixture::SetUp();
    StartTable();
  }

  // A(B(D) C) E: A and E at the top.
  void Family() {
    // Parents are added before their children so that each finds its place. E comes last but
    // belongs at the top, so breadth-first order (A E B C D) differs both from the order of adding
    // and from depth-first (A B D C E).
    ASSERT_EQ(Add("A", 10, 4, 100), 0u);
    ASSERT_EQ(Add("B", 11, 10, 110), 0u);
    ASSERT_EQ(Add("C", 12, 10, 120), 0u);
    ASSERT_EQ(Add("D", 13, 11, 130), 0u);
    ASSERT_EQ(Add("E", 14, 4, 140), 0u);
  }

  // Each entry as "puid<depth ^parent" ("^-" at the top), "~" after an ended one; the snapshot
  // is released. "(null)" for no snapshot.
  static std::string Listed(ISnapshot* snapshot) {
    if (snapshot == nullptr) return "(null)";
    std::string text;
    for (uint64_t i = 0; i < snapshot->Count(); ++i) {
      const SnapshotEntry* e = snapshot->Get(i);
      if (!text.empty()) text += ' ';
      // An entry at the top of the table has a null parentPuid, which must be tested before it is
      // joined to the text.
      text += std::string(e->puid) + (e->active ? "" : "~") + "<" + std::to_string(e->depth) + " ^" +
              (e->parentPuid != nullptr ? e->parentPuid : "-");
    }
    snapshot->Release();
    return text;
  }
};

TEST_F(ManagerSnapshotTest, ListsDescendantsBreadthFirstWithTheirPlaceInTheTree) {
  EXPECT_EQ(Listed(manager_->SnapshotByPid(0, 0)), "") << "an empty table: a snapshot without entries";
  Family();
  // Pid 0, a null puid and an empty puid all stand for the whole table. Depth counts from 1 just
  // below the starting point, so A is at 1 here, while B is at 2 here and at 1 when the snapshot
  // starts from A.
  EXPECT_EQ(Listed(manager_->SnapshotByPid(0, 0)), "A<1 ^- E<1 ^- B<2 ^A C<2 ^A D<3 ^B");
  EXPECT_EQ(Listed(manager_->SnapshotByPuid(nullptr, 0)), "A<1 ^- E<1 ^- B<2 ^A C<2 ^A D<3 ^B");
  EXPECT_EQ(Listed(manager_->SnapshotByPuid("", 2)), "A<1 ^- E<1 ^- B<2 ^A C<2 ^A");
  EXPECT_EQ(Listed(manager_->SnapshotByPid(10, 0)), "B<1 ^A C<1 ^A D<2 ^B");
  // The second argument is the deepest level listed, and 0 sets no limit. With 1, D is left out
  // because it is two levels below A.
  EXPECT_EQ(Listed(manager_->SnapshotByPid(10, 1)), "B<1 ^A C<1 ^A");
  EXPECT_EQ(Listed(manager_->SnapshotByPid(10, 2)), "B<1 ^A C<1 ^A D<2 ^B");
  EXPECT_EQ(Listed(manager_->SnapshotByPid(12, 0)), "") << "no children: empty, not null";
  EXPECT_EQ(Listed(manager_->SnapshotByPid(77, 0)), "(null)");
  EXPECT_EQ(Listed(manager_->SnapshotByPuid("a", 0)), "(null)") << "puids compare exactly";
}

TEST_F(ManagerSnapshotTest, EntriesCarryIdentitiesPathsAndCounts) {
  Family();
  // D has no children, so nothing keeps its record: it is missing from the snapshot below and from
  // B's count of ended descendants.
  ASSERT_EQ(manager_->RemoveProcess("D"), 0u);
  ASSERT_EQ(Add("F", 15, 13, 150), 0u);  // D has ended: F hangs at the top
  ASSERT_EQ(Add("G", 16, 11, 160), 0u);
  ASSERT_EQ(manager_->RemoveProcess("B"), 0u);  // kept for G
  ISnapshot* snapshot = manager_->SnapshotByPid(10, 0);
  ASSERT_NE(snapshot, nullptr);
  // B, C and G. B has ended but is listed, since G still hangs below it.
  ASSERT_EQ(snapshot->Count(), 3u);
  // One past the last entry gives null.
  EXPECT_EQ(snapshot->Get(3), nullptr);
  const SnapshotEntry* b = snapshot->Get(0);
  EXPECT_EQ(b->pid, 11u);
  EXPECT_EQ(b->parentPid, 10u);
  EXPECT_FALSE(b->active);
  // G is the one live process below B.
  EXPECT_EQ(b->liveDescendants, 1u);
  EXPECT_EQ(b->endedDescendants, 0u);
  EXPECT_EQ(std::u16string(b->path), u"C:\\B.exe");
  // C stands at index 1, for both children of A come before B's child.
  const SnapshotEntry* g = snapshot->Get(2);
  EXPECT_STREQ(g->puid, "G");
  EXPECT_STREQ(g->parentPuid, "B") << "an ended parent is a parent";
  EXPECT_EQ(g->parentPid, 11u);
  EXPECT_TRUE(g->active);

  // The snapshot is a copy: the table goes on changing under it.
  ASSERT_EQ(manager_->RemoveProcess("G"), 0u);
  ASSERT_EQ(manager_->Stop(), 0u);
  // g's record is gone and the table is stopped, yet the entry must still read the same.
  EXPECT_STREQ(snapshot->Get(2)->puid, "G");
  EXPECT_STREQ(snapshot->GetInterfaceId(), "Z.Process.ISnapshot");
  snapshot->Release();
  EXPECT_EQ(manager_->SnapshotByPid(0, 0), nullptr) << "a stopped table has no root to start from";
}

TEST_F(ManagerSnapshotTest, AnEndedProcessIsReachedByItsPuidOnly) {
  Family();
  ASSERT_EQ(manager_->RemoveProcess("A"), 0u);
  // Once A has ended its pid no longer leads to it, so the pid look-up gives null and not an empty
  // snapshot.
  EXPECT_EQ(Listed(manager_->SnapshotByPid(10, 0)), "(null)");
  EXPECT_EQ(Listed(manager_->SnapshotByPuid("A", 0)), "B<1 ^A C<1 ^A D<2 ^B");
  // A remains in its place, marked as ended, because its children are still running.
  EXPECT_EQ(Listed(manager_->SnapshotByPid(0, 1)), "A~<1 ^- E<1 ^-");
}

TEST_F(ManagerSnapshotTest, AProcessWithoutAPathGetsAnEmptyOne) {
  // Plain props with a puid and a pid but no file path, which is enough for the table to accept
  // the process.
  Z::IObject* bare = Z::Props::PropsV1::Factory(nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(bare);
  props->SetString("puid", "Q");
  props->SetUInt32("pid", 5);
  props->Release();
  ASSERT_EQ(manager_->AddProcess(bare, false, 1), 0u);
  bare->Release();
  ISnapshot* snapshot = manager_->SnapshotByPid(0, 0);
  ASSERT_NE(snapshot, nullptr);
  ASSERT_EQ(snapshot->Count(), 1u);
  // The path is an empty string and not null, so a reader of entries can use it without a null
  // check.
  ASSERT_NE(snapshot->Get(0)->path, nullptr);
  EXPECT_EQ(snapshot->Get(0)->path[0], u'\0');
  snapshot->Release();
}

}  // namespace
}  // namespace ProcessTableTests
