// The certificate provider serves many callers at once while configurations arrive: each check
// keeps its trust state and its findings in the call, and the settings are copied under a
// shared lock.
#include <atomic>

#include "tests/providers/CertificateFixture.h"
#include "tests/support/RunTogether.h"

namespace CertificateTests {
namespace {

TEST_F(CertificateProvider, ChecksOfSignedAndCatalogedFilesRunTogetherWhileSettingsChange) {
  Write("Tools/app.exe", TestSupport::Signing::SignPE(UnsignedPE(), {&pki_->signer, &pki_->expired}));
  const Bytes listed = UnsignedPE(5);
  Write("Tools/listed.exe", listed);
  WriteCatalog("listed.cat",
               TestSupport::Signing::SignedCatalog({TestSupport::Signing::ImageHash(listed, 0)}, pki_->second));
  ASSERT_EQ(provider_->Database().Open((data_.Path() / "zcerts.db").string().c_str(), nullptr), 0u);

  constexpr int kThreads = 5;
  constexpr int kRounds = 6;
  std::atomic<int> signedAnswers{0};
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      if (t == 0) {
        TestSupport::JsonValue config(round % 2 == 0 ? R"({"status": 1, "vacuum_timeout": 5})"
                                                     : R"({"status": 1, "vacuum_timeout": -1})");
        EXPECT_EQ(provider_->UpdateConfig(config.get()), 0u);
        // The update makes the database ready halfway, so later checks search it instead.
        if (round == kRounds / 2) {
          EXPECT_EQ(provider_->Database().UpdateCatalogs(), 0u);
        }
        continue;
      }
      Z::IObject* object = Z::Image::Image::Create(nullptr);
      auto* props = Z::QueryInterface<Z::Props::IProps>(object);
      props->SetString("file.path", (t + round) % 2 == 0 ? "C:\\Tools\\app.exe" : "C:\\Tools\\listed.exe");
      EXPECT_EQ(provider_->GetProps(object, nullptr), 0u);
      if (props->GetBool("signature.available", nullptr, false)) signedAnswers.fetch_add(1);
      props->Release();
      object->Release();
      bool isSigned = false;
      SignatureInfo info;
      EXPECT_EQ(provider_->GetCertificates(u"C:\\Tools\\app.exe", &isSigned, &info), 0u);
      EXPECT_TRUE(isSigned);
    }
  });
  EXPECT_EQ(signedAnswers.load(), (kThreads - 1) * kRounds);
}

}  // namespace
}  // namespace CertificateTests
