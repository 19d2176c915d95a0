#include "platform/Uuid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "platform/CallFaults.h"

namespace Platform {
namespace {

// Random version-4 identifiers: the version nibble and the variant bits are set, the rest
// differs from call to call.
TEST(UuidCreate, MakesRandomVersionFourIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID uuid{};
    ASSERT_EQ(UuidCreate(&uuid), kRpcSOk);
    EXPECT_EQ(uuid.data3 >> 12, 4);
    EXPECT_EQ(uuid.data4[0] & 0xC0, 0x80);
    seen.emplace(reinterpret_cast<const char*>(&uuid), sizeof(uuid));
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(UuidCreate(nullptr), kRpcSInvalidArg);
}

TEST(UuidCreate, AFailurePlanLeavesThePlaceUntouched) {
  CallFaults::Fail("UuidCreate", kRpcSUuidNoAddress);
  GUID uuid{};
  EXPECT_EQ(UuidCreate(&uuid), kRpcSUuidNoAddress);
  EXPECT_EQ(uuid, GUID{});
  EXPECT_EQ(UuidCreate(&uuid), kRpcSOk);
  CallFaults::Reset();
}

}  // namespace
}  // namespace Platform
