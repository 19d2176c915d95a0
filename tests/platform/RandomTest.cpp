/*
 * Checks that the random call fills a buffer, and that it refuses an algorithm handle, a missing
 * flag and a null buffer of non-zero length.
 */
#include "platform/Random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Platform {
namespace {

TEST(BCryptGenRandom, FillsBuffersFromTheSystemSource) {
  std::vector<uint8_t> a(256, 0), b(256, 0);
  ASSERT_EQ(BCryptGenRandom(nullptr, a.data(), static_cast<uint32_t>(a.size()), kBCryptUseSystemPreferredRng),
            kStatusSuccess);
  ASSERT_EQ(BCryptGenRandom(nullptr, b.data(), static_cast<uint32_t>(b.size()), kBCryptUseSystemPreferredRng),
            kStatusSuccess);
  // Two random blocks of 256 bytes agree with a chance of 1 in 2^2048, so this does not fail by
  // accident.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(256, 0));
  // A null buffer is accepted as long as the length is zero.
  EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 0, kBCryptUseSystemPreferredRng), kStatusSuccess);
}

TEST(BCryptGenRandom, OnlyTheSystemPreferredFormIsOffered) {
  uint8_t byte = 0;
  int algorithm = 0;
  EXPECT_EQ(BCryptGenRandom(&algorithm, &byte, 1, kBCryptUseSystemPreferredRng), kStatusInvalidHandle);
  EXPECT_EQ(BCryptGenRandom(nullptr, &byte, 1, 0), kStatusInvalidParameter);
  EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 1, kBCryptUseSystemPreferredRng), kStatusInvalidParameter);
}

}  // namespace
}  // namespace Platform
