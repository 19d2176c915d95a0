#pragma once
// The SDK started over the emulated driver with the driver plug-in and the components that
// take what the driver tells (volume table, providers, policy store), identifiers from memory
// and short names from a stand-in unless the store is asked for (it keeps zsnames.db in the
// SDK's data folder, the program's own); the kit's log captured. A test starts, looks
// components up, stops (or lets the end stop it).
//
//   HubTests::EmulatedDriverSDK sdk;
//   ASSERT_EQ(sdk.Start(), 0u);
//   auto* designators = sdk.Get<Z::Paths::IVolumeDesignators>();
//   ... sdk.Driver().WaitForNotifications() ...
//   designators->Release();
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/IConfigs.h"
#include "sdk/Entry.h"
#include "sdk/IObject.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/PluginEntry.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/DriverScope.h"
#include "tests/support/FakeShortNames.h"
#include "tests/support/JsonValue.h"
#include "tests/support/MemoryIDGen.h"
#include "tests/support/TempFolder.h"

namespace HubTests {

class EmulatedDriverSDK {
 public:
  // The kit's plug-ins after the short names, in start order, the driver plug-in after the
  // operation manager.
  static std::vector<const char*> Plugins() {
    return {"Z.Util.Time", "Z.Events.Manager", "Z.Paths.VolumeDesignators", "Z.Paths.Helper", "Z.Process.Manager",
            "Z.Policy.Configs", "Z.Policy.ExprPropsRuleProcessMatcher", "Z.Policy.ExprStartRuleProcessMatcher",
            "Z.Policy.AllRules", "Z.Policy.PersistentRules", "Z.Policy.SDKRules", "Z.QB.OperationManager",
            "Z.QB.FLTUM", "Z.PropsProvider.Fingerprint", "Z.PropsProvider.Version"};
  }

  explicit EmulatedDriverSDK(bool shortNamesStore = false)
      : sdk_(ZTest::GetSDK()),
        ids_(TestSupport::MemoryIDGen::Make(nullptr)),
        shortNames_(shortNamesStore ? nullptr : TestSupport::FakeShortNames::Make(nullptr)) {}
  ~EmulatedDriverSDK() {
    Stop();
    if (sdk_ != nullptr) sdk_->Release();
    if (shortNames_ != nullptr) shortNames_->Release();
    ids_->Release();
  }
  EmulatedDriverSDK(const EmulatedDriverSDK&) = delete;
  EmulatedDriverSDK& operator=(const EmulatedDriverSDK&) = delete;

  uint32_t Start() {
    if (sdk_ == nullptr) return 3;
    std::vector<Z::SDK::PluginEntry> entries = {{ids_, nullptr, nullptr}};
    if (shortNames_ != nullptr) {
      entries.push_back({shortNames_, nullptr, nullptr});
    } else {
      entries.push_back({nullptr, "Z.DBSQLite.DBAsyncMgr", nullptr});
      entries.push_back({nullptr, "Z.Paths.ShortNames", nullptr});
    }
    for (const char* name : Plugins()) entries.push_back({nullptr, name, nullptr});
    const uint32_t status = sdk_->StartList(entries.data(), entries.size());
    started_ = status == 0;
    return status;
  }
  void Stop() {
    if (!started_) return;
    EXPECT_EQ(sdk_->Stop(), 0u);
    started_ = false;
  }

  // The started SDK's object manager.
  Z::IObjectManager* Owner() const {
    Z::IObject* object = Z_GetObject("Z.SDK.SDK");
    Z::IObjectManager* owner = object->GetOwner();
    object->Release();
    return owner;
  }
  // An interface of the started SDK, with one reference.
  template <typename I>
  I* Get() const {
    return Z::GetInterface<I>(Owner());
  }
  // Hands the document to the configuration store; its status.
  uint32_t Configure(const std::string& json) const {
    auto* configs = Get<Z::Policy::IConfigs>();
    if (configs == nullptr) return 3;
    TestSupport::JsonValue document(json);
    const uint32_t status = configs->SetConfigs(document.get());
    configs->Release();
    return status;
  }

  // Log lines holding the text.
  std::vector<std::string> Logged(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : log_.Messages()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  std::vector<std::string> Errors() const { return log_.Errors(); }
  std::vector<std::string> KitErrors() const { return log_.KitErrors(); }

  Platform::Emu::DriverEmulator& Driver() { return scope_.Driver(); }
  // A folder of the test's own for its files.
  const TestSupport::TempFolder& Files() const { return files_; }

 private:
  TestSupport::DriverScope scope_;
  ZTest::LogCapture log_;
  TestSupport::TempFolder files_;
  Z::SDK::ISDK* sdk_;
  TestSupport::MemoryIDGen* ids_;
  TestSupport::FakeShortNames* shortNames_;
  bool started_ = false;
};

}  // namespace HubTests
