/*
 * Checks the interlocked singly linked list from one thread, following entries through push, pop
 * and flush. The list links the caller's own entries, so each vector gets its full size before the
 * first push: growing it later would move entries that are already linked.
 */
#include "platform/Interlocked.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Platform;

// The link has to stay the first member, because a popped entry is cast straight back to its Item.
struct Item {
  SLIST_ENTRY link;
  int value;
};

TEST(Interlocked, ListIsLastInFirstOut) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  std::vector<Item> items(3);
  for (int i = 0; i < 3; ++i) {
    items[i].value = i;
    EXPECT_EQ(InterlockedPushEntrySList(&head, &items[i].link), i == 0 ? nullptr : &items[i - 1].link)
        << "a push answers the previous top";
  }
  EXPECT_EQ(QueryDepthSList(&head), 3u);
  for (int i = 2; i >= 0; --i) {
    SLIST_ENTRY* entry = InterlockedPopEntrySList(&head);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(reinterpret_cast<Item*>(entry)->value, i);
  }
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  EXPECT_EQ(QueryDepthSList(&head), 0u);
}

TEST(Interlocked, FlushTakesTheWholeChain) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  std::vector<Item> items(4);
  for (auto& item : items) InterlockedPushEntrySList(&head, &item.link);
  SLIST_ENTRY* chain = InterlockedFlushSList(&head);
  int length = 0;
  // The flushed chain is detached from the head and still linked through Next, so it can be walked
  // without popping.
  for (SLIST_ENTRY* entry = chain; entry != nullptr; entry = entry->Next) ++length;
  EXPECT_EQ(length, 4);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  EXPECT_EQ(InterlockedFlushSList(&head), nullptr);
  EXPECT_EQ(QueryDepthSList(&head), 0u);
}

}  // namespace
