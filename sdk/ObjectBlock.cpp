#include "sdk/ObjectBlock.h"

#include <atomic>

#include "sdk/ZMem.h"

namespace Z {
namespace {

// The header's mark of an object placed in another object's block.
constexpr uint64_t kPlaced = uint64_t{1} << 63;

// Constant-initialised, so it is 0 before any static initialiser makes an object.
std::atomic<int32_t> liveObjectBytes{0};

// Moves the counter by an object's size; the counter is 32 bits wide and wraps.
void AddLiveObjectBytes(uint64_t size, bool add) {
  const auto delta = static_cast<int32_t>(static_cast<uint32_t>(size));
  if (add) {
    liveObjectBytes.fetch_add(delta, std::memory_order_relaxed);
  } else {
    liveObjectBytes.fetch_sub(delta, std::memory_order_relaxed);
  }
}

}  // namespace

// The counter as it stands.
int32_t LiveObjectBytes() { return liveObjectBytes.load(std::memory_order_relaxed); }

// Takes a block for one object from the object heap and counts the object's size.
void* AllocateObjectBlock(uint64_t size, uint64_t extra, uint64_t inner) {
  if (size >= kPlaced || inner >= kPlaced - size || extra > UINT64_MAX - sizeof(ObjectBlock) - size) return nullptr;
  void* block = ZMem::Allocate(ZMem::kObjMgr, sizeof(ObjectBlock) + size + extra);
  if (block == nullptr) return nullptr;
  auto* header = static_cast<ObjectBlock*>(block);
  header->size = size + inner;
  AddLiveObjectBytes(header->size, true);
  return header + 1;
}

void* PlaceObjectBlock(void* room) {
  auto* header = static_cast<ObjectBlock*>(room);
  header->size = kPlaced;
  return header + 1;
}

// Takes the size its header recorded off the counter and gives the block back, unless the
// object lives in an aggregate's block, which does both for it.
void FreeObjectBlock(void* object) {
  if (object == nullptr) return;
  auto* header = static_cast<ObjectBlock*>(object) - 1;
  const uint64_t size = header->size;
  if ((size & kPlaced) != 0) return;
  ZMem::Free(ZMem::kObjMgr, header);
  AddLiveObjectBytes(size, false);
}

void CountLiveObjectBytes(int64_t bytes) {
  liveObjectBytes.fetch_add(static_cast<int32_t>(static_cast<uint32_t>(bytes)), std::memory_order_relaxed);
}

}  // namespace Z
