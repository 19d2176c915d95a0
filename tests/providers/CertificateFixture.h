/*
 * Mounts a temporary folder as an emulated C: for each test, puts one root certificate into a
 * trust-root folder, and starts and switches on a certificate provider. A test writes files or
 * catalogs through the host path, then Run replaces the image, names the file in its properties
 * and calls GetProps. The results stay in that image's properties, and the reading helpers copy
 * them out. The keys and certificates are shared by the whole suite, while the volume, provider
 * and image belong to one test.
 */
#pragma once
// Files on an emulated C: for the certificate provider: images signed by a test PKI (a root in
// the trust-root folder, signers under it, a stranger under a root of its own), catalogs in the
// system's catalog folder, and a provider switched on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/emu/Authenticode.h"
#include "platform/emu/SystemModules.h"
#include "platform/emu/Volumes.h"
#include "process/Image.h"
#include "providers/Certificate.h"
#include "sdk/QueryInterface.h"
#include "tests/providers/PEImageFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/JsonValue.h"
#include "tests/support/SignedFiles.h"
#include "tests/support/TempFolder.h"
#include "values/IProps.h"

namespace CertificateTests {

using TestSupport::Bytes;
using TestSupport::Signing::Identity;
using Z::PropsProvider::Certificate;
using Z::PropsProvider::SignatureInfo;

// The volume is added and removed under this name, and the SDK check test spells it out again in a
// device path, so both must change together.
constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume63";
// Relative to the volume's host folder, hence the forward slashes and no drive letter.
constexpr char kCatalogFolder[] = "Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";

// Seed 0 leaves the built file as it is. Any other seed changes one hashed byte, so a catalog
// listing one image does not match another.
inline Bytes UnsignedPE(uint8_t seed = 0) {
  PEImageTests::PEFile file = PEImageTests::BuildPEFile({});
  file.bytes[file.section + 64] ^= seed;  // a hashed header byte, so that images differ
  return file.bytes;
}

// One PKI for the whole suite: keys take a moment to make.
struct Pki {
  // Members are initialised in declaration order, so the root has to stay above the identities it
  // issues.
  Identity root = Identity::Root("Quorvant Test Root");
  Identity signer = root.Issue("Quorvant Test Signer");
  Identity second = root.Issue("Second Signer");
  // Both ends of this validity window lie in the past.
  Identity expired = root.Issue("Expired Signer", -400, -30);
  // The validity is spelled out here only to reach the last argument, which puts the name into the
  // organisation attribute.
  Identity orgOnly = root.Issue("Only An Organisation", -1, 3650, "O");
  // Its root is never written to the trust-root folder, so the chain ends at an untrusted
  // certificate.
  Identity stranger = Identity::Root("Stranger Root").Issue("Stranger Signer");
};

class CertificateProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    // WriteHost creates no folders, so both targets must exist before a test writes.
    std::filesystem::create_directories(volume_.Path() / kCatalogFolder);
    std::filesystem::create_directories(volume_.Path() / "Tools");
    Platform::Emu::VolumeConfig config;
    config.deviceName = kDevice;
    config.driveLetter = u'C';
    config.hostFolder = volume_.Path().string();
    config.journalId = 0x5151;
    config.firstUsn = 0x100;
    ASSERT_EQ(Platform::Emu::Volumes::Instance().Add(config), 0u);
    WriteHost(roots_.Path() / "root.cer", pki_->root.Der());
    Platform::Emu::Authenticode::SetTrustRootFolder(roots_.Path().string());
    provider_ = Certificate::Create();
    ASSERT_NE(provider_, nullptr);
    // Resolves the system procedures; without an SDK the database stays closed.
    EXPECT_EQ(provider_->Start(), 13u);
    Configure("{\"status\": 1}");
    // Run and TearDown both begin by releasing the current image, so there has to be one from the
    // start.
    NewImage();
  }
  // The image goes first and the provider second; then the process-wide emulation state is undone,
  // including procedures a test removed, so that the next test can add the same volume again.
  void TearDown() override {
    EndImage();
    provider_->Release();
    Platform::Emu::Authenticode::SetTrustRootFolder("");
    Platform::Emu::SystemModules::Instance().Restore();
    Platform::Emu::Volumes::Instance().Remove(kDevice);
  }

  static void WriteHost(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void Write(const std::string& name, const Bytes& bytes) { WriteHost(volume_.Path() / name, bytes); }
  void WriteCatalog(const std::string& name, const Bytes& bytes) {
    WriteHost(volume_.Path() / kCatalogFolder / name, bytes);
  }

  void Configure(const std::string& json) {
    TestSupport::JsonValue config(json);
    ASSERT_EQ(provider_->UpdateConfig(config.get()), 0u);
  }
  void NewImage() {
    object_ = Z::Image::Image::Create(nullptr);
    ASSERT_NE(object_, nullptr);
    props_ = Z::QueryInterface<Z::Props::IProps>(object_);
  }
  // The object is released last because its returned count is the one checked: 0 means nobody else
  // still holds the image.
  void EndImage() {
    props_->Release();
    EXPECT_EQ(object_->Release(), 0u) << "the provider keeps no reference";
  }
  // GetProps of a fresh image of the file.
  uint32_t Run(const char* path = "C:\\Tools\\app.exe") {
    // Properties set earlier are lost here, so a test that needs preset values calls GetProps
    // itself.
    EndImage();
    NewImage();
    EXPECT_EQ(props_->SetString("file.path", path), 0u);
    EXPECT_EQ(props_->SetUInt32("file.type", 2), 0u);
    return provider_->GetProps(object_, nullptr);
  }

  // A missing property and a stored false both read as false; IsType tells them apart.
  bool Available() const { return props_->GetBool("signature.available", nullptr, false); }
  bool Has(const char* name) const { return props_->Has(name); }
  // Copies the bytes, so the result outlives the image that the next Run releases. A missing array
  // gives an empty vector.
  std::vector<Bytes> Blobs(const char* name) const {
    std::vector<Bytes> out;
    const Z::Props::View* view = props_->GetBlobArray(name, nullptr, nullptr);
    if (view == nullptr) return out;
    for (uint16_t i = 0; i < view->length; ++i) out.emplace_back(view->Items()[i].Bytes(), view->Items()[i].Bytes() + view->Items()[i].length);
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    const Z::Props::View* view = props_->GetStringArray("signature.issued_to", nullptr, nullptr);
    if (view == nullptr) return out;
    for (uint16_t i = 0; i < view->length; ++i) out.emplace_back(view->Items()[i].Chars(), view->Items()[i].length);
    return out;
  }
  // Applied to expected values only, so the provider itself must store the recursive arrays in
  // ascending byte order.
  static std::vector<Bytes> Sorted(std::vector<Bytes> items) {
    std::sort(items.begin(), items.end());
    return items;
  }

  static inline Pki* pki_ = nullptr;
  ZTest::TempRegistry registry_;
  TestSupport::TempFolder volume_;
  TestSupport::TempFolder roots_;
  TestSupport::TempFolder data_;
  ZTest::LogCapture log_;
  Certificate* provider_ = nullptr;
  Z::IObject* object_ = nullptr;
  Z::Props::IProps* props_ = nullptr;
};

}  // namespace CertificateTests
