// The file cache plug-in: how it starts discoveries and passes the property cache's cursors on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "paths/FileCache.h"
#include "paths/FileCacheTask.h"
#include "paths/IDiscovery.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/PropsCacheFixture.h"
#include "tests/support/FakeExecutor.h"

namespace {

using Z::FileCache::FileCache;
using Z::FileCache::IDiscovery;
using Z::FileCache::Task;

// Copies the task's roots into standard strings, which the tests can compare with a plain list.
std::vector<std::u16string> Roots(const Task& task) {
  std::vector<std::u16string> roots;
  for (const Z::WString& root : task.Roots()) roots.emplace_back(root.c_str());
  return roots;
}

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = FileCache::Make(nullptr);
    ASSERT_NE(plugin, nullptr);
    manager->AddObject(plugin);
  }
  // The manager lets go of its objects before the test gives up its own references. The executor
  // is released here even in tests that never added it.
  void TearDown() override {
    manager->RemoveAll();
    manager->Release();
    plugin->Release();
    executor->Release();
  }
  // Kept out of SetUp so that a test can also see the plug-in work with no executor present.
  void AddExecutor() { ASSERT_EQ(manager->AddObject(executor), 0u); }
  // Gives null for an index past the end. The cast down to Task checks nothing at run time, so it
  // holds only as long as the tasks in the list are those StartDiscovery made.
  Task* Added(size_t index) {
    return index < executor->tasks.size() ? static_cast<Task*>(static_cast<Z::IObject*>(executor->tasks[index]))
                                          : nullptr;
  }

  // Declared first, so it is already capturing when the members below and the plug-in are created.
  ZTest::LogCapture log;
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  TestSupport::FakeExecutor* executor = TestSupport::FakeExecutor::Make(nullptr);
  FileCache* plugin = nullptr;
};

TEST_F(FileCacheTest, WithoutAnExecutorNothingIsStarted) {
  // A marker address that is never dereferenced: finding it unchanged proves that a failed start
  // does not write the output.
  IDiscovery* out = reinterpret_cast<IDiscovery*>(0x1);
  EXPECT_EQ(plugin->StartDiscovery(u"C:\\", 1, nullptr, nullptr, nullptr, nullptr, "n", 1, 15, &out), 23u);
  EXPECT_EQ(out, reinterpret_cast<IDiscovery*>(0x1));
}

TEST_F(FileCacheTest, StartedDiscoveryWaitsInTheExecutorWithItsRootsAndPriority) {
  AddExecutor();
  IDiscovery* out = nullptr;
  // The root list is split at semicolons, the empty entry is dropped and closing backslashes are
  // cut, so this text gives C: and D:\Temp.
  ASSERT_EQ(plugin->StartDiscovery(u"C:\\;;D:\\Temp\\", 0, nullptr, nullptr, nullptr, nullptr, nullptr, 9, 15, &out),
            0u);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetState(), Z::FileCache::kCreated);
  // The fake executor only holds the task, so the discovery is still in its created state and
  // cannot be cancelled yet.
  EXPECT_EQ(out->Cancel(), 17u);
  ASSERT_EQ(executor->tasks.size(), 1u);
  Task* task = Added(0);
  EXPECT_EQ(Roots(*task), (std::vector<std::u16string>{u"C:", u"D:\\Temp"}));
  EXPECT_EQ(task->GetPriority(), 0u) << "background mode";
  out->Release();

  // Both the root list and the output pointer may be null; the task is queued all the same. The
  // mode of 5 gives priority 1, where 0 above gave 0.
  ASSERT_EQ(plugin->StartDiscovery(nullptr, 5, nullptr, nullptr, nullptr, nullptr, nullptr, 9, 15, nullptr), 0u);
  ASSERT_EQ(executor->tasks.size(), 2u);
  EXPECT_TRUE(Roots(*Added(1)).empty()) << "every fixed drive";
  EXPECT_EQ(Added(1)->GetPriority(), 1u);
}

TEST_F(FileCacheTest, ExecutorRefusalIsLoggedAndReturned) {
  AddExecutor();
  // The fake executor answers AddTask with this status, and the plug-in passes the same number to
  // its caller and into the log.
  executor->refusal = 18;
  IDiscovery* out = nullptr;
  EXPECT_EQ(plugin->StartDiscovery(u"C:", 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 15, &out), 18u);
  EXPECT_EQ(out, nullptr);
  const auto messages = log.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Failed to add task 18"), messages.end());
}

TEST_F(FileCacheTest, EveryCacheCallAnswers23WithoutAPropertyCache) {
  void* cursor = nullptr;
  Z::Props::IProps* props = nullptr;
  // Room for a GUID in braces, 38 characters, and the closing zero.
  char text[39];
  char letter = 0;
  const uint8_t guid[16] = {};
  EXPECT_EQ(plugin->BeginVolumeEnumeration(&cursor), 23u);
  EXPECT_EQ(plugin->EndEnumeration(cursor), 23u);
  EXPECT_EQ(plugin->NextVolume(cursor, nullptr, nullptr, text, &letter, nullptr, nullptr), 23u);
  // The cast picks the wide-character overload, as a bare nullptr would not say which one is
  // meant.
  EXPECT_EQ(plugin->NextVolume(cursor, nullptr, nullptr, static_cast<Z::WChar*>(nullptr), nullptr, nullptr, nullptr),
            23u);
  // The three overloads take a wide pattern, a narrow pattern and the 16 bytes of a volume GUID.
  EXPECT_EQ(plugin->BeginFileEnumeration(&cursor, u"*"), 23u);
  EXPECT_EQ(plugin->BeginFileEnumeration(&cursor, "*"), 23u);
  EXPECT_EQ(plugin->BeginFileEnumeration(&cursor, guid), 23u);
  EXPECT_EQ(plugin->EndFileEnumeration(cursor), 23u);
  EXPECT_EQ(plugin->NextFile(cursor, &props), 23u);
  EXPECT_EQ(props, nullptr);
}

TEST_F(FileCacheTest, LogsItsLifeAndKeepsAnOption) {
  EXPECT_EQ(plugin->GetOption(), 2u);
  EXPECT_EQ(plugin->SetOption(5), 0u);
  EXPECT_EQ(plugin->GetOption(), 5u);
  // The fixture's plug-in lives until TearDown, so a second one is made and released here to get
  // the destructor's line into the log.
  FileCache* other = FileCache::Make(nullptr);
  other->Release();
  const auto messages = log.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "FileCache::FileCache"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "FileCache::~FileCache"), messages.end());
}

// The enumerations over a started property cache.
class FileCacheEnumerationTest : public ZTest::CacheTest {
 protected:
  // The base class goes first because the plug-in is added to the manager of the host it prepares.
  void SetUp() override {
    ZTest::CacheTest::SetUp();
    plugin = FileCache::Make(nullptr);
    host.Manager().AddObject(plugin);
  }
  void TearDown() override {
    host.Manager().RemoveObject(FileCache::kClassId);
    plugin->Release();
  }
  FileCache* plugin = nullptr;
};

TEST_F(FileCacheEnumerationTest, VolumesAndFilesComeThroughThePlugin) {
  SaveFile(7, "K:\\Windows\\notepad.exe", 0x1100);
  // Flushed so that the saved file and its volume can be found by the enumerations below.
  host.Flush();

  void* volumes = nullptr;
  ASSERT_EQ(plugin->BeginVolumeEnumeration(&volumes), 0u);
  uint64_t journal = 0;
  char text[39] = {};
  // Outputs the caller does not want may be null, as four of them are here.
  EXPECT_EQ(plugin->NextVolume(volumes, &journal, nullptr, text, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(journal, ZTest::kJournalId);
  EXPECT_EQ(std::string(text), "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  // There is a single volume, so the second call reports the end with 31.
  EXPECT_EQ(plugin->NextVolume(volumes, &journal, nullptr, text, nullptr, nullptr, nullptr), 31u);
  EXPECT_EQ(plugin->EndEnumeration(volumes), 0u);

  void* files = nullptr;
  ASSERT_EQ(plugin->BeginFileEnumeration(&files, ZTest::kVolumeGuidBytes), 0u);
  Z::Props::IProps* props = nullptr;
  ASSERT_EQ(plugin->NextFile(files, &props), 0u);
  ASSERT_NE(props, nullptr);
  const Z::Props::View* product = props->GetString("version.product_name", nullptr, nullptr);
  ASSERT_NE(product, nullptr);
  // The text is built from the view's own length and read before the properties are released.
  EXPECT_EQ(std::string(product->Chars(), product->length), "Notepad");
  EXPECT_EQ(props->Release(), 0u) << "the caller holds the only reference";

  Z::Props::IProps* untouched = reinterpret_cast<Z::Props::IProps*>(0x1);
  // At the end of the files the output is left as it was, so a caller must go by the status and
  // not by the pointer.
  EXPECT_EQ(plugin->NextFile(files, &untouched), 31u);
  EXPECT_EQ(untouched, reinterpret_cast<Z::Props::IProps*>(0x1));
  EXPECT_EQ(plugin->EndFileEnumeration(files), 0u);
}

}  // namespace
