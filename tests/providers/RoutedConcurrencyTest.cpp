// The routed providers serve many callers at once while configurations arrive: the settings
// are copied under a shared lock, and each call hashes or reads into its own buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "process/Image.h"
#include "providers/Fingerprint.h"
#include "providers/Version.h"
#include "tests/providers/RoutedFixture.h"
#include "tests/support/PEBuilder.h"
#include "tests/support/RunTogether.h"

namespace RoutedTests {
namespace {

// Thread 0 sends eight configurations while the other four threads make eight calls each, so 4 * 8
// = 32 answers are expected. The callers share only the provider; objects and properties belong to
// a single round.
template <typename Provider>
void CallWhileConfiguring(RoutedFixture<Provider>& fixture, Provider* provider, const char* path,
                          const char* answer) {
  constexpr int kThreads = 5;
  std::atomic<int> answered{0};
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int round = 0; round < 8; ++round) {
      if (t == 0) {
        // The two texts differ in `flags` alone and both keep `status` 1, so a call must be
        // answered whichever of them it meets. That is what makes an exact count possible.
        ZTest::Held config(ZTest::Json(round % 2 == 0 ? "{\"status\":1,\"flags\":2}" : "{\"status\":1,\"flags\":3}"));
        EXPECT_EQ(provider->UpdateConfig(config.get()), 0u);
        continue;
      }
      // A new object each round: a property left from an earlier call would make Has() true even
      // if this call had added nothing.
      Z::IObject* object = Z::Image::Image::Create(nullptr);
      auto* props = Z::QueryInterface<Z::Props::IProps>(object);
      props->SetString("file.path", path);
      EXPECT_EQ(provider->GetProps(object, nullptr), 0u);
      if (props->Has(answer)) answered.fetch_add(1);
      props->Release();
      object->Release();
    }
  });
  EXPECT_EQ(answered.load(), (kThreads - 1) * 8) << "every call answered, whichever routes it saw";
  (void)fixture;
}

using FingerprintConcurrencyTest = RoutedFixture<Z::PropsProvider::Fingerprint>;

TEST_F(FingerprintConcurrencyTest, CallsHashTheirOwnFilesWhileTheRoutesChange) {
  ASSERT_EQ(Connect(true, true), 0u);
  // Configured once before the threads start, so the first calls do not depend on thread 0 having
  // been quicker.
  ASSERT_EQ(Configure("{\"status\":1}"), 0u);
  CallWhileConfiguring(*this, routed_, "C:\\Tools\\app.exe", "fingerprint.sha256");
}

using VersionConcurrencyTest = RoutedFixture<Z::PropsProvider::Version>;

TEST_F(VersionConcurrencyTest, CallsReadTheirOwnResourcesWhileTheRoutesChange) {
  TestSupport::VersionLayout version;
  version.tables.push_back({u"040904B0", {{u"ProductName", u"Tools"}}});
  const TestSupport::PEImage image = TestSupport::BuildVersionedPE(version);
  // The file is in place before any thread runs and is only read afterwards; this path is
  // C:\Tools\lib.dll to the provider.
  c_.Write("Tools/lib.dll", std::string(image.bytes.begin(), image.bytes.end()));
  ASSERT_EQ(Connect(true, true), 0u);
  ASSERT_EQ(Configure("{\"status\":1}"), 0u);
  CallWhileConfiguring(*this, routed_, "C:\\Tools\\lib.dll", "version.product_name");
}

}  // namespace
}  // namespace RoutedTests
