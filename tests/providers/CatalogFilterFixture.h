#pragma once
// The certificate provider started among the path services (C: reported by the driver, the
// shared writer, a stand-in SDK rule layer), with NtClose records of catalog files for its
// catalog-change filter and the driver's sections over them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/Operation.h"
#include "platform/Files.h"
#include "providers/Certificate.h"
#include "sdk/ISDKInternal.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/CatalogBuilder.h"
#include "tests/support/PathServices.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/RecordBuilder.h"

namespace CertificateTests {

using TestSupport::Bytes;
using TestSupport::TypedValue;
using Z::PropsProvider::Certificate;

constexpr char kCatalogFolder[] = "Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
constexpr char16_t kFolderNt[] = u"\\Device\\HarddiskVolume1\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
constexpr char16_t kFolderDos[] = u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";

class NoSupervisor final : public TestSupport::QuietPlugin<NoSupervisor, Z::SDK::ISDKInternal> {
 public:
  static constexpr const char* kClassId = "Z.Test.NoSupervisor";
  uint32_t GetPropInfo(Z::IObject*, const char*, uint32_t*, void*) override { return 0; }
  uint32_t GetState() override { return 0; }
};

// The NtClose pre-operation the driver reports for a closed file.
struct Close {
  std::u16string ntPath;
  std::u16string volume = std::u16string(u"\\??\\Volume") + TestSupport::kSystemGuid;
  uint64_t fileId = 0x11, usn = 0x22;
  uint64_t idLow = 0x0A0B0C0D, idHigh = 7;
  uint32_t values = Certificate::kNtCloseValueCount;
  uint64_t classId = 1, operationId = 4;
};

inline TestSupport::BuiltRecord CloseRecord(const Close& c) {
  TestSupport::RecordBuilder builder;
  builder.Class(c.classId).Id(c.operationId).Pre().Process(4);
  for (uint32_t i = 0; i < c.values; ++i) {
    switch (i) {
      case 7: builder.Value(TypedValue::WString(c.volume)); break;
      case 9: builder.Value(TypedValue::WString(c.ntPath)); break;
      case 10: builder.Value(TypedValue::WString(u"cat")); break;
      case 13: builder.Value(TypedValue::UInt64(c.fileId)); break;
      case 14: builder.Value(TypedValue::UInt64(c.usn)); break;
      case 21: builder.Value(TypedValue::UInt32(static_cast<uint32_t>(c.idHigh))); break;
      case 22: builder.Value(TypedValue::UInt64(c.idLow)); break;
      default: builder.Value(TypedValue::NotSet()); break;
    }
  }
  return builder.Build();
}

class CatalogFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(services_.Volume().Path() / kCatalogFolder);
    WriteCatalog("seed.cat", TestSupport::Catalog({TestSupport::Hash(1)}));
    Platform::Emu::Volumes::Instance().ByDevice(u"\\Device\\HarddiskVolume1")->ResetJournal(0x7777, 0x100);
    supervisor_ = NoSupervisor::Make(nullptr);
    provider_ = Certificate::Create();
    services_.Manager()->AddObject(supervisor_);
    services_.Manager()->AddObject(provider_);
    ASSERT_EQ(provider_->PreStart(), 0u);
    ASSERT_EQ(provider_->Start(), 0u);
    ASSERT_TRUE(provider_->Database().IsReady());
    ASSERT_EQ(provider_->PostStart(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(provider_->Stop(), 0u);
    provider_->Release();
    supervisor_->Release();
  }

  void WriteCatalog(const std::string& name, const Bytes& bytes) {
    std::ofstream(services_.Volume().Path() / kCatalogFolder / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The driver knows the closed file by the record's identity.
  void Known(const Close& c, const std::u16string& dosPath) {
    uint8_t id[16] = {};
    std::memcpy(id, &c.idLow, 8);
    std::memcpy(id + 8, &c.idHigh, 8);
    services_.Driver().AddScanObject(id, c.ntPath, dosPath);
  }
  // `release`: close the driver's sections afterwards (no other call may be using one then).
  uint32_t Filter(const Close& c, const char* name = Certificate::kRuleName, bool release = true) {
    const TestSupport::BuiltRecord record = CloseRecord(c);
    Z::QB::Operation operation(record.Record(), record.Size());
    uint32_t result = 0, state = 0;
    uint64_t flags = 0;
    // A fresh worker slot each call, as each message of the driver has one.
    const uint32_t status = provider_->OnFilter(name, Certificate::kRuleFilter, &operation, true, ++worker_, false, 1,
                                                1, 2, &result, &state, &flags);
    EXPECT_EQ(result, 0u) << "no verdict";
    if (release) ReleaseSections();
    return status;
  }
  // What the hub does once the message is answered: the section the driver made goes.
  void ReleaseSections() {
    for (Platform::HANDLE handle : services_.Driver().IssuedHandles()) Platform::CloseHandle(handle);
  }
  std::u16string Find(const Bytes& hash) {
    provider_->Database().GetWriter()->FlushAsyncOperations(&provider_->Database());
    Z::WString path;
    if (provider_->Database().FindCatalogInDatabase(hash.data(), static_cast<uint32_t>(hash.size()), path) != 0)
      return u"<none>";
    return std::u16string(path.begin(), path.end());
  }

  TestSupport::PathServices services_;
  NoSupervisor* supervisor_ = nullptr;
  Certificate* provider_ = nullptr;
  std::atomic<uint32_t> worker_{0};
};

}  // namespace CertificateTests
