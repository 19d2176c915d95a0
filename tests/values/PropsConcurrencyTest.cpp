#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/Latch.h"
#include "support/MemoryIDs.h"
#include "values/PropsTestSupport.h"
#include "values/PropsV1.h"

namespace {

using Z::Props::View;
using ZTest::HeldProps;

constexpr int kThreads = 8;

template <typename Body>
void RunTogether(Body body) {
  TestSupport::Barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (auto& thread : threads) thread.join();
}

// One collection read by every thread at once, and one dictionary shared by writers and readers
// whose collections are their own: no call keeps state of its own.
TEST(PropsConcurrency, ReadersOfOneCollectionAndSerialisersShareNothingButTheDictionary) {
  TestSupport::MemoryIDs ids;
  HeldProps shared;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "shared." + std::to_string(i);
    shared->SetString(name.c_str(), "value");
    shared->SetFlag(name.c_str(), static_cast<uint8_t>(i % 2));
  }
  std::atomic<int> failures{0};
  RunTogether([&](int t) {
    for (int round = 0; round < 20; ++round) {
      uint32_t status = 0;
      const View empty{0, nullptr};
      if (shared->GetString(("shared." + std::to_string(round * 7)).c_str(), &status, &empty)->length != 5) ++failures;
      uint8_t* data = nullptr;
      uint64_t size = 0;
      if (shared->ToBinary(&ids, &data, &size, true, nullptr, 0) != 0) ++failures;
      HeldProps mine;
      const std::string own = "own." + std::to_string(t) + "." + std::to_string(round);
      mine->SetUInt32(own.c_str(), static_cast<uint32_t>(round));
      uint8_t* ownData = nullptr;
      uint64_t ownSize = 0;
      if (mine->ToBinary(&ids, &ownData, &ownSize, false, nullptr, 0) != 0) ++failures;
      if (mine->FromBinary(&ids, data, size, true) != 0) ++failures;
      if (mine->Count() != 101) ++failures;
      HeldProps back;
      if (back->FromBinary(&ids, ownData, ownSize, false) != 0) ++failures;
      if (back->GetUInt32(own.c_str(), nullptr, 99) != static_cast<uint32_t>(round)) ++failures;
      shared->FreeBinary(data);
      shared->FreeBinary(ownData);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ids.Size(), 100u + kThreads * 20u);  // only the flagged shared names got ids
}

}  // namespace
