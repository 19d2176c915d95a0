/*
 * Eight threads run twenty rounds each against one prefilled collection and one id dictionary. In
 * a round a thread serialises the shared collection and one of its own, loads the shared blob into
 * its own, and reads its own blob back through a third collection. The shared collection is filled
 * before the threads start and no thread sets a property in it, while the dictionary gains ids
 * during the run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FailedChecks.h"
#include "tests/support/MemoryIDs.h"
#include "tests/support/RunTogether.h"
#include "tests/values/PropsTestSupport.h"
#include "values/PropsV1.h"

namespace {

using Z::Props::View;
using ZTest::HeldProps;

constexpr int kThreads = 8;

// One collection read by every thread at once, and one dictionary shared by writers and readers
// whose collections are their own: no call keeps state of its own.
TEST(PropsConcurrency, ReadersOfOneCollectionAndSerialisersShareNothingButTheDictionary) {
  TestSupport::MemoryIDs ids;
  HeldProps shared;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "shared." + std::to_string(i);
    shared->SetString(name.c_str(), "value");
    // Odd numbers get flag 1, so 100 of the 200 names take part in a flagged-only save.
    shared->SetFlag(name.c_str(), static_cast<uint8_t>(i % 2));
  }
  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int round = 0; round < 20; ++round) {
      uint32_t status = 0;
      const View empty{0, nullptr};
      // The highest number asked for is 19 * 7 = 133, below 200, so the empty default would be a
      // wrong answer.
      checks.Check(shared->GetString(("shared." + std::to_string(round * 7)).c_str(), &status, &empty)->length == 5,
                   "the shared collection reads");
      uint8_t* data = nullptr;
      uint64_t size = 0;
      checks.Check(shared->ToBinary(&ids, &data, &size, true, nullptr, 0) == 0, "the shared collection's ToBinary");
      HeldProps mine;
      const std::string own = "own." + std::to_string(t) + "." + std::to_string(round);
      mine->SetUInt32(own.c_str(), static_cast<uint32_t>(round));
      uint8_t* ownData = nullptr;
      uint64_t ownSize = 0;
      // Saved before the shared blob is loaded, so it holds just the one own property; false
      // writes it although it has no flag.
      checks.Check(mine->ToBinary(&ids, &ownData, &ownSize, false, nullptr, 0) == 0, "an own collection's ToBinary");
      checks.Check(mine->FromBinary(&ids, data, size, true) == 0, "FromBinary of the shared blob");
      // Loading keeps what is there: 100 flagged properties join the one already set.
      checks.Check(mine->Count() == 101, "the shared blob adds its flagged properties");
      HeldProps back;
      checks.Check(back->FromBinary(&ids, ownData, ownSize, false) == 0, "FromBinary of an own blob");
      checks.Check(back->GetUInt32(own.c_str(), nullptr, 99) == static_cast<uint32_t>(round), "an own blob reads back");
      shared->FreeBinary(data);
      shared->FreeBinary(ownData);
    }
  });
  EXPECT_EQ(checks.Summary(), "");
  EXPECT_EQ(ids.Size(), 100u + kThreads * 20u);  // only the flagged shared names got ids
}

}  // namespace
