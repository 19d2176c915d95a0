// The certificate provider over files of an emulated volume: signed and unsigned images, nested
// signatures, catalogs found by the system's search and by the database, and the SDK's check.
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

namespace {

using TestSupport::Bytes;
using TestSupport::Signing::Identity;
using Z::PropsProvider::Certificate;
using Z::PropsProvider::SignatureInfo;

constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume63";
constexpr char kCatalogFolder[] = "Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";

Bytes UnsignedPE(uint8_t seed = 0) {
  PEImageTests::PEFile file = PEImageTests::BuildPEFile({});
  file.bytes[file.section + 64] ^= seed;  // a byte of the code, so that images differ
  return file.bytes;
}

// One PKI for the whole suite: keys take a moment to make.
struct Pki {
  Identity root = Identity::Root("Quorvant Test Root");
  Identity signer = root.Issue("Quorvant Test Signer");
  Identity second = root.Issue("Second Signer");
  Identity expired = root.Issue("Expired Signer", -400, -30);
  Identity orgOnly = root.Issue("Only An Organisation", -1, 3650, "O");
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
    NewImage();
  }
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
  void EndImage() {
    props_->Release();
    EXPECT_EQ(object_->Release(), 0u) << "the provider keeps no reference";
  }
  // GetProps of a fresh image of the file.
  uint32_t Run(const char* path = "C:\\Tools\\app.exe") {
    EndImage();
    NewImage();
    EXPECT_EQ(props_->SetString("file.path", path), 0u);
    EXPECT_EQ(props_->SetUInt32("file.type", 2), 0u);
    return provider_->GetProps(object_, nullptr);
  }

  bool Available() const { return props_->GetBool("signature.available", nullptr, false); }
  bool Has(const char* name) const { return props_->Has(name); }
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
  static std::vector<Bytes> Sorted(std::vector<Bytes> items) {
    std::sort(items.begin(), items.end());
    return items;
  }

  static Pki* pki_;
  ZTest::TempRegistry registry_;
  TestSupport::TempFolder volume_;
  TestSupport::TempFolder roots_;
  TestSupport::TempFolder data_;
  ZTest::LogCapture log_;
  Certificate* provider_ = nullptr;
  Z::IObject* object_ = nullptr;
  Z::Props::IProps* props_ = nullptr;
};

Pki* CertificateProvider::pki_ = nullptr;

TEST_F(CertificateProvider, AValidEmbeddedSignatureGivesItsSignerAndChain) {
  Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer}));
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(Available());
  EXPECT_FALSE(Has("signature.cert_expired"));
  const Bytes leaf = pki_->signer.Der(), root = pki_->root.Der();
  using TestSupport::Signing::Sha1;
  using TestSupport::Signing::Sha256;
  EXPECT_EQ(Blobs("signature.sha1"), std::vector<Bytes>{Sha1(leaf)});
  EXPECT_EQ(Blobs("signature.sha256"), std::vector<Bytes>{Sha256(leaf)});
  EXPECT_EQ(Blobs("signature.recursive_sha1"), Sorted({Sha1(leaf), Sha1(root)}));
  EXPECT_EQ(Blobs("signature.recursive_sha256"), Sorted({Sha256(leaf), Sha256(root)}));
  EXPECT_EQ(Names(), std::vector<std::string>{"Quorvant Test Signer"});
  for (const char* name : {"signature.available", "signature.sha1", "signature.recursive_sha1", "signature.sha256",
                           "signature.recursive_sha256", "signature.issued_to"}) {
    EXPECT_EQ(props_->GetFlag(name, nullptr), 1u) << name;
  }
}

TEST_F(CertificateProvider, ExpiredCertificatesCountAsSignedAndAreFlaggedOnlyWhenNothingElseHolds) {
  struct Case {
    const char* what;
    std::vector<const Identity*> signers;
    bool expiredFlag;
    size_t signerCount;
  } cases[] = {
      {"only expired", {&pki_->expired}, true, 1},
      {"valid primary, expired nested", {&pki_->signer, &pki_->expired}, false, 2},
      {"expired primary, valid nested", {&pki_->expired, &pki_->second}, false, 2},
  };
  for (const Case& c : cases) {
    Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), c.signers));
    ASSERT_EQ(Run(), 0u) << c.what;
    EXPECT_TRUE(Available()) << c.what;
    EXPECT_EQ(Has("signature.cert_expired"), c.expiredFlag) << c.what;
    EXPECT_EQ(Blobs("signature.sha1").size(), c.signerCount) << c.what;
    EXPECT_EQ(Names().size(), c.signerCount) << c.what;
  }
}

TEST_F(CertificateProvider, BrokenOrUntrustedSignaturesAndUnlistedFilesAreNotSigned) {
  using TestSupport::Signing::SignOptions;
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"unsigned", UnsignedPE()},
      {"untrusted root", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->stranger})},
      {"bad signature", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer}, {}, SignOptions{.tamper = true})},
      {"other image digest",
       TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer}, {}, SignOptions{.wrongDigest = true})},
  };
  for (const Case& c : cases) {
    Write("Tools/app.exe", c.file);
    ASSERT_EQ(Run(), 0u) << c.what;
    EXPECT_TRUE(props_->IsType(Z::Props::kTypeBool, "signature.available")) << c.what;
    EXPECT_FALSE(Available()) << c.what;
    EXPECT_EQ(props_->Count(), 3u) << c.what << ": only the availability joins path and type";
  }
  // A signed file whose code changed after signing.
  Bytes changed = TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer});
  changed[0x210] ^= 0xFF;
  Write("Tools/app.exe", changed);
  ASSERT_EQ(Run(), 0u);
  EXPECT_FALSE(Available());
}

TEST_F(CertificateProvider, AFileListedInASignedCatalogIsSignedBeforeAndAfterTheDatabaseIsReady) {
  const Bytes image = UnsignedPE(7);
  Write("Tools/app.exe", image);
  WriteCatalog("other.cat", TestSupport::Signing::SignedCatalog({TestSupport::Hash(9)}, pki_->signer));
  WriteCatalog("app.cat", TestSupport::Signing::SignedCatalog(
                              {TestSupport::HexIdentifier(TestSupport::Signing::ImageHash(image, 0))}, pki_->second,
                              {.algorithm = TestSupport::kHexMembers}));
  // The system's search: the database has not been updated.
  ASSERT_FALSE(provider_->Database().IsReady());
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(Available());
  EXPECT_EQ(Names(), std::vector<std::string>{"Second Signer"});

  ASSERT_EQ(provider_->Database().Open((data_.Path() / "zcerts.db").string().c_str(), nullptr), 0u);
  ASSERT_EQ(provider_->Database().UpdateCatalogs(), 0u);
  ASSERT_TRUE(provider_->Database().IsReady());
  // Gone from the folder but still in the database: found there.
  std::filesystem::remove(volume_.Path() / kCatalogFolder / "other.cat");
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(Available());
  EXPECT_EQ(Names(), std::vector<std::string>{"Second Signer"});

  // A catalog signed under an untrusted root does not sign its members.
  WriteCatalog("app.cat", TestSupport::Signing::SignedCatalog({TestSupport::Signing::ImageHash(image, 0)},
                                                              pki_->stranger));
  ASSERT_EQ(Run(), 0u);
  EXPECT_FALSE(Available());
}

TEST_F(CertificateProvider, ASha256ListingIsFoundOnlyWhereTheSecondAcquireCallExists) {
  const Bytes image = UnsignedPE(3);
  Write("Tools/app.exe", image);
  WriteCatalog("app.cat",
               TestSupport::Signing::SignedCatalog({TestSupport::Signing::ImageHash(image, 1)}, pki_->signer));
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(Available());

  ASSERT_TRUE(Platform::Emu::SystemModules::Instance().RemoveProcedure(u"wintrust.dll", "CryptCATAdminAcquireContext2"));
  Certificate* withoutSha256 = Certificate::Create();
  std::swap(withoutSha256, provider_);
  withoutSha256->Release();
  EXPECT_EQ(provider_->Start(), 13u);
  Configure("{\"status\": 1}");
  ASSERT_EQ(Run(), 0u);
  EXPECT_FALSE(Available());
}

TEST_F(CertificateProvider, TheSdkCheckCountsOnlyValidSignatures) {
  struct Case {
    const char* what;
    Bytes file;
    uint32_t status;
    bool isSigned;
  } cases[] = {
      {"valid", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer}), 0, true},
      {"expired", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->expired}), 0, false},
      {"unsigned", UnsignedPE(), 0, false},
  };
  for (const Case& c : cases) {
    Write("Tools/app.exe", c.file);
    bool isSigned = true;
    SignatureInfo info;
    EXPECT_EQ(provider_->GetCertificates(u"C:\\Tools\\app.exe", &isSigned, &info), c.status) << c.what;
    EXPECT_EQ(isSigned, c.isSigned) << c.what;
    EXPECT_EQ(info.sha1Thumbprints.size(), c.isSigned ? 1u : 0u) << c.what;
  }
  bool isSigned = true;
  SignatureInfo info;
  EXPECT_EQ(provider_->GetCertificates(u"C:\\Tools\\missing.exe", &isSigned, &info), 13u);
  EXPECT_FALSE(isSigned);

  // A plain file listed in a catalog by the hash of its whole content.
  const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  Write("Tools/readme.txt", text);
  WriteCatalog("text.cat", TestSupport::Signing::SignedCatalog({TestSupport::Signing::Sha1(text)}, pki_->signer));
  EXPECT_EQ(provider_->GetCertificates(u"C:\\Tools\\readme.txt", &isSigned, &info), 0u);
  EXPECT_TRUE(isSigned);
}

TEST_F(CertificateProvider, TheDisplayNameFallsBackToTheOrganisation) {
  Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->orgOnly}));
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"Only An Organisation"});
}

TEST_F(CertificateProvider, KnownFactsAreNotComputedAgainButAnIncompleteSetIs) {
  Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer}));
  EndImage();
  NewImage();
  props_->SetString("file.path", "C:\\Tools\\app.exe");
  props_->SetBool("signature.available", false);
  EXPECT_EQ(provider_->GetProps(object_, nullptr), 0u);
  EXPECT_FALSE(Available()) << "a known false stays";

  props_->SetBool("signature.available", true);
  EXPECT_EQ(provider_->GetProps(object_, nullptr), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"Quorvant Test Signer"}) << "true without its arrays: computed again";
  props_->SetBool("signature.available", false);
  EXPECT_EQ(provider_->GetProps(object_, nullptr), 0u);
  EXPECT_FALSE(Available()) << "false is believed even beside arrays";
}

}  // namespace
