// The operation manager in a started SDK with the kit's own components: the policy store takes
// the internal rules filed under it (the path helper's "env_change", the DLL interceptors'
// "image_load"), the allow/deny lists register with it, and everything goes at the stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/DLLWBList.h"
#include "policy/ILayerRules.h"
#include "policy/ProcessWBList.h"
#include "sdk/HandlerLists.h"
#include "sdk/IBuffer.h"
#include "sdk/ISDK.h"
#include "sdk/PluginEntry.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/hub/OperationManagerFixture.h"
#include "values/Value.h"

namespace {

// The SDK layer's document as JSON text.
std::string LayerText(Z::Policy::ISDKRules* rules) {
  Z::IValue* document = nullptr;
  std::string text;
  if (rules->GetRules(&document) != 0 || document == nullptr) return text;
  Z::Util::IBuffer* buffer = nullptr;
  if (document->WriteJSON(&buffer) == 0 && buffer != nullptr) {
    text.assign(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
    buffer->Release();
  }
  document->Release();
  return text;
}

TEST(OperationManagerInTheSDK, TakesTheKitsInternalRulesAndItsInterceptors) {
  Z::SDK::ISDK* sdk = ZTest::GetSDK();
  ASSERT_NE(sdk, nullptr);
  // The stores that keep files stand aside: identifiers and short names from memory.
  HubTests::IDs* ids = HubTests::IDs::Make(nullptr);
  TestSupport::FakeShortNames* shortNames = TestSupport::FakeShortNames::Make(nullptr);
  std::vector<Z::SDK::PluginEntry> entries = {{ids, nullptr, nullptr}, {shortNames, nullptr, nullptr}};
  for (const Z::SDK::PluginEntry& entry : ZTest::Named({
           "Z.Util.Time", "Z.Events.Manager", "Z.Paths.VolumeDesignators", "Z.Paths.Helper", "Z.Process.Manager",
           "Z.Policy.Configs", "Z.Policy.ExprPropsRuleProcessMatcher", "Z.Policy.AllRules", "Z.Policy.SDKRules",
           "Z.QB.OperationManager", "Z.Process.WBList", "Z.DLL.WBList"})) {
    entries.push_back(entry);
  }
  ZTest::LogCapture log;
  ASSERT_EQ(sdk->StartList(entries.data(), entries.size()), 0u) << testing::PrintToString(log.Errors());
  EXPECT_EQ(Z::Callbacks::ProcessInterceptorCallbacks().Count(), 1u);
  EXPECT_EQ(Z::Callbacks::DllInterceptorCallbacks().Count(), 1u);
  EXPECT_EQ(Z::Callbacks::GlobalNotificationCallbacks().Count(), 4u) << "the time-out handlers";

  Z::IObject* object = Z_GetObject("Z.SDK.SDK");
  auto* rules = Z::GetInterface<Z::Policy::ISDKRules>(object->GetOwner());
  object->Release();
  ASSERT_NE(rules, nullptr);
  const std::string stored = LayerText(rules);
  EXPECT_NE(stored.find("\"env_change\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"image_load\""), std::string::npos) << stored;
  rules->Release();

  EXPECT_EQ(sdk->Stop(), 0u);
  EXPECT_EQ(Z::Callbacks::DllInterceptorCallbacks().Count(), 0u);
  EXPECT_EQ(Z::Callbacks::GlobalNotificationCallbacks().Count(), 0u);
  sdk->Release();
  shortNames->Release();
  ids->Release();
}

}  // namespace
