// A discovery walks on one thread while another pauses, resumes and cancels it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/paths/DiscoveryFixture.h"
#include "tests/support/WaitUntil.h"

namespace DiscoveryTests {
namespace {

using Z::FileCache::Statistics;

// Events as the walking thread raises them; the first two files each ask for a pause.
struct Control {
  // Guards events alone. The callbacks use discovery without it, which works because the test sets
  // that pointer before the walking thread starts, and files is touched only by OnFile.
  std::mutex lock;
  std::vector<uint32_t> events;
  Z::FileCache::IDiscovery* discovery = nullptr;
  int files = 0;

  // Returns a copy made under the lock, so the test can poll and compare it while OnEvent keeps
  // appending.
  std::vector<uint32_t> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
};

uint32_t OnEvent(uint32_t event, const Statistics*, void* context) {
  auto* control = static_cast<Control*>(context);
  std::lock_guard<std::mutex> hold(control->lock);
  control->events.push_back(event);
  return 0;
}

uint32_t OnFile(const char16_t*, uint32_t, Z::Props::IProps*, const Statistics*, void* context) {
  auto* control = static_cast<Control*>(context);
  // The count reaches 1 at a.exe and 2 at b.exe, so a third file would pass without a pause.
  if (++control->files <= 2) {
    EXPECT_EQ(control->discovery->Pause(), 0u);
  }
  return 0;
}

using TaskConcurrencyTest = DiscoveryFixture;

TEST_F(TaskConcurrencyTest, PauseResumeAndCancelWhilePausedFromAnotherThread) {
  c.Write("a.exe", kExe);
  c.Write("b.exe", kExe);
  c.Write("c.exe", kExe);
  Control control;
  Z::FileCache::Task* task = NewTask({u"C:"}, Z::FileCache::ReportFlags::kType2, &OnEvent, &control, &OnFile,
                                     &control);
  control.discovery = Z::QueryInterface<Z::FileCache::IDiscovery>(task);
  ASSERT_NE(control.discovery, nullptr);
  Z::FileCache::IDiscovery& discovery = *control.discovery;

  std::thread walker([task] { task->Run(); });
  ASSERT_TRUE(ZTest::WaitUntil([&] { return discovery.GetState() == Z::FileCache::kPaused; }));
  // Pausing a task that is already paused is refused with 17.
  EXPECT_EQ(discovery.Pause(), 17u);
  EXPECT_EQ(discovery.Resume(), 0u);
  // The start and the first pause have given events 0 and 3, so the third is the 4 of the resume.
  // Without this wait, the next one could be met by the first pause.
  ASSERT_TRUE(ZTest::WaitUntil([&] { return control.Events().size() >= 3; }));
  ASSERT_TRUE(ZTest::WaitUntil([&] { return discovery.GetState() == Z::FileCache::kPaused; }));
  EXPECT_EQ(discovery.Cancel(), 0u);
  // The walk has ended once the join returns, so the state and statistics read below are final.
  walker.join();

  EXPECT_EQ(discovery.GetState(), Z::FileCache::kCancelled);
  // Cancelling a paused task raises 4 before 2: the walk first leaves its pause, then ends.
  EXPECT_EQ(control.Events(), (std::vector<uint32_t>{0, 3, 4, 3, 4, 2}));
  EXPECT_EQ(recorder->Lines(),
            (std::vector<std::string>{"started", "file C:\\a.exe 2", "paused", "resumed", "file C:\\b.exe 2",
                                      "paused", "resumed", "cancelled"}));
  EXPECT_EQ(task->Stats().files, 2u) << "the walk ends at the checkpoint after the pause";
  EXPECT_EQ(discovery.Resume(), 17u);
  control.discovery->Release();
  task->Release();
}

}  // namespace
}  // namespace DiscoveryTests
