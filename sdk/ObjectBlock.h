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
// when the heap has none (nothing is counted then). `extra` bytes more follow the object: the
// room in which an aggregate makes its inner objects (PlaceObjectBlock), whose sizes, `inner`
// bytes, are counted with the aggregate's in one step and uncounted with it.
void* AllocateObjectBlock(uint64_t size, uint64_t extra = 0, uint64_t inner = 0);
// A header at `room`, inside an aggregate's block, for an object made there: the aggregate's
// block counts it, and its release neither counts nor gives memory back.
void* PlaceObjectBlock(void* room);
// Bytes an object of `size` bytes takes, header included, when it is placed in another block;
// the next one placed behind it stays aligned.
constexpr uint64_t PlacedBlockBytes(uint64_t size) {
  return sizeof(ObjectBlock) + (size + sizeof(ObjectBlock) - 1) / sizeof(ObjectBlock) * sizeof(ObjectBlock);
}
// Uncounts an object's size and returns its block (the address AllocateObjectBlock gave),
// unless the object was placed in another's.
void FreeObjectBlock(void* object);
// Counts objects that live outside object blocks (the value nodes, which a read makes by the
// thousand): `bytes` more, or fewer when negative.
void CountLiveObjectBytes(int64_t bytes);

}  // namespace Z
