// TEMPORARY STAND-IN, to be removed with hub/NanoEnvironment.h when the hub's Nano runtime is
// merged. Blocks come from the NANO heap with an 8-byte size header.
#include "hub/NanoEnvironment.h"

#include <cstring>
#include <new>

#include "sdk/ZMem.h"

namespace Z::Nano {
namespace {

constexpr uint64_t kHeader = 8;

void* HeaderOf(void* block) { return static_cast<uint8_t*>(block) - kHeader; }
uint64_t SizeOf(void* block) {
  uint64_t size = 0;
  std::memcpy(&size, HeaderOf(block), sizeof size);
  return size;
}

}  // namespace

Environment* Environment::Create(uint32_t) {
  void* block = ZMem::Allocate(ZMem::kNano, sizeof(Environment));
  return block != nullptr ? new (block) Environment() : nullptr;
}

void Environment::Destroy(Environment* environment) {
  if (environment == nullptr) return;
  environment->~Environment();
  ZMem::Free(ZMem::kNano, environment);
}

Statistics Environment::Snapshot() const {
  Statistics s{};
  s.liveBlocks = liveBlocks_.load();
  s.liveBytes = liveBytes_.load();
  s.allocations = allocations_.load();
  s.bytesAllocated = bytesAllocated_.load();
  return s;
}

void* Alloc(Environment* environment, uint64_t size) {
  if (size > UINT64_MAX - kHeader) return nullptr;
  auto* block = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kNano, size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  if (environment != nullptr) {
    environment->liveBlocks_ += 1;
    environment->liveBytes_ += size;
    environment->allocations_ += 1;
    environment->bytesAllocated_ += size;
  }
  return block + kHeader;
}

void Free(Environment* environment, void* block) {
  if (block == nullptr) return;
  if (environment != nullptr) {
    environment->liveBlocks_ -= 1;
    environment->liveBytes_ -= SizeOf(block);
  }
  ZMem::Free(ZMem::kNano, HeaderOf(block));
}

void* Realloc(Environment* environment, void* block, uint64_t size) {
  if (block == nullptr) return Alloc(environment, size);
  if (size > UINT64_MAX - kHeader) return nullptr;
  const uint64_t old = SizeOf(block);
  auto* moved = static_cast<uint8_t*>(ZMem::Reallocate(ZMem::Heap(ZMem::kNano), HeaderOf(block), size + kHeader));
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, &size, sizeof size);
  if (environment != nullptr) {
    environment->liveBytes_ += size - old;
    environment->allocations_ += 1;
    environment->bytesAllocated_ += size;
  }
  return moved + kHeader;
}

}  // namespace Z::Nano
