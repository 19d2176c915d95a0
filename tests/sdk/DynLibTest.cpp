#include "sdk/DynLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Modules.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/modules/IGreeter.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/OutputModules.h"
#include "tests/support/TempFolder.h"

namespace {

using TestSupport::IsLoaded;

constexpr const char* kGreeter = "Z.TestPlugin.Greeter";

class DynLibTest : public ::testing::Test {
 protected:
  void TearDown() override { Platform::TestHooks::FailFreeLibrary(0); }

  const std::string plugin_ = TestSupport::PluginPath("zsdk_testplugin");
  const std::string noEntry_ = TestSupport::PluginPath("zsdk_noentry");
  ZTest::LogCapture log_;
};

TEST_F(DynLibTest, MissingLibraryGives13AndLeavesNothingLoaded) {
  const std::string path = TestSupport::PluginPath("zsdk_nosuchplugin");
  Z::Util::DynLib lib;
  EXPECT_EQ(lib.Load(TestSupport::Wide(path).c_str()), 13u);
  EXPECT_EQ(lib.GetObject(kGreeter), nullptr);
  EXPECT_EQ(lib.Unload(), 0u);
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"Failed to load DLL '" + path + "'",
                                      "Can't get 'Z.TestPlugin.Greeter' object instance - no DLL loaded"}));
  EXPECT_EQ(log_.Levels(), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(log_.Tags(), (std::vector<std::string>{"Z.Util.DynLib", "Z.Util.DynLib"}));
}

// A file that is there but is no library fails the same way.
TEST_F(DynLibTest, FileThatIsNoLibraryGives13) {
  TestSupport::TempFolder folder;
  folder.Write("libfake.so", "not an ELF file");
  Z::Util::DynLib lib;
  EXPECT_EQ(lib.Load(TestSupport::Wide(folder / "libfake.so").c_str()), 13u);
  EXPECT_EQ(lib.GetObject(kGreeter), nullptr);
}

TEST_F(DynLibTest, LibraryWithoutTheEntryGives34AndIsUnloaded) {
  Z::Util::DynLib lib;
  EXPECT_EQ(lib.Load(TestSupport::Wide(noEntry_).c_str()), 34u);
  EXPECT_FALSE(IsLoaded(noEntry_));
  EXPECT_EQ(lib.GetObject(kGreeter), nullptr);
  EXPECT_EQ(lib.Unload(), 0u);
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"Failed to get DLL '" + noEntry_ + "' entry point 'Z_GetObject'",
                                      "Can't get 'Z.TestPlugin.Greeter' object instance - no DLL loaded"}));
}

TEST_F(DynLibTest, PluginServesItsClassesThroughItsOwnEntry) {
  // With the kit's library loaded for everyone to bind to, as a host may load it, the plug-in's
  // own calls of "Z_GetObject" must still reach the plug-in.
  void* kit = TestSupport::LoadKitForEveryone();
  ASSERT_NE(kit, nullptr);
  const int32_t live = Z::LiveObjectBytes();
  Z::Util::DynLib lib;
  ASSERT_EQ(lib.Load(TestSupport::Wide(plugin_).c_str()), 0u);
  EXPECT_TRUE(IsLoaded(plugin_));

  Z::IObject* object = lib.GetObject(kGreeter);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), kGreeter);
  auto* greeter = Z::QueryInterface<ZTest::IGreeter>(object);
  ASSERT_NE(greeter, nullptr);
  EXPECT_STREQ(greeter->Greet(), "hello from the plug-in");
  EXPECT_TRUE(greeter->ServesItself());
  // The plug-in counts its objects itself; the kit's counter does not move.
  EXPECT_GT(greeter->LiveObjectBytes(), 0);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
  EXPECT_EQ(greeter->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);

  // An id the plug-in does not serve is its own answer, without a line of ours.
  EXPECT_EQ(lib.GetObject("Z.TestPlugin.Missing"), nullptr);
  EXPECT_EQ(lib.Unload(), 0u);
  EXPECT_FALSE(IsLoaded(plugin_));
  EXPECT_EQ(lib.Unload(), 0u);
  EXPECT_TRUE(log_.Messages().empty());
  TestSupport::UnloadKit(kit);
}

TEST_F(DynLibTest, UnloadFailureGives15AndKeepsTheLibrary) {
  Z::Util::DynLib lib;
  ASSERT_EQ(lib.Load(TestSupport::Wide(plugin_).c_str()), 0u);
  Platform::TestHooks::FailFreeLibrary(5);
  EXPECT_EQ(lib.Unload(), 15u);
  EXPECT_TRUE(IsLoaded(plugin_));
  Z::IObject* object = lib.GetObject(kGreeter);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"Failed to unload DLL '" + plugin_ + "'"}));

  Platform::TestHooks::FailFreeLibrary(0);
  EXPECT_EQ(lib.Unload(), 0u);
  EXPECT_FALSE(IsLoaded(plugin_));
}

// A loader that goes while its library is loaded unloads it.
TEST_F(DynLibTest, DestructionUnloads) {
  {
    Z::Util::DynLib lib;
    ASSERT_EQ(lib.Load(TestSupport::Wide(plugin_).c_str()), 0u);
  }
  EXPECT_FALSE(IsLoaded(plugin_));
}

}  // namespace
