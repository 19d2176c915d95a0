/*
 * Checks that containers using STLAlloc take their memory from the heap given as its template
 * argument, and that the allocator throws when it cannot serve a request. HeapsHolding walks each
 * heap for a block that starts at a given address, so a test passes a container's data() and
 * compares the heap index and block size it gets back. A map's value lies inside its node, so that
 * test searches by range instead. The test that destroys the heaps goes through EXPECT_ISOLATED,
 * since the others need them.
 */
#include "sdk/STLAlloc.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cx/WideString.h"
#include "sdk/ZMem.h"
#include "tests/support/Isolated.h"

namespace {

namespace ZMem = Z::ZMem;

// The heaps on which a walk finds a block at this address, with its size.
std::vector<std::pair<uint64_t, uint64_t>> HeapsHolding(const void* address) {
  struct Search {
    const void* address;
    uint64_t heap;
    std::vector<std::pair<uint64_t, uint64_t>> found;
  } search{address, 0, {}};
  for (uint64_t i = 0; i < ZMem::kHeapCount; ++i) {
    search.heap = i;
    ZMem::Heap(i).Walk(
        [](const char*, uint32_t, void* block, uint64_t size, void* context) {
          auto* s = static_cast<Search*>(context);
          if (block == s->address) s->found.emplace_back(s->heap, size);
          return true;
        },
        &search);
  }
  return search.found;
}

template <int N>
void ExpectVectorOnHeap() {
  // 25 elements of 8 bytes give the 200-byte block expected below.
  std::vector<uint64_t, ZMem::STLAlloc<uint64_t, N>> values(25, 1);
  const void* storage = values.data();
  EXPECT_EQ(HeapsHolding(storage), (std::vector<std::pair<uint64_t, uint64_t>>{{N, 200}})) << N;
  values.clear();
  // clear keeps the capacity, so it is shrink_to_fit that gives the block back.
  values.shrink_to_fit();
  EXPECT_TRUE(HeapsHolding(storage).empty()) << N;
}

TEST(STLAlloc, ContainersLandOnTheirHeap) {
  ExpectVectorOnHeap<ZMem::kStl>();
  ExpectVectorOnHeap<ZMem::kDbSqlite>();
  ExpectVectorOnHeap<ZMem::kPolicy>();
  ExpectVectorOnHeap<ZMem::kProps>();
}

// Node containers and the kit's strings rebind to the same heap.
TEST(STLAlloc, RebindsNodesAndStringsToTheSameHeap) {
  std::map<int, int, std::less<int>, ZMem::STLAlloc<std::pair<const int, int>, ZMem::kPolicy>> rules;
  rules[1] = 2;
  // The node starts before its value; look for a POLICY block that contains the value.
  struct Search {
    const void* value;
    bool found;
  } search{&*rules.begin(), false};
  ZMem::Heap(ZMem::kPolicy).Walk(
      [](const char*, uint32_t, void* block, uint64_t size, void* context) {
        auto* s = static_cast<Search*>(context);
        const auto* begin = static_cast<const char*>(block);
        const auto* value = static_cast<const char*>(s->value);
        if (value >= begin && value < begin + size) s->found = true;
        return true;
      },
      &search);
  EXPECT_TRUE(search.found);

  Z::WString wide(40, u'w');
  // 40 characters and the terminator are 41 units of 2 bytes, so 82.
  EXPECT_EQ(HeapsHolding(wide.data()), (std::vector<std::pair<uint64_t, uint64_t>>{{ZMem::kStl, 82}}));
}

TEST(STLAlloc, RefusesWithBadAllocOutsideAttach) {
  auto body = []() -> std::string {
    auto* early = new std::vector<char, ZMem::STLAlloc<char, ZMem::kStl>>(100, 'x');
    ZMem::DestroyHeaps();
    try {
      std::vector<char, ZMem::STLAlloc<char, ZMem::kStl>> late(100);
      return "allocated without a heap";
    } catch (const std::bad_alloc&) {
    }
    delete early;  // its heap is gone: nothing to free, nothing touched
    return "";
  };
  EXPECT_ISOLATED(body);
}

TEST(STLAlloc, RefusesAnOverflowingCount) {
  ZMem::STLAlloc<uint64_t, ZMem::kStl> alloc;
  // SIZE_MAX / 4 elements of 8 bytes need about twice SIZE_MAX bytes, so the count must be refused
  // before the product can wrap.
  EXPECT_THROW(alloc.allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

}  // namespace
