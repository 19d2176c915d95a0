#pragma once
// Component objects live on the "OBJMGR" heap in blocks of their own: a u64 with the object's
// size, then the object. The sizes of the live objects add up in one process-wide counter, on
// which the SDK's leak report rests.
#include <cstdint>

namespace Z {

struct ObjectBlock {
  uint64_t size;
};

// Bytes of component objects made and not yet ended (signed: a plug-in's objects may end here).
int32_t LiveObjectBytes();

// Room for an object of `size` bytes behind a block header, its size already counted; null
// when the heap has none (nothing is counted then).
void* AllocateObjectBlock(uint64_t size);
// Returns the block of an object (the address AllocateObjectBlock gave) and uncounts its size.
void FreeObjectBlock(void* object);
// Counts objects that live outside object blocks (the value nodes, which a read makes by the
// thousand): `bytes` more, or fewer when negative.
void CountLiveObjectBytes(int64_t bytes);

}  // namespace Z
