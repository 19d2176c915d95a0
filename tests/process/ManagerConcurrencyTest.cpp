// The process table under many threads: starts and ends with shared ancestors and reused pids,
// look-ups that hold records while the table changes, and parent resolution for loaded images.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "process/Manager.h"
#include "tests/process/ProcessTableFixture.h"
#include "tests/support/RunTogether.h"

namespace ProcessTableTests {
namespace {

using Z::Process::IReader;
using Z::Process::IWriter;

constexpr int kThreads = 8;
constexpr int kRounds = 150;
// Few pids per thread, so that new processes often displace ones whose end went unreported.
constexpr uint32_t kPidsPerThread = 5;

uint32_t PidOf(int thread, int n) { return 100 * static_cast<uint32_t>(thread + 1) + static_cast<uint32_t>(n) % kPidsPerThread; }

std::string PuidOf(int thread, int round, const char* role) {
  return std::to_string(thread) + "-" + std::to_string(round) + "-" + role;
}

class ManagerConcurrencyTest : public ProcessTableFixture {};

TEST_F(ManagerConcurrencyTest, TheTableStaysWholeUnderStartsEndsAndLookUps) {
  Recorder* recorder = Recorder::Make(nullptr);
  ASSERT_EQ(objects_->AddObject(recorder), 0u);
  recorder->Release();
  StartTable();
  std::atomic<int64_t> clock{0};
  std::atomic<int> unexpected{0};

  TestSupport::RunTogether(kThreads, [&](int t) {
    const int neighbour = (t + 1) % kThreads;
    Z::IObject* image = Z::Image::Image::Create(nullptr);
    auto* imageProps = Z::QueryInterface<Z::Props::IProps>(image);
    (void)imageProps->SetString("file.path", "C:\\a.dll");
    for (int round = 0; round < kRounds; ++round) {
      // A process of this thread under one of the neighbour's, and a child of it.
      const std::string parent = PuidOf(t, round, "p");
      const std::string child = PuidOf(t, round, "c");
      const uint32_t status = Add(parent, PidOf(t, round), PidOf(neighbour, round + 1), ++clock);
      if (status != 0) ++unexpected;
      if (Add(child, PidOf(t, round + 2), PidOf(t, round), ++clock) != 0) ++unexpected;

      if (IReader* reader = manager_->GetReader(PidOf(neighbour, round), Relation::kParent)) {
        if (reader->GetPuid() == nullptr) ++unexpected;
        reader->Release();
      }
      if (IWriter* writer = manager_->GetWriter(child.c_str(), Relation::kSelf)) {
        (void)writer->SetRuleDumpMode(round % 3);
        writer->Release();
      }
      (void)imageProps->SetUInt32("parent_pid", PidOf(neighbour, round));
      const uint32_t resolved = manager_->ResolveParentPuid(image);
      if (resolved != 0 && resolved != 3) ++unexpected;

      // Ends come in any order; a process displaced by a reused pid has ended already.
      if (round % 2 == 0) {
        const uint32_t removed = manager_->RemoveProcess(parent.c_str());
        if (removed != 0 && removed != 3) ++unexpected;
      }
      if (round >= 3) {
        const uint32_t removed = manager_->RemoveProcess(PuidOf(t, round - 3, "c").c_str());
        if (removed != 0 && removed != 3) ++unexpected;
      }
    }
    imageProps->Release();
    image->Release();
  });
  EXPECT_EQ(unexpected.load(), 0);

  // Every process that is still running ends: nothing is left, not even the ended ancestors.
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      (void)manager_->RemoveProcess(PuidOf(t, round, "p").c_str());
      (void)manager_->RemoveProcess(PuidOf(t, round, "c").c_str());
    }
  }
  EXPECT_EQ(Tree(), "");
  EXPECT_EQ(recorder->records.load(), 2 * kThreads * kRounds);
}

// Readers of one record share it; a writer waits until they are gone, and look-ups never wait
// on a record while they hold the table, so the table keeps changing meanwhile.
TEST_F(ManagerConcurrencyTest, AHeldRecordDoesNotHoldUpTheTable) {
  StartTable();
  ASSERT_EQ(Add("A", 10, 4, 1), 0u);
  IReader* first = manager_->GetReader(10, Relation::kSelf);
  IReader* second = manager_->GetReader("A", Relation::kSelf);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  std::atomic<bool> written{false};
  std::thread writer([&] {
    IWriter* w = manager_->GetWriter(10, Relation::kSelf);
    written = true;
    if (w != nullptr) w->Release();
  });
  ASSERT_EQ(Add("B", 11, 10, 2), 0u);
  ASSERT_EQ(manager_->RemoveProcess("B"), 0u);
  EXPECT_FALSE(written.load());
  first->Release();
  EXPECT_FALSE(written.load());
  second->Release();
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace ProcessTableTests
