// The certificate provider over files of an emulated volume: signed and unsigned images, nested
// signatures, catalogs found by the system's search and by the database, and the SDK's check.
#include "tests/providers/CertificateFixture.h"

namespace CertificateTests {
namespace {

using TestSupport::Bytes;
using TestSupport::Signing::Identity;
using Z::PropsProvider::Certificate;
using Z::PropsProvider::SignatureInfo;

TEST_F(CertificateProvider, AValidEmbeddedSignatureGivesItsSignerAndChain) {
  // The signer is issued directly by the trusted root, so the complete chain has two certificates.
  Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer}));
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(Available());
  EXPECT_FALSE(Has("signature.cert_expired"));
  // The thumbprints are digests of the whole encoded certificate, not of the signed file.
  const Bytes leaf = pki_->signer.Der(), root = pki_->root.Der();
  using TestSupport::Signing::Sha1;
  using TestSupport::Signing::Sha256;
  EXPECT_EQ(Blobs("signature.sha1"), std::vector<Bytes>{Sha1(leaf)});
  EXPECT_EQ(Blobs("signature.sha256"), std::vector<Bytes>{Sha256(leaf)});
  // The plain arrays hold the signer alone, while the recursive ones hold the signer and its root,
  // ordered by digest bytes and not by place in the chain.
  EXPECT_EQ(Blobs("signature.recursive_sha1"), Sorted({Sha1(leaf), Sha1(root)}));
  EXPECT_EQ(Blobs("signature.recursive_sha256"), Sorted({Sha256(leaf), Sha256(root)}));
  EXPECT_EQ(Names(), std::vector<std::string>{"Quorvant Test Signer"});
  // All six properties written for a signed file must carry flag 1.
  for (const char* name : {"signature.available", "signature.sha1", "signature.recursive_sha1", "signature.sha256",
                           "signature.recursive_sha256", "signature.issued_to"}) {
    EXPECT_EQ(props_->GetFlag(name, nullptr), 1u) << name;
  }
}

TEST_F(CertificateProvider, ExpiredCertificatesCountAsSignedAndAreFlaggedOnlyWhenNothingElseHolds) {
  // The first identity makes the primary signature and the later ones are nested. Expired signers
  // are still counted and named: an expired primary with a valid nested signature gives two
  // entries and no expired flag, since one valid signature is enough to keep the flag away.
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
    // The test is for presence, because the property is left out altogether when a valid signature
    // exists.
    EXPECT_EQ(Has("signature.cert_expired"), c.expiredFlag) << c.what;
    EXPECT_EQ(Blobs("signature.sha1").size(), c.signerCount) << c.what;
    EXPECT_EQ(Names().size(), c.signerCount) << c.what;
  }
}

TEST_F(CertificateProvider, BrokenOrUntrustedSignaturesAndUnlistedFilesAreNotSigned) {
  using TestSupport::Signing::SignOptions;
  // In each case the provider must answer 0 with a stored false: a signature that does not hold is
  // a result, not an error of the call.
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
    // Available also reads false when nothing was stored, so the type check is what proves that an
    // answer was written.
    EXPECT_TRUE(props_->IsType(Z::Props::kTypeBool, "signature.available")) << c.what;
    EXPECT_FALSE(Available()) << c.what;
    // Run sets the path and the type, and the availability makes three. Empty signer arrays would
    // raise the count.
    EXPECT_EQ(props_->Count(), 3u) << c.what << ": only the availability joins path and type";
  }
  // A signed file whose code changed after signing.
  Bytes changed = TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer});
  // XOR with 0xFF changes the byte whatever it held, so the image hash no longer equals the one
  // inside the signature. The offset must stay within the hashed part of the file.
  changed[0x210] ^= 0xFF;
  Write("Tools/app.exe", changed);
  ASSERT_EQ(Run(), 0u);
  EXPECT_FALSE(Available());
}

TEST_F(CertificateProvider, AFileListedInASignedCatalogIsSignedBeforeAndAfterTheDatabaseIsReady) {
  // The image has no embedded signature, so a positive answer can only come from a catalog.
  const Bytes image = UnsignedPE(7);
  Write("Tools/app.exe", image);
  // Lists an unrelated hash and is signed by another identity, so the signer's name below tells
  // which catalog was matched.
  WriteCatalog("other.cat", TestSupport::Signing::SignedCatalog({TestSupport::Hash(9)}, pki_->signer));
  // The member is named by the hash written as hexadecimal text instead of raw bytes, a form both
  // the system's search and the database must match.
  WriteCatalog("app.cat", TestSupport::Signing::SignedCatalog(
                              {TestSupport::HexIdentifier(TestSupport::Signing::ImageHash(image, 0))}, pki_->second,
                              {.algorithm = TestSupport::kHexMembers}));
  // The system's search: the database has not been updated.
  ASSERT_FALSE(provider_->Database().IsReady());
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(Available());
  EXPECT_EQ(Names(), std::vector<std::string>{"Second Signer"});

  // Opening alone does not make the database ready; it takes UpdateCatalogs to read the catalog
  // folder.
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
  // The catalog was overwritten and the database not updated again, so a listing recorded earlier
  // is not enough: the catalog's present signature decides.
  ASSERT_EQ(Run(), 0u);
  EXPECT_FALSE(Available());
}

TEST_F(CertificateProvider, ASha256ListingIsFoundOnlyWhereTheSecondAcquireCallExists) {
  const Bytes image = UnsignedPE(3);
  Write("Tools/app.exe", image);
  // Only the SHA-256 image hash is listed, so a search by SHA-1 finds nothing.
  WriteCatalog("app.cat",
               TestSupport::Signing::SignedCatalog({TestSupport::Signing::ImageHash(image, 1)}, pki_->signer));
  ASSERT_EQ(Run(), 0u);
  EXPECT_TRUE(Available());

  // The older acquire call cannot choose a hash algorithm and works with SHA-1 only. Procedures
  // are resolved in Start, so the removal is tested with a new provider, not with the one already
  // started.
  ASSERT_TRUE(Platform::Emu::SystemModules::Instance().RemoveProcedure(u"wintrust.dll", "CryptCATAdminAcquireContext2"));
  Certificate* withoutSha256 = Certificate::Create();
  // The swap leaves the new provider in the fixture, where TearDown releases it, and the old one
  // in the local variable for release here.
  std::swap(withoutSha256, provider_);
  withoutSha256->Release();
  EXPECT_EQ(provider_->Start(), 13u);
  // A new provider starts switched off; without this the result would be false for the wrong
  // reason.
  Configure("{\"status\": 1}");
  ASSERT_EQ(Run(), 0u);
  EXPECT_FALSE(Available());
}

TEST_F(CertificateProvider, TheSdkCheckCountsOnlyValidSignatures) {
  // Unlike GetProps, this check does not count an expired signature: it answers 0 with isSigned
  // false and returns no thumbprints.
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
    // Set to true beforehand, so that the unsigned cases pass only if the call writes false.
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
  // A device path is opened natively.
  Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer}));
  // The same file as under C:, now named through the volume's device name.
  EXPECT_EQ(provider_->GetCertificates(u"\\Device\\HarddiskVolume63\\Tools\\app.exe", &isSigned, &info), 0u);
  EXPECT_TRUE(isSigned);

  // A plain file listed in a catalog by the hash of its whole content.
  const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  Write("Tools/readme.txt", text);
  // GetProps refuses a file marked as no image, but this call has no such limit, so a text file
  // can be signed through a catalog too.
  WriteCatalog("text.cat", TestSupport::Signing::SignedCatalog({TestSupport::Signing::Sha1(text)}, pki_->signer));
  EXPECT_EQ(provider_->GetCertificates(u"C:\\Tools\\readme.txt", &isSigned, &info), 0u);
  EXPECT_TRUE(isSigned);
}

TEST_F(CertificateProvider, TheDisplayNameFallsBackToTheOrganisation) {
  // This certificate has an organisation but no common name.
  Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->orgOnly}));
  ASSERT_EQ(Run(), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"Only An Organisation"});
}

TEST_F(CertificateProvider, KnownFactsAreNotComputedAgainButAnIncompleteSetIs) {
  Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer}));
  // Run would start a new image and lose the preset availability, so the steps are done by hand
  // and GetProps is called directly.
  EndImage();
  NewImage();
  props_->SetString("file.path", "C:\\Tools\\app.exe");
  // The file really is signed, so computing it again would turn this value into true.
  props_->SetBool("signature.available", false);
  EXPECT_EQ(provider_->GetProps(object_, nullptr), 0u);
  EXPECT_FALSE(Available()) << "a known false stays";

  // True promises signer arrays, and none are stored yet, so the provider has to read the file
  // after all.
  props_->SetBool("signature.available", true);
  EXPECT_EQ(provider_->GetProps(object_, nullptr), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"Quorvant Test Signer"}) << "true without its arrays: computed again";
  // The arrays from the previous step are still there. The stored false wins over them and the
  // file is not examined again.
  props_->SetBool("signature.available", false);
  EXPECT_EQ(provider_->GetProps(object_, nullptr), 0u);
  EXPECT_FALSE(Available()) << "false is believed even beside arrays";
}

}  // namespace
}  // namespace CertificateTests
