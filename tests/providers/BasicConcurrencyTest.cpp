// One basic provider serves the process manager's callers and the discovery at once: each call
// works on its own image, and nothing the calls share may race.
#include <gtest/gtest.h>

#include <string>

#include "tests/providers/BasicFixture.h"
#include "tests/support/RunTogether.h"

namespace BasicTests {
namespace {

using BasicConcurrencyTest = BasicFixture;

TEST_F(BasicConcurrencyTest, CallsOnSeveralThreadsEachFillTheirOwnImage) {
  constexpr int kThreads = 6;
  for (int t = 0; t < kThreads; ++t) {
    c_.Write("Tools/app" + std::to_string(t) + ".exe", PE(t % 2 == 0 ? 0x0022 : 0x2022));
    c_.Write("Tools/app" + std::to_string(t) + ".exe:Zone.Identifier", "[ZoneTransfer]\nZoneId=3\n");
  }
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int round = 0; round < 5; ++round) {
      Z::IObject* object = Z::Image::Image::Create(nullptr);
      auto* props = Z::QueryInterface<Z::Props::IProps>(object);
      const std::string path = "C:\\Tools\\app" + std::to_string(t) + ".exe";
      props->SetString("file.path", path.c_str());
      props->SetBool("file.zone_identifier", true);
      EXPECT_EQ(provider_->GetProps(object, nullptr), 0u);
      EXPECT_EQ(props->GetUInt32("file.type", nullptr, 0), t % 2 == 0 ? 2u : 3u);
      EXPECT_EQ(props->GetUInt32("file.origin", nullptr, 0), 7u);
      EXPECT_TRUE(props->IsType(Z::Props::kTypeInt64, "file.ntfs_id"));
      props->Release();
      object->Release();
    }
  });
}

}  // namespace
}  // namespace BasicTests
