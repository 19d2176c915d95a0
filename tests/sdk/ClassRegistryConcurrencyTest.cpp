/*
 * Stresses one registry with six threads that create and enumerate while a seventh registers new
 * classes. Threads record failures in a shared collector, which is read after they have all
 * finished, together with the final class count and the live object bytes.
 */
#include "sdk/ClassRegistry.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/ObjectBlock.h"
#include "tests/sdk/TestObjects.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"

namespace {

// Any number of threads create through the registry while another keeps registering.
TEST(ClassRegistryConcurrency, CreatesWhileClassesRegister) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  const int32_t live = Z::LiveObjectBytes();
  Z::SDK::ClassRegistry registry;
  ASSERT_EQ(registry.Register("Z.Test.Plain", &ZTest::Plain::Factory), 0u);
  TestSupport::FailedChecks checks;
  // The last thread registers; the others create and enumerate.
  TestSupport::RunTogether(kThreads + 1, [&](int t) {
    if (t == kThreads) {
      for (int round = 0; round < 500; ++round) {
        // Each round makes a new id, so 500 entries join "Z.Test.Plain" and the final count is
        // 501.
        registry.Register(("Z.Test.Class" + std::to_string(round)).c_str(), &ZTest::Inner::Factory);
      }
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      Z::IObject* object = registry.Create("Z.Test.Plain");
      if (checks.Check(object != nullptr, "Create makes the object")) {
        checks.Check(object->Release() == 0, "the made object holds one reference");
      }
      // The count may be outdated at once, but here classes are only added, so count - 1 stays a
      // valid index.
      const uint64_t count = registry.GetCount();
      checks.Check(count != 0, "GetCount counts the registered class");
      checks.Check(count == 0 || registry.GetName(count - 1) != nullptr, "GetName answers below the count");
    }
  });
  EXPECT_EQ(checks.Summary(), "");
  EXPECT_EQ(registry.GetCount(), 501u);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

}  // namespace
