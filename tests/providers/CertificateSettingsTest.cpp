// What the certificate provider decides before it reads a file: its configuration, the files it
// refuses, the switch and the route bits, and the refusals of its catalog search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/Image.h"
#include "providers/Certificate.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/JsonValue.h"
#include "values/IProps.h"

namespace {

using Z::PropsProvider::Certificate;

// Takes the provider only as far as PreStart and mounts no volume, so the statuses expected here
// come from its settings, argument checks and a failed opening rather than from the content of a
// file.
class CertificateSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = Certificate::Create();
    ASSERT_NE(provider_, nullptr);
    ASSERT_EQ(provider_->PreStart(), 0u);
    object_ = Z::Image::Image::Create(nullptr);
    props_ = Z::QueryInterface<Z::Props::IProps>(object_);
    // Neither size nor type is set. Their absence is no reason for refusal: with no route enabled
    // such an image answers 18, not 19.
    props_->SetString("file.path", "C:\\Tools\\app.exe");
  }
  void TearDown() override {
    props_->Release();
    EXPECT_EQ(object_->Release(), 0u);
    provider_->Release();
  }
  uint32_t Configure(const std::string& json) {
    TestSupport::JsonValue config(json);
    return provider_->UpdateConfig(config.get());
  }

  Certificate* provider_ = nullptr;
  Z::IObject* object_ = nullptr;
  Z::Props::IProps* props_ = nullptr;
};

TEST_F(CertificateSettings, ConfigurationValuesOutOfRangeTakeTheirDefaults) {
  // These defaults are the base from which each expected result below is built.
  const Certificate::Settings start = provider_->ReadSettings();
  EXPECT_FALSE(start.status);
  EXPECT_EQ(start.flags, 2u);
  EXPECT_EQ(start.vacuumTimeout, 90000);
  EXPECT_EQ(start.vacuumThreshold, 20.0);
  EXPECT_EQ(start.vacuumInterval, 1209600);

  // Each function gets a copy of the defaults and sets the fields its JSON should decide, so the
  // comparison also catches a key that disturbs another setting. A timeout of -1 is kept while -5
  // falls back to 90000, flags 7 loses its lowest bit and becomes 6, and a status of false counts
  // as on because only the integer 0 switches off.
  struct Case {
    const char* json;
    Certificate::Settings (*expect)(Certificate::Settings);
  } cases[] = {
      {R"({"vacuum_threshold": 150})", [](Certificate::Settings s) { s.vacuumThreshold = 20.0; return s; }},
      {R"({"vacuum_threshold": 35.5})", [](Certificate::Settings s) { s.vacuumThreshold = 35.5; return s; }},
      {R"({"vacuum_threshold": -0.5})", [](Certificate::Settings s) { s.vacuumThreshold = 20.0; return s; }},
      {R"({"vacuum_timeout": -5})", [](Certificate::Settings s) { s.vacuumTimeout = 90000; return s; }},
      {R"({"vacuum_timeout": -1})", [](Certificate::Settings s) { s.vacuumTimeout = -1; return s; }},
      {R"({"vacuum_timeout": 0})", [](Certificate::Settings s) { s.vacuumTimeout = 0; return s; }},
      {R"({"vacuum_interval": -3})", [](Certificate::Settings s) { s.vacuumInterval = 1209600; return s; }},
      {R"({"async_cat_priority": 5})", [](Certificate::Settings s) { s.asyncPriority = 0; return s; }},
      {R"({"async_cat_priority": 1, "async_cat_status": 1, "async_cat_due_time": 60000})",
       [](Certificate::Settings s) { s.asyncPriority = 1; s.asyncUpdate = true; s.asyncDueTime = 60000; return s; }},
      {R"({"flags": 7})", [](Certificate::Settings s) { s.flags = 6; return s; }},
      {R"({"flags": "x"})", [](Certificate::Settings s) { s.flags = 2; return s; }},
      {R"({"status": false})", [](Certificate::Settings s) { s.status = true; return s; }},
      {R"({"status": 0})", [](Certificate::Settings s) { s.status = false; return s; }},
  };
  for (const Case& c : cases) {
    // Returns the settings to their defaults, so that a case does not inherit values from the one
    // before.
    ASSERT_EQ(provider_->PreStart(), 0u);
    ASSERT_EQ(Configure(c.json), 0u) << c.json;
    const Certificate::Settings got = provider_->ReadSettings();
    const Certificate::Settings want = c.expect(start);
    EXPECT_EQ(got.status, want.status) << c.json;
    EXPECT_EQ(got.flags, want.flags) << c.json;
    EXPECT_EQ(got.vacuumTimeout, want.vacuumTimeout) << c.json;
    EXPECT_EQ(got.vacuumThreshold, want.vacuumThreshold) << c.json;
    EXPECT_EQ(got.vacuumInterval, want.vacuumInterval) << c.json;
    EXPECT_EQ(got.asyncUpdate, want.asyncUpdate) << c.json;
    EXPECT_EQ(got.asyncPriority, want.asyncPriority) << c.json;
    EXPECT_EQ(got.asyncDueTime, want.asyncDueTime) << c.json;
  }
  // The value 5 differs from the default 90000, so finding it after the refusal shows that the
  // last accepted settings are kept rather than reset.
  ASSERT_EQ(Configure(R"({"vacuum_timeout": 5})"), 0u);
  EXPECT_EQ(Configure("[1, 2]"), 16u);
  EXPECT_EQ(provider_->ReadSettings().vacuumTimeout, 5) << "a refused configuration changes nothing";
}

TEST_F(CertificateSettings, FilesOutsideItsRemitAndSwitchedOffRunsComputeNothing) {
  ZTest::LogCapture log;
  // Being switched off is no failure: the call answers 0 and leaves only a message in the log.
  EXPECT_EQ(provider_->GetProps(object_, nullptr), 0u) << "off after the start";
  ASSERT_FALSE(log.Messages().empty());
  EXPECT_EQ(log.Messages()[0], "GetPropInfo do not retrieve signature.* C:\\Tools\\app.exe");
  EXPECT_EQ(log.Levels()[0], 4u);
  EXPECT_TRUE(log.Errors().empty());

  // On but without a route, the provider gets past its checks and then stops with 18. The cases
  // below use this to tell an accepted file from a refused one.
  ASSERT_EQ(Configure(R"({"status": 1, "flags": 0})"), 0u);
  EXPECT_EQ(provider_->GetProps(object_, nullptr), 18u) << "no route";
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"GetFileSignaturesEx error 18"});

  // With no route enabled, 18 means the file passed the checks and 19 means it was refused. The
  // limit is inclusive: 268435456 bytes gives 18 and 268435457 gives 19. A stored false
  // availability ends the call with 0 before the missing route matters.
  struct Case {
    const char* what;
    void (*set)(Z::Props::IProps*);
    uint32_t status;
  } cases[] = {
      {"a file of 256 MiB + 1", [](Z::Props::IProps* p) { p->SetUInt64("file.size", 268435457); }, 19},
      {"a file that is no image", [](Z::Props::IProps* p) { p->SetUInt32("file.type", 0); }, 19},
      {"a path that is no text", [](Z::Props::IProps* p) { p->SetUInt32("file.path", 1); }, 19},
      {"a file of 256 MiB", [](Z::Props::IProps* p) { p->SetUInt64("file.size", 268435456); }, 18},
      {"known unsigned", [](Z::Props::IProps* p) { p->SetBool("signature.available", false); }, 0},
  };
  for (const Case& c : cases) {
    c.set(props_);
    EXPECT_EQ(provider_->GetProps(object_, nullptr), c.status) << c.what;
    // Clearing removes what the case set, and the path is put back because one case replaces it
    // with a number.
    props_->Clear();
    props_->SetString("file.path", "C:\\Tools\\app.exe");
  }
  EXPECT_EQ(provider_->GetProps(nullptr, nullptr), 16u);
  // The one property left is the path restored at the end of the loop.
  EXPECT_EQ(props_->Count(), 1u) << "nothing written";
}

TEST_F(CertificateSettings, TheSystemSearchTakesOnlySha1AndSha256Hashes) {
  ZTest::LogCapture log;
  // Sixteen bytes is neither the 20 of SHA-1 nor the 32 of SHA-256, so the length alone causes the
  // refusal.
  const uint8_t hash[16] = {};
  Z::WString catalog;
  EXPECT_EQ(provider_->FindCatalogInSystem(u"C:\\x.exe", hash, sizeof hash, catalog), 16u);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Invalid hash size(16) path(C:\\x.exe)"});
  EXPECT_TRUE(catalog.empty());
}

TEST_F(CertificateSettings, TheFilterAnswersOnlyForItsOwnRule) {
  ZTest::LogCapture log;
  // The same empty arguments give 17 under a foreign name and 16 under the provider's own, so the
  // name is checked before the arguments.
  EXPECT_EQ(provider_->OnFilter("other", "x", nullptr, true, 0, false, 0, 0, 0, nullptr, nullptr, nullptr), 17u);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"OnFilter error 17 name other"});
  EXPECT_EQ(provider_->OnFilter(Certificate::kRuleName, "x", nullptr, true, 0, false, 0, 0, 0, nullptr, nullptr,
                                nullptr),
            16u);
}

TEST_F(CertificateSettings, TheSdkCheckOfAMissingFileFailsToOpen) {
  ZTest::LogCapture log;
  // Starts as true, so the check below proves that a failed call writes false.
  bool isSigned = true;
  Z::PropsProvider::SignatureInfo info;
  EXPECT_EQ(provider_->GetCertificates(u"C:\\no such folder\\missing.exe", &isSigned, &info), 13u);
  EXPECT_FALSE(isSigned);
  // A null result pointer gives 16 instead of the 13 of a failed opening, so the arguments are
  // checked before the file is touched.
  EXPECT_EQ(provider_->GetCertificates(u"C:\\x.exe", nullptr, &info), 16u);
}

}  // namespace
