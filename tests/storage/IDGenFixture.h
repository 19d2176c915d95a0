#pragma once
// The identifier generator as the SDK starts it: beside the SDK (a data folder), the shared
// writer and the driver link, which reaches the emulated driver through the port client, so that
// the driver's start time is its option 152.
//
//   IDGenHost host;                     // the driver starts at kDriverStart
//   ASSERT_EQ(host.Start(), 0u);
//   uint64_t id = 0;
//   host.Gen().GetID(&id, "domain", "ab", 2);
//   host.Restart();                     // a new generator over the same file
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/emu/DriverEmulator.h"
#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "storage/IDGen.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/DriverScope.h"
#include "tests/support/PortDriverLink.h"
#include "tests/support/StandInSDK.h"
#include "tests/support/TempFolder.h"

namespace ZTest {

inline constexpr uint64_t kDriverStart = 0x01DA000012345678;

class IDGenHost {
 public:
  // Without `withLink` no driver link is in the manager.
  explicit IDGenHost(bool withLink = true)
      : manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)) {
    sdk_->folder = TestSupport::Wide(folder_.Path().string());
    EXPECT_EQ(writer_->Start(), 0u);
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
    if (withLink) {
      EXPECT_EQ(scope_.Ports()->Init(Z::QB::kServiceControl), 0u);
      link_ = TestSupport::PortDriverLink::Make(nullptr);
      link_->link.Attach(scope_.Ports());
      manager_->AddObject(link_);
    }
    SetDriverStart(kDriverStart);
    Renew();
  }
  ~IDGenHost() {
    Drop();
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    if (link_ != nullptr) {
      link_->link.Detach();
      link_->Release();
      scope_.Ports()->Uninit(Z::QB::kServiceControl);
    }
    writer_->Release();
    sdk_->Release();
  }
  IDGenHost(const IDGenHost&) = delete;
  IDGenHost& operator=(const IDGenHost&) = delete;

  Z::Util::IDGen& Gen() { return *gen_; }
  TestSupport::StandInSDK& SDK() { return *sdk_; }
  Platform::Emu::DriverEmulator& Driver() { return scope_.Driver(); }
  std::string FilePath() const { return folder_ / "zids.db"; }
  void SetDriverStart(uint64_t time) { scope_.Driver().SetOption(152, time); }

  uint32_t Start() { return gen_->Start(); }
  // Stops the generator and starts a new one over the same file, as the next run of the SDK.
  uint32_t Restart() {
    Drop();
    Renew();
    return Start();
  }
  // The generator's answer, 0 when it failed.
  uint64_t Id(const std::string& domain, const std::string& data) {
    uint64_t id = 0;
    return gen_->GetID(&id, domain.c_str(), data.data(), data.size()) == 0 ? id : 0;
  }
  // The bytes of an identifier, or "<status>".
  std::string Data(const std::string& domain, uint64_t id) {
    Z::Util::IIDGen::IData* data = nullptr;
    const uint32_t status = gen_->GetData(domain.c_str(), id, &data);
    if (status != 0) return "<" + std::to_string(status) + ">";
    std::string bytes(static_cast<const char*>(data->Data()), data->Size());
    data->Release();
    return bytes;
  }

 private:
  void Renew() {
    gen_ = Z::Util::IDGen::Make(nullptr);
    manager_->AddObject(gen_);
  }
  void Drop() {
    if (gen_ == nullptr) return;
    gen_->Stop();
    manager_->RemoveObject(Z::Util::IDGen::kClassId);
    gen_->Release();
    gen_ = nullptr;
  }

  TestSupport::DriverScope scope_;
  TempRegistry registry_;
  TestSupport::TempFolder folder_;
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  TestSupport::PortDriverLink* link_ = nullptr;
  Z::Util::IDGen* gen_ = nullptr;
};

}  // namespace ZTest
