// The operations that hold many records at once, under threads that start and end processes
// meanwhile: ancestor trees, evaluations of one process and of all, custom-data removal,
// snapshots and call-back look-ups all take their record locks in one order, so none waits on
// another for ever, and none sees a record freed under it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "process/ICustomData.h"
#include "process/ISnapshot.h"
#include "process/Manager.h"
#include "process/Tree.h"
#include "tests/process/PolicyStoreStandIn.h"
#include "tests/process/ProcessTableFixture.h"
#include "tests/support/RunTogether.h"

namespace ProcessTableTests {
namespace {

constexpr int kChangers = 4;
constexpr int kWalkers = 4;
constexpr int kRounds = 60;

uint32_t Forget(const char*, uint64_t) { return 0; }

std::string PuidOf(int thread, int round) { return std::to_string(thread) + "-" + std::to_string(round); }
uint32_t PidOf(int thread, int round) { return 1000 * static_cast<uint32_t>(thread + 1) + static_cast<uint32_t>(round); }

class ManagerWalksConcurrencyTest : public ProcessTableFixture {};

TEST_F(ManagerWalksConcurrencyTest, WalksTreesAndLookUpsNeverWaitOnEachOther) {
  PolicyStoreStandIn* store = PolicyStoreStandIn::Make(nullptr);
  ASSERT_EQ(objects_->AddObject(store), 0u);
  StartTable();
  ASSERT_EQ(manager_->PostStart(), 0u);
  std::atomic<int64_t> clock{0};
  std::atomic<int> unexpected{0};
  std::atomic<int> changersLeft{kChangers};

  TestSupport::RunTogether(kChangers + kWalkers, [&](int t) {
    if (t < kChangers) {
      // Chains of four generations that end oldest first, so ended ancestors stay for a while.
      // The table stays small: ThreadSanitizer follows at most 64 locks held by one thread.
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t parent = round % 4 == 0 ? 4 : PidOf(t, round - 1);
        if (Add(PuidOf(t, round), PidOf(t, round), parent, ++clock) != 0) ++unexpected;
        if (Z::Process::IWriter* writer = manager_->GetWriterByPid(PidOf(t, round))) {
          if (auto* data = Z::QueryInterface<Z::Process::ICustomData>(writer->GetObject())) {
            (void)data->Set("ext", "item", static_cast<uint64_t>(round), &Forget);
            data->Release();
          }
          writer->Release();
        }
        if (round >= 2) {
          const uint32_t removed = manager_->RemoveProcess(PuidOf(t, round - 2).c_str());
          if (removed != 0 && removed != 3) ++unexpected;
        }
      }
      --changersLeft;
      return;
    }
    const int other = t % kChangers;
    for (int round = 0; changersLeft.load() > 0 || round < kRounds; ++round) {
      Z::Props::Tree* tree = nullptr;
      const uint32_t found = manager_->GetTreeByPid(PidOf(other, round % kRounds), &tree);
      if (found == 0) {
        if (tree->Count() == 0 || tree->Count() > tree->Held().size()) ++unexpected;
        (void)manager_->ReleaseTree(tree);
      } else if (found != 3) {
        ++unexpected;
      }
      Z::IObject* image = NewProcess("image", 1, PidOf(other, round % kRounds));
      if (manager_->EvaluateAncestry(false, image, PidOf(other, round % kRounds), INT64_MAX, false, false) != 0) {
        ++unexpected;
      }
      image->Release();
      switch (t % 3) {
        case 0: (void)manager_->ForEachProcessLocked(true, false, false); break;
        case 1: (void)manager_->RemoveCustomDataOfOwner("ext"); break;
        default:
          if (Z::Process::ISnapshot* snapshot = manager_->SnapshotByPid(0, 0)) snapshot->Release();
          break;
      }
      const uint32_t with = manager_->WithParentWriterByPid(
          PidOf(other, round % kRounds), [](Z::IObject*, uint64_t) -> uint32_t { return 0; }, 0);
      if (with != 0 && with != 23) ++unexpected;
      if (round > 10 * kRounds) break;
    }
  });
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(store->Evaluations().empty());
  for (int t = 0; t < kChangers; ++t) {
    for (int round = kRounds - 2; round < kRounds; ++round) (void)manager_->RemoveProcess(PuidOf(t, round).c_str());
  }
  EXPECT_EQ(Tree(), "");
  store->Release();
}

}  // namespace
}  // namespace ProcessTableTests
