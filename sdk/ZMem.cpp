#include "sdk/ZMem.h"

#include <cstdlib>

// Stand-in until the heap table is attached: blocks come from the C runtime.
namespace Z::ZMem {

bool HeapRel::Walk(WalkCallback, void*) { return true; }

HeapRel& Heap(uint64_t index) {
  static HeapRel table[kHeapCount];
  return table[index < kHeapCount ? index : 0];
}

void* Allocate(HeapRel&, uint64_t size) { return std::malloc(size ? size : 1); }
void Free(HeapRel&, void* block) { std::free(block); }
void* Reallocate(HeapRel&, void* block, uint64_t size) { return std::realloc(block, size ? size : 1); }

}  // namespace Z::ZMem
