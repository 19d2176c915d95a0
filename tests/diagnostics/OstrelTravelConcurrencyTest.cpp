/*
 * Has several threads record into one dump folder through a single recorder while its settings
 * change, then reads the folder back and checks the files against their names. A name starts with
 * an MD5, of the file's own content for operations and of the raw block for conditions, so a torn
 * or mixed-up write shows as a mismatch. The recording must be closed before the folder is read,
 * because the files are written by the recorder's pool.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "diagnostics/OstrelTravel.h"
#include "platform/Modules.h"
#include "sdk/ObjectManager.h"
#include "tests/diagnostics/DumpFixtures.h"
#include "tests/diagnostics/RecorderFixture.h"
#include "tests/process/RulesStoreFixture.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/RunTogether.h"
#include "tests/support/TempFolder.h"
#include "values/Value.h"

namespace ZTest {
namespace {

using Z::Debug::OstrelTravel;

// Six threads of 30 operations make 180 operation files. Each thread also records the shared
// conditions at i = 0, 10 and 20, 18 times in all.
constexpr int kThreads = 6;
constexpr int kItems = 30;

// Threads record operations of their own and one condition set all share, on a pool of four
// writers, while another thread turns the settings back and forth: every file holds what its
// name says, and the shared one, written by several jobs at once, is whole.
TEST(OstrelTravelConcurrency, RecordingOnManyThreadsWhileTheSettingsChange) {
  TestSupport::TempFolder folder;
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  OstrelTravel* recorder = OstrelTravel::Make(nullptr);
  manager->AddObject(recorder);
  // Keeps whatever Start prints out of the test's own output.
  testing::internal::CaptureStdout();
  ASSERT_EQ(recorder->Start(), 0u);
  testing::internal::GetCapturedStdout();
  const std::u16string dump = TestSupport::Wide(folder.Path().string()) + Platform::kHostPathSeparator;
  recorder->SetDumpFolder(Z::WString(dump.begin(), dump.end()));
  Z::IValue* threads = Z::Value::New();
  // The number of writers is set before the recording is opened.
  ASSERT_EQ(threads->ReadJSON(R"({"threads": 4})"), 0u);
  recorder->UpdateConfig(threads);
  threads->Release();
  ASSERT_EQ(recorder->OpenRecording(), 0u);

  TestSupport::RulesStore process(TestSupport::RulesStoreOptions{.path = "C:\\shared.exe"});
  BlockWriter conditions;
  ASSERT_EQ(conditions.Add({.type = 2, .name = "Z.T#n"}), 0u);
  const std::string raw(4096, 'r');
  Z::IValue* simple = Z::Value::New();
  Z::IValue* deep = Z::Value::New();
  ASSERT_EQ(simple->ReadJSON(R"({"simplePaths": 1})"), 0u);
  ASSERT_EQ(deep->ReadJSON(R"({"simplePaths": 0})"), 0u);

  TestSupport::RunTogether(kThreads + 1, [&](int t) {
    // The one index beyond the recording threads is the thread that changes the settings.
    if (t == kThreads) {
      for (int i = 0; i < kItems; ++i) recorder->UpdateConfig(i % 2 == 0 ? deep : simple);
      return;
    }
    for (int i = 0; i < kItems; ++i) {
      // With kItems below 1000 no two threads share a uid, so every record differs and gets a file
      // name of its own. Equal records would fall onto one file and lower the count at the end.
      const TestSupport::BuiltRecord record =
          TestSupport::RecordBuilder().Class(1).Id(1).Pre().OperationUid(uint64_t(t) * 1000 + i).Build();
      EXPECT_EQ(recorder->RecordOperation(record.Record(), record.Size(), t, true, true, false, 0, 0, i), 0u);
      if (i % 10 == 0) {
        EXPECT_EQ(recorder->RecordConditions(process.image, 1, 2, conditions.Get(), raw.data(), raw.size()), 0u);
      }
    }
  });
  // Nothing is read before this returns, since files could still be on their way to the disk.
  ASSERT_EQ(recorder->CloseRecording(), 0u);
  simple->Release();
  deep->Release();

  int operations = 0;
  for (const auto& [path, content] : Files(folder.Path())) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (path.rfind("zsdk_conditions/", 0) == 0) {
      // The first 32 characters are the MD5 of the raw block, whatever the suffix. Only the .dat
      // file holds that block itself, so only there is the content compared.
      EXPECT_EQ(name.substr(0, 32), UpperMd5(raw.data(), raw.size()));
      if (name.substr(32) == ".dat") {
        EXPECT_EQ(content, raw);
      }
    } else {
      EXPECT_EQ(name.substr(0, 32), UpperMd5(content.data(), content.size())) << path;
      ++operations;
    }
    // A JSON file may have been written under either setting, so it is checked only for being
    // complete enough to parse.
    if (name.substr(32) != ".json") continue;
    Z::IValue* parsed = Z::Value::New();
    EXPECT_EQ(parsed->ReadJSON(content.c_str()), 0u) << path;
    parsed->Release();
  }
  // 6 * 30 = 180: a lost file would not show in the loop above, only here.
  EXPECT_EQ(operations, kThreads * kItems);

  recorder->Stop();
  // The manager drops the recorder first; the test's own reference is released last.
  manager->RemoveAll();
  manager->Release();
  recorder->Release();
}

}  // namespace
}  // namespace ZTest
