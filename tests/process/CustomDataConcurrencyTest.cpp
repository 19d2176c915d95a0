#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process/ICustomData.h"
#include "process/Image.h"
#include "sdk/QueryInterface.h"

namespace {

using Z::Process::ICustomData;

constexpr int kAdders = 4;
constexpr int kItemsPerAdder = 1500;
constexpr int kOwners = 3;
constexpr int kItems = kAdders * kItemsPerAdder;

// Data of an item: its owner times kItems plus its number.
std::atomic<int> gCleanups[kItems];
std::atomic<int> gOutOfOrder{0};
// The (owner, name) of the last clean-up of the removal running on this thread.
thread_local int tLastOwner = -1;
thread_local std::string tLastName;

std::string Owner(int owner) { return "owner" + std::to_string(owner); }
std::string Name(int item) {
  char text[16];
  std::snprintf(text, sizeof text, "item%05d", item);
  return text;
}

uint32_t Count(const char* name, uint64_t data) {
  const int owner = static_cast<int>(data / kItems);
  const int item = static_cast<int>(data % kItems);
  gCleanups[item].fetch_add(1);
  if (name != Name(item)) gOutOfOrder.fetch_add(1);
  if (owner < tLastOwner || (owner == tLastOwner && name <= tLastName)) gOutOfOrder.fetch_add(1);
  tLastOwner = owner;
  tLastName = name;
  return 0;
}

void StartRemoval() {
  tLastOwner = -1;
  tLastName.clear();
}

// Items are added by some threads while others remove single items and whole owners; in the end
// the image goes. Every stored item is cleaned up exactly once, and each removal, and the end,
// cleans up in order.
TEST(CustomDataConcurrency, EveryItemIsCleanedUpOnceWhileOthersAddAndRemove) {
  for (auto& count : gCleanups) count = 0;
  Z::IObject* image = Z::Image::Image::Create(nullptr);
  ASSERT_NE(image, nullptr);
  ICustomData* data = Z::QueryInterface<ICustomData>(image);
  ASSERT_NE(data, nullptr);

  std::atomic<int> added{0};
  std::atomic<bool> adding{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kItemsPerAdder; ++k) {
        const int item = t * kItemsPerAdder + k;
        const int owner = item % kOwners;
        if (data->Set(Owner(owner).c_str(), Name(item).c_str(), uint64_t(owner) * kItems + item, &Count) == 0)
          added.fetch_add(1);
      }
    });
  }
  std::vector<int> notCleaned;  // items removed without clean-up, by the single remover below
  threads.emplace_back([&] {
    for (int round = 0; adding.load(); ++round) {
      StartRemoval();
      data->RemoveOwner(Owner(round % kOwners).c_str(), true);
    }
  });
  threads.emplace_back([&] {
    for (int item = 0; item < kItems; item += 7) {
      StartRemoval();
      const int owner = item % kOwners;
      const bool clean = (item / 7) % 2 == 0;
      if (data->Remove(Owner(owner).c_str(), Name(item).c_str(), clean) == 0 && !clean) {
        notCleaned.push_back(item);
      }
      (void)data->Get(Owner(owner).c_str(), Name(item).c_str());
    }
  });
  for (int t = 0; t < kAdders; ++t) threads[t].join();
  adding = false;
  for (size_t t = kAdders; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(added.load(), kItems) << "names are unique";
  data->Release();
  StartRemoval();
  EXPECT_EQ(image->Release(), 0u);

  std::vector<bool> skipped(kItems, false);
  for (int item : notCleaned) skipped[item] = true;
  int wrong = 0;
  for (int item = 0; item < kItems; ++item) {
    const int expected = skipped[item] ? 0 : 1;
    if (gCleanups[item].load() != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(gOutOfOrder.load(), 0);
}

}  // namespace
