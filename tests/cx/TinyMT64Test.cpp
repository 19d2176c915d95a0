/*
 * Checks a random generator against known outputs, shows that equal seeds give equal sequences,
 * and draws initialization vectors to look for repeats.
 */
#include "cx/TinyMT64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "cx/IVGenerator.h"

namespace CX::Crypt {
namespace {

// The published reference parameter set and its first outputs for seed 1.
TEST(TinyMT64, ReferenceOutputsForSeedOne) {
  TinyMT64 generator(0xFA051F40, 0xFFD0FFF4, 0x58D02FFEFFBFFFBCull);
  generator.Init(1);
  const uint64_t expected[] = {15503804787016557143ull, 17280942441431881838ull, 2177846447079362065ull,
                               10087979609567186558ull, 8925138365609588954ull};
  for (uint64_t value : expected) EXPECT_EQ(generator.Next(), value);
}

TEST(TinyMT64, SeedsGiveTheirOwnSequences) {
  TinyMT64 a(0xFA051F40, 0xFFD0FFF4, 0x58D02FFEFFBFFFBCull);
  TinyMT64 b(0xFA051F40, 0xFFD0FFF4, 0x58D02FFEFFBFFFBCull);
  a.Init(0);
  b.Init(0);
  const uint64_t first = a.Next();
  EXPECT_EQ(b.Next(), first);
  // Init starts b over, so first values are compared: seed 2 against seed 0.
  b.Init(2);
  EXPECT_NE(b.Next(), first);
}

TEST(IVGenerator, DrawsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    uint8_t iv[IVGenerator::kIVSize];
    IVGenerator::Draw(iv);
    // The second member is false when the set already holds these bytes. The explicit size keeps
    // zero bytes inside the vector.
    EXPECT_TRUE(seen.emplace(reinterpret_cast<char*>(iv), sizeof(iv)).second);
  }
}

}  // namespace
}  // namespace CX::Crypt
