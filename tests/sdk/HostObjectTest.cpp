#include "sdk/HostObject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/IEventHandler.h"
#include "sdk/IObjectManager.h"
#include "sdk/IPlugin.h"
#include "sdk/ISDK.h"
#include "sdk/InterfaceList.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/SDKTestPlugins.h"

namespace {

std::vector<std::string> gTrail;

// A host's plug-in: notes its phases, and in Start what its owner answers for its own handler
// interface.
class HostPlugin final : public Z::HostObject<HostPlugin, Z::IPlugin, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Acme.HostPlugin";
  explicit HostPlugin(bool* ended) : ended_(ended) {}
  ~HostPlugin() { *ended_ = true; }

  uint32_t Start() override {
    auto* handler = Z::GetInterface<Z::Events::IHandler>(GetOwner());
    gTrail.push_back(std::string("Start, owner finds ") + (handler == this ? "me" : "something else"));
    if (handler != nullptr) handler->Release();
    return 0;
  }
  uint32_t Stop() override { return Note("Stop"); }
  uint32_t PreStart() override { return Note("PreStart"); }
  uint32_t PostStart() override { return Note("PostStart"); }
  uint32_t PreStop() override { return Note("PreStop"); }
  uint32_t PostStop() override { return Note("PostStop"); }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return Note("Abort"); }
  uint32_t OnEvent(Z::IObject*) override { return Note("OnEvent"); }

 private:
  uint32_t Note(const char* what) {
    gTrail.emplace_back(what);
    return 0;
  }
  bool* ended_;
};

// Every pointer the object hands out counts on the object, and the last release ends it.
TEST(HostObject, CountsOnTheObjectAndEndsAtTheLastRelease) {
  bool ended = false;
  auto* plugin = new HostPlugin(&ended);
  EXPECT_STREQ(plugin->GetClassId(), "Acme.HostPlugin");
  EXPECT_TRUE(plugin->Supports("Z.IPlugin"));
  EXPECT_TRUE(plugin->Supports("Z.Events.IHandler"));
  for (const char* id : {"Z.IPlugin.", "z.iplugin", "Z.IObject", ""}) EXPECT_FALSE(plugin->Supports(id)) << id;
  EXPECT_EQ(plugin->QueryInterface(nullptr), nullptr);
  EXPECT_EQ(plugin->QueryInterface("Z.Events.IManager"), nullptr);

  Z::IObject* object = plugin;
  auto* handler = Z::QueryInterface<Z::Events::IHandler>(object);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler, static_cast<Z::Events::IHandler*>(plugin));
  EXPECT_EQ(handler->AddRef(), 3u);
  EXPECT_EQ(object->Release(), 2u);
  EXPECT_EQ(handler->Release(), 1u);
  EXPECT_FALSE(ended);

  Z::InterfaceList list;
  object->EnumInterfaces(&list);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_TRUE(list.Contains("Z.IPlugin"));
  EXPECT_TRUE(list.Contains("Z.Events.IHandler"));
  EXPECT_EQ(object->GetOuter(), nullptr);

  EXPECT_EQ(static_cast<Z::IPlugin*>(plugin)->Release(), 0u);
  EXPECT_TRUE(ended);
}

// The SDK takes a host object as a plug-in: it owns it while it runs, finds its interfaces
// and gives it back at the last stop.
TEST(HostObject, TheSDKRunsItAsAPlugin) {
  gTrail.clear();
  bool ended = false;
  auto* plugin = new HostPlugin(&ended);
  Z::SDK::ISDK* sdk = ZTest::GetSDK();
  ASSERT_NE(sdk, nullptr);
  const Z::SDK::PluginEntry entries[] = {{plugin, nullptr, nullptr}};
  ASSERT_EQ(sdk->StartList(entries, 1), 0u);
  EXPECT_NE(plugin->GetOwner(), nullptr);
  EXPECT_EQ(plugin->AddRef(), 3u);  // the test's, the object manager's, this one
  plugin->Release();
  EXPECT_EQ(sdk->Stop(), 0u);
  EXPECT_EQ(gTrail, (std::vector<std::string>{"PreStart", "Start, owner finds me", "PostStart", "PreStop",
                                              "Stop", "PostStop"}));
  EXPECT_EQ(plugin->GetOwner(), nullptr);
  EXPECT_EQ(plugin->AddRef(), 2u);
  plugin->Release();
  sdk->Release();
  EXPECT_EQ(plugin->Release(), 0u);
  EXPECT_TRUE(ended);
}

}  // namespace
