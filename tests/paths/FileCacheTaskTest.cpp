/*
 * Walks small trees with a discovery task and checks the statistics it keeps, the events it raises
 * and the lines a recording handler hears. The fixture lays out two images and two other files on
 * C:, and RunOnce takes a new task from creation to its finished state on the test's own thread.
 * It then flushes the host, so that a later walk or a cache enumeration in the same test can find
 * what was saved. Tests of control and cancelling build their task directly, and the last one lets
 * the task executor run it in the background.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths/FileCache.h"
#include "sdk/TaskExecutor.h"
#include "tests/paths/DiscoveryFixture.h"
#include "tests/support/WaitUntil.h"

namespace DiscoveryTests {
namespace {

using Z::FileCache::Statistics;
using Z::FileCache::Task;

std::vector<uint32_t>* EventsOf(void* context) { return static_cast<std::vector<uint32_t>*>(context); }
// The context is the address of the test's own vector, so that vector has to outlive the walk.
uint32_t NoteEvent(uint32_t event, const Statistics*, void* context) {
  EventsOf(context)->push_back(event);
  return 0;
}

class TaskTest : public DiscoveryFixture {
 protected:
  void SetUp() override {
    DiscoveryFixture::SetUp();
    c.Write("app.exe", kExe);
    std::filesystem::create_directories(c.Path() / "lib");
    c.Write("lib/x.dll", kDll);
    c.Write("notes.txt", std::string(200, 'n'));
    // At 100 bytes this file is counted but not reported, while the 200 bytes of notes.txt are
    // enough for a report.
    c.Write("tiny.bin", std::string(100, 't'));
  }
  // Runs a fresh discovery to its end; its statistics.
  Statistics RunOnce(std::vector<std::u16string> roots, uint32_t flags = 15) {
    // The default flags of 15 are 1, 2, 4 and 8 together, the values that
    // ReportFlagsChooseTheTypesReported tries one at a time.
    Task* task = NewTask(std::move(roots), flags);
    EXPECT_EQ(task->Run(), 0u);
    EXPECT_EQ(task->GetState(), Z::FileCache::kFinished);
    // Copied before Release, which may destroy the task.
    const Statistics statistics = task->Stats();
    task->Release();
    host.Flush();
    return statistics;
  }
};

TEST_F(TaskTest, FirstWalkComputesImagesAndCountsEveryFile) {
  const Statistics s = RunOnce({u"C:"});
  EXPECT_EQ(s.files, 4u);
  // The 300 are the 200 bytes of notes.txt and the 100 of tiny.bin.
  EXPECT_EQ(s.bytes, kExe.size() + kDll.size() + 300u);
  EXPECT_EQ(s.peFiles, 2u);
  EXPECT_EQ(s.peBytes, kExe.size() + kDll.size());
  EXPECT_EQ(s.type2.files, 1u);
  EXPECT_EQ(s.type3.files, 1u);
  EXPECT_EQ(s.type3.bytes, kDll.size());
  EXPECT_EQ(s.cachedPeFiles, 0u);
  EXPECT_GE(s.startTime.wYear, 2020);
  // Entries in the order the volume lists them; the small file is never reported.
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"started", "file C:\\app.exe 2", "file C:\\lib\\x.dll 3",
                                                         "file C:\\notes.txt 0", "finished"}));
  EXPECT_EQ(recorder->lastName, "walk");
  EXPECT_EQ(recorder->lastId, 7u);
}

TEST_F(TaskTest, SecondWalkLoadsFromTheCacheAndSkipsKnownNonImages) {
  RunOnce({u"C:"});
  // Drops the lines of the first walk, so the list below comes from the second alone.
  recorder->Clear();
  const Statistics s = RunOnce({u"C:"});
  EXPECT_EQ(s.files, 4u);
  EXPECT_EQ(s.cachedPeFiles, 2u);
  EXPECT_EQ(s.type2.cachedFiles, 1u);
  EXPECT_EQ(s.type3.cachedBytes, kDll.size());
  // Files known from the cache are still reported with their types, so handlers hear the same list
  // as on the first walk.
  EXPECT_EQ(recorder->Files(), (std::vector<std::string>{"C:\\app.exe 2", "C:\\lib\\x.dll 3", "C:\\notes.txt 0"}));
}

TEST_F(TaskTest, PropertiesAHandlerAddsAreSaved) {
  recorder->addProperty = true;
  RunOnce({u"C:\\lib"});
  recorder->addProperty = false;
  void* cursor = nullptr;
  // Asking the cache itself, by full path, shows that the note was stored with the file and not
  // just held by the handler during the walk.
  ASSERT_EQ(host.Cache().BeginFileEnumeration(&cursor, u"C:\\lib\\x.dll"), 0u);
  ZTest::FileProps found(0, "", 0);
  ASSERT_EQ(host.Cache().NextFile(cursor, &found.Props()), 0u);
  EXPECT_EQ(found.Text("test.note"), "seen");
  host.Cache().EndFileEnumeration(cursor);
}

// Flag 1 selects type 2, flag 2 selects type 3 and flag 8 selects type 0, while flag 4 matches
// nothing in this tree. The small tiny.bin stays unreported even under 8.
TEST_F(TaskTest, ReportFlagsChooseTheTypesReported) {
  struct Case {
    uint32_t flags;
    std::vector<std::string> files;
  } cases[] = {
      {1, {"C:\\app.exe 2"}},
      {2, {"C:\\lib\\x.dll 3"}},
      {8, {"C:\\notes.txt 0"}},
      {4, {}},
  };
  for (const Case& test : cases) {
    recorder->Clear();
    const Statistics s = RunOnce({u"C:"}, test.flags);
    // The flags limit only what is reported: the walk still counts all four files.
    EXPECT_EQ(s.files, 4u) << test.flags;
    EXPECT_EQ(recorder->Files(), test.files) << test.flags;
  }
}

TEST_F(TaskTest, RootsAreWalkedInOrderAndARootMayNameAFile) {
  // The unknown first root adds nothing and does not fail the run. A walk of C: would report
  // app.exe before x.dll, so the reversed order here comes from the list of roots.
  const Statistics s = RunOnce({u"Q:\\nowhere", u"C:\\lib", u"C:\\app.exe"});
  EXPECT_EQ(s.files, 2u);
  EXPECT_EQ(recorder->Files(), (std::vector<std::string>{"C:\\lib\\x.dll 3", "C:\\app.exe 2"}));
}

TEST_F(TaskTest, FatVolumeFilesGetNoCacheWorkButSmallOnesAreCounted) {
  e.Write("run.exe", kExe);
  e.Write("small.txt", std::string(10, 's'));
  const Statistics s = RunOnce({u"E:"});
  // Only the 10 bytes of small.txt are counted; run.exe is absent from the counts and the reports
  // alike.
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(s.bytes, 10u);
  EXPECT_TRUE(recorder->Files().empty());
}

TEST_F(TaskTest, LinksAreNotFollowed) {
  std::filesystem::create_directories(e.Path() / "real");
  e.Write("real/big.bin", std::string(50, 'b'));
  std::filesystem::create_directory_symlink(e.Path() / "real", c.Path() / "link");
  std::filesystem::create_symlink(c.Path() / "app.exe", c.Path() / "alias.exe");
  const Statistics s = RunOnce({u"C:"});
  // Following the folder link would add big.bin and counting alias.exe would add one more, so 4
  // means that only the fixture's own files were visited.
  EXPECT_EQ(s.files, 4u);
}

TEST_F(TaskTest, WalkStopsBelowDepth256) {
  std::filesystem::path deep = c.Path() / "deep";
  for (int level = 2; level <= 258; ++level) {
    deep /= "d";
    // The folder deep is level 1, so level 256 lies 255 folders named d below it. The loop goes on
    // to 258, which puts out.bin two levels past in.bin.
    if (level == 256) {
      std::filesystem::create_directories(deep);
      std::ofstream(deep / "in.bin") << "x";
    }
  }
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "out.bin") << "y";
  const Statistics s = RunOnce({u"C:\\deep"});
  EXPECT_EQ(s.files, 1u) << "only the file at level 256 is visited";
}

TEST_F(TaskTest, NoRootsWalksEveryFixedDrive) {
  e.Write("small.txt", std::string(10, 's'));
  const Statistics s = RunOnce({});
  // A fifth file would mean that small.txt on E: had been visited.
  EXPECT_EQ(s.files, 4u) << "C: and the cache's own fixed drive, not the removable E:";
}

// These calls need a walk under way. Before Run and after the end they answer 17, and the refused
// calls do not keep Run from finishing normally.
TEST_F(TaskTest, ControlCallsAnswer17OutsideTheirStates) {
  Task* task = NewTask({u"C:"});
  Z::FileCache::IDiscovery* discovery = Z::QueryInterface<Z::FileCache::IDiscovery>(task);
  ASSERT_NE(discovery, nullptr);
  EXPECT_EQ(discovery->GetState(), Z::FileCache::kCreated);
  EXPECT_EQ(discovery->Cancel(), 17u);
  EXPECT_EQ(discovery->Pause(), 17u);
  EXPECT_EQ(discovery->Resume(), 17u);
  ASSERT_EQ(task->Run(), 0u);
  EXPECT_EQ(discovery->GetState(), Z::FileCache::kFinished);
  EXPECT_EQ(discovery->Cancel(), 17u);
  discovery->Release();
  task->Release();
}

// A cancel given before Run is remembered: Run still returns 0 and raises its start event, then
// ends with event 2 without visiting either root.
TEST_F(TaskTest, ExecutorCancelStopsTheWalkBeforeItsFirstEntry) {
  std::vector<uint32_t> events;
  Task* task = NewTask({u"C:", u"C:\\lib"}, 15, &NoteEvent, &events);
  auto* asTask = Z::QueryInterface<Z::TaskExecutor::ITask>(task);
  EXPECT_EQ(asTask->Cancel(), 0u) << "the executor's stop cancels in any state";
  EXPECT_TRUE(asTask->IsLongRunning());
  EXPECT_EQ(asTask->GetPeriod(), 0u);
  ASSERT_EQ(task->Run(), 0u);
  EXPECT_EQ(task->GetState(), Z::FileCache::kCancelled);
  EXPECT_EQ(task->Stats().files, 0u);
  EXPECT_EQ(events, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"started", "cancelled"}));
  asTask->Release();
  task->Release();
}

// The host's road: the plug-in hands the discovery to the executor, which runs it in the
// background while the host holds the discovery.
TEST_F(TaskTest, PluginStartsADiscoveryThatTheExecutorRuns) {
  auto* executor = Z::TaskExecutor::TaskExecutor::Make(nullptr);
  ASSERT_EQ(executor->PreStart(), 0u);
  host.Manager().AddObject(executor);
  auto* plugin = Z::FileCache::FileCache::Make(nullptr);
  host.Manager().AddObject(plugin);

  std::vector<uint32_t> events;
  Z::FileCache::IDiscovery* discovery = nullptr;
  // The root's closing backslash does not show up doubled in the reported path, and the report
  // flag leaves the DLL as the one file to hear about.
  ASSERT_EQ(plugin->StartDiscovery(u"C:\\lib\\", 0, nullptr, nullptr, &NoteEvent, &events, "bg", 3,
                                   Z::FileCache::ReportFlags::kType3, &discovery),
            0u);
  ASSERT_NE(discovery, nullptr);
  // The handlers hear the end after the event callback, on the same thread.
  EXPECT_TRUE(ZTest::WaitUntil([&] { return recorder->Lines().size() == 3; }));
  EXPECT_EQ(discovery->GetState(), Z::FileCache::kFinished);
  EXPECT_EQ(events, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"started", "file C:\\lib\\x.dll 3", "finished"}));
  EXPECT_EQ(recorder->lastName, "bg");
  discovery->Release();

  // The executor stops first, so it is not left at work while the objects are taken out of the
  // manager.
  executor->Stop();
  host.Manager().RemoveObject(Z::FileCache::FileCache::kClassId);
  host.Manager().RemoveObject(Z::TaskExecutor::TaskExecutor::kClassId);
  // Removal ends the manager's hold on the two objects; the references that Make gave the test are
  // returned separately.
  plugin->Release();
  executor->Release();
}

}  // namespace
}  // namespace DiscoveryTests
