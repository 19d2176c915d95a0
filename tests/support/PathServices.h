#pragma once
// The path services started as the SDK starts them, over one emulated volume and the emulated
// driver: the SDK's data folder, the shared writer, the driver link through the port client,
// the volume designators (with C: reported by the driver), the short names and the environment
// and path helper, whose internal rule goes to a stand-in SDK rule layer.
//
//   C:  \Device\HarddiskVolume1  \??\Volume{c0c0c0c0-0000-4000-8000-000000000001}
//       Windows\System32\   Program Files\ (8.3 name PROGRA~1)   Program Files\App\tool.exe
//
//   TestSupport::PathServices services;
//   services.SetSystemVariable(u"Tools", u"%SystemDrive%\\Tools");
//   services.Helper()->Refresh();
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "paths/Helper.h"
#include "paths/ShortNames.h"
#include "paths/VolumeDesignators.h"
#include "platform/Environment.h"
#include "platform/Registry.h"
#include "platform/emu/Volumes.h"
#include "sdk/ObjectManager.h"
#include "sdk/ZMem.h"
#include "storage/DBAsyncMgr.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/DriverScope.h"
#include "tests/support/FakeSDKRules.h"
#include "tests/support/PortDriverLink.h"
#include "tests/support/StandInSDK.h"
#include "tests/support/StartedDesignators.h"
#include "tests/support/TempFolder.h"

namespace TestSupport {

inline constexpr const char16_t* kSystemGuid = u"{c0c0c0c0-0000-4000-8000-000000000001}";

// Blocks live on the paths heap, where the helper's buffers come from.
inline uint64_t PathsHeapBlocks() {
  uint64_t blocks = 0;
  Z::ZMem::Heap(Z::ZMem::kPaths).Walk(
      [](const char*, uint32_t, void*, uint64_t, void* context) {
        ++*static_cast<uint64_t*>(context);
        return true;
      },
      &blocks);
  return blocks;
}

class PathServices {
 public:
  PathServices()
      : manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)),
        link_(PortDriverLink::Make(nullptr)),
        rules_(FakeSDKRules::Make(nullptr)),
        designators_(Z::Paths::VolumeDesignators::Make(nullptr)),
        names_(Z::Paths::ShortNames::Make(nullptr)),
        helper_(Z::Paths::Helper::Make(nullptr)) {
    volume_.Write("Windows/System32/kernel32.dll", "MZ");
    volume_.Write("Program Files/App/tool.exe", "MZ");
    Platform::Emu::VolumeConfig config;
    config.deviceName = u"\\Device\\HarddiskVolume1";
    config.driveLetter = u'C';
    config.guid = kSystemGuid;
    config.hostFolder = volume_.Path().string();
    EXPECT_EQ(Platform::Emu::Volumes::Instance().Add(config), 0u);
    Platform::Emu::Volumes::Instance().SetShortName(volume_ / "Program Files", u"PROGRA~1");

    sdk_->folder = Wide(data_.Path().string());
    EXPECT_EQ(scope_.Ports()->Init(Z::QB::kServiceControl), 0u);
    link_->link.Attach(scope_.Ports());
    EXPECT_EQ(writer_->Start(), 0u);
    for (Z::IObject* object : std::initializer_list<Z::IObject*>{sdk_, writer_, link_, rules_, names_, designators_,
                                                                 helper_}) {
      manager_->AddObject(object);
    }
    EXPECT_EQ(designators_->Start(), 0u);
    VolumeFacts facts;
    facts.scanId = 1;
    facts.ntName = u"\\Device\\HarddiskVolume1";
    facts.guidName = std::u16string(u"\\??\\Volume") + kSystemGuid;
    EXPECT_EQ(Arrive(designators_, facts), 0u);
    EXPECT_EQ(names_->Start(), 0u);
    EXPECT_EQ(names_->PostStart(), 0u);
    EXPECT_EQ(helper_->Start(), 0u);
    EXPECT_EQ(helper_->PostStart(), 0u);
  }
  ~PathServices() {
    helper_->Stop();
    names_->PreStop();
    names_->Stop();
    designators_->Stop();
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    for (Z::IObject* object : std::initializer_list<Z::IObject*>{helper_, names_, designators_, rules_, writer_, sdk_}) {
      object->Release();
    }
    link_->link.Detach();
    link_->Release();
    scope_.Ports()->Uninit(Z::QB::kServiceControl);
    Platform::Emu::Volumes::Instance().Clear();
    Platform::Emu::Volumes::Instance().ClearFileData();
  }
  PathServices(const PathServices&) = delete;
  PathServices& operator=(const PathServices&) = delete;

  Z::IObjectManager* Manager() const { return manager_; }
  Z::Paths::Helper* Helper() const { return helper_; }
  Z::Paths::ShortNames* Names() const { return names_; }
  Z::Paths::VolumeDesignators* Designators() const { return designators_; }
  FakeSDKRules* Rules() const { return rules_; }
  StandInSDK* SDK() const { return sdk_; }
  Platform::Emu::DriverEmulator& Driver() { return scope_.Driver(); }
  Z::DBSQLite::IDBHelperAsyncMgr* Writer() const { return writer_->GetHelperAsyncMgr(); }
  // The host folders of the data folder and of the volume's root.
  const TempFolder& Data() const { return data_; }
  const TempFolder& Volume() const { return volume_; }

  // A value under the system's Environment key; REG_EXPAND_SZ unless told otherwise.
  static void SetSystemVariable(const std::u16string& name, const std::u16string& value,
                                uint32_t type = Platform::kRegExpandSz) {
    ASSERT_EQ(Platform::RegSetKeyValueW(Platform::kHKeyLocalMachine, Platform::kSystemEnvironmentKey, name.c_str(),
                                        type, value.c_str(), static_cast<uint32_t>((value.size() + 1) * 2)),
              0u);
  }

 private:
  ZTest::TempRegistry registry_;
  DriverScope scope_;
  TempFolder data_;
  TempFolder volume_;
  Z::ObjectManager* manager_;
  StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  PortDriverLink* link_;
  FakeSDKRules* rules_;
  Z::Paths::VolumeDesignators* designators_;
  Z::Paths::ShortNames* names_;
  Z::Paths::Helper* helper_;
};

}  // namespace TestSupport
