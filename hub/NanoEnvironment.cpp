/*
 * Hands out blocks from the NANO heap and, for an environment with statistics, keeps running
 * counters of them. Each counted block is preceded by its size, which lets Free and Realloc adjust
 * the byte counts without being told it. Whether that header exists depends on the environment
 * passed in, so a block must be freed or resized through the one that made it. The counters are
 * separate relaxed atomics: each is exact in itself, but together they need not describe one
 * moment.
 */
#include "hub/NanoEnvironment.h"

#include <new>

#include "platform/CharCase.h"
#include "platform/Modules.h"
#include "sdk/ZMem.h"

namespace Z::Nano {
namespace {

// The size header of a block with statistics.
constexpr uint64_t kHeader = 8;

// A failed exchange reloads `seen`, so the loop ends either with the value stored or when another
// thread has already put a higher one there.
void RaiseTo(std::atomic<uint64_t>& counter, uint64_t value) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (value > seen && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void LowerTo(std::atomic<uint64_t>& counter, uint64_t value) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (value < seen && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Takes `amount` off a counter that never goes below 0.
void TakeOff(std::atomic<uint64_t>& counter, uint64_t amount) {
  // Clamps instead of wrapping: taking 50 off 40 leaves 0, not a huge unsigned number.
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(seen, seen > amount ? seen - amount : 0, std::memory_order_relaxed)) {
  }
}

template <typename F>
F Resolve(Platform::HMODULE module, const char* name) {
  // A null result is a normal outcome that Upcase and Downcase test for before calling.
  return module != nullptr ? reinterpret_cast<F>(Platform::GetProcAddress(module, name)) : nullptr;
}

bool Counts(const Environment* environment) { return environment != nullptr && environment->KeepsStatistics(); }

}  // namespace

Environment::Environment(uint32_t flags) : flags_(flags) {
  // GetModuleHandleW takes no reference, so there is nothing to release; ntdll.dll stays loaded
  // for the life of the process, which keeps the pointers valid.
  const Platform::HMODULE ntdll = Platform::GetModuleHandleW(u"ntdll.dll");
  upperChar_ = Resolve<Platform::RtlUpperCharFn>(ntdll, "RtlUpperChar");
  upcase_ = Resolve<Platform::RtlUpcaseUnicodeCharFn>(ntdll, "RtlUpcaseUnicodeChar");
  downcase_ = Resolve<Platform::RtlDowncaseUnicodeCharFn>(ntdll, "RtlDowncaseUnicodeChar");
}

Environment* Environment::Create(uint32_t flags) {
  // Taken straight from the heap and not through Alloc, so the environment's own block has no size
  // header and is not counted.
  void* block = ZMem::Allocate(ZMem::kNano, sizeof(Environment));
  return block != nullptr ? new (block) Environment(flags) : nullptr;
}

void Environment::Destroy(Environment* environment) {
  if (environment == nullptr) return;
  environment->~Environment();
  ZMem::Free(ZMem::kNano, environment);
}

Statistics Environment::Snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  // The values are positional and must follow the field order of Statistics.
  return Statistics{peakBlocks_.load(relaxed), peakBytes_.load(relaxed), liveBlocks_.load(relaxed),
                    liveBytes_.load(relaxed),  smallest_.load(relaxed),  largest_.load(relaxed),
                    allocations_.load(relaxed), bytesAllocated_.load(relaxed)};
}

// The single-character forms of CharUpperW / CharLowerW take and give the unit in the low word
// of the pointer.
char16_t Environment::Upcase(char16_t c) const {
  if (upcase_ != nullptr) return upcase_(c);
  // With the upper bits zero, CharUpperW treats the argument as a character and not as the address
  // of a string.
  auto* unit = reinterpret_cast<char16_t*>(static_cast<uintptr_t>(c));
  return static_cast<char16_t>(reinterpret_cast<uintptr_t>(Platform::CharUpperW(unit)));
}

char16_t Environment::Downcase(char16_t c) const {
  if (downcase_ != nullptr) return downcase_(c);
  auto* unit = reinterpret_cast<char16_t*>(static_cast<uintptr_t>(c));
  return static_cast<char16_t>(reinterpret_cast<uintptr_t>(Platform::CharLowerW(unit)));
}

void Environment::Counted(uint64_t size) {
  constexpr auto relaxed = std::memory_order_relaxed;
  // Uses the value this thread's own addition produced, so a peak reached briefly is not missed.
  // With blocks of 40 and then 24 bytes live, the counters show 2 blocks, 64 bytes, smallest 24
  // and largest 40.
  const uint64_t blocks = liveBlocks_.fetch_add(1, relaxed) + 1;
  const uint64_t bytes = liveBytes_.fetch_add(size, relaxed) + size;
  allocations_.fetch_add(1, relaxed);
  bytesAllocated_.fetch_add(size, relaxed);
  RaiseTo(peakBlocks_, blocks);
  RaiseTo(peakBytes_, bytes);
  // The smallest size starts afresh whenever the environment holds a single block.
  if (blocks == 1) {
    // A plain store is also what replaces the initial 0, which LowerTo could not get past.
    smallest_.store(size, relaxed);
  } else {
    LowerTo(smallest_, size);
  }
  RaiseTo(largest_, size);
}

void Environment::Uncounted(uint64_t size) {
  // Only the live counters go down; peaks, extremes and totals keep their history.
  TakeOff(liveBytes_, size);
  liveBlocks_.fetch_sub(1, std::memory_order_relaxed);
}

void Environment::Resized(uint64_t oldSize, uint64_t newSize) {
  constexpr auto relaxed = std::memory_order_relaxed;
  // Counts as a further allocation of the full new size, while the number of live blocks stays.
  // Growing 40 to 100 with 64 bytes live gives 124 live and adds 100, not 60, to the total.
  allocations_.fetch_add(1, relaxed);
  bytesAllocated_.fetch_add(newSize, relaxed);
  // Split by direction because the sizes are unsigned and the difference must not go below 0.
  if (newSize >= oldSize) {
    RaiseTo(peakBytes_, liveBytes_.fetch_add(newSize - oldSize, relaxed) + (newSize - oldSize));
  } else {
    TakeOff(liveBytes_, oldSize - newSize);
  }
  if (liveBlocks_.load(relaxed) == 1) {
    smallest_.store(newSize, relaxed);
  } else {
    LowerTo(smallest_, newSize);
  }
  RaiseTo(largest_, newSize);
}

void* Alloc(Environment* environment, uint64_t size) {
  if (!Counts(environment)) return ZMem::Allocate(ZMem::kNano, size);
  // Without this check the sum would wrap, and a tiny block would pass for a huge one.
  if (size > UINT64_MAX - kHeader) return nullptr;
  auto* block = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kNano, size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<uint64_t*>(block) = size;
  environment->Counted(size);
  return block + kHeader;
}

void Free(Environment* environment, void* block) {
  if (block == nullptr) return;
  // Must come before the header is looked for, since the environment's block has none.
  if (block == environment) {
    Environment::Destroy(environment);
    return;
  }
  if (!Counts(environment)) {
    ZMem::Free(ZMem::kNano, block);
    return;
  }
  // Steps back to the address the heap knows. The size has to be read before the block is freed.
  uint8_t* start = static_cast<uint8_t*>(block) - kHeader;
  environment->Uncounted(*reinterpret_cast<const uint64_t*>(start));
  ZMem::Free(ZMem::kNano, start);
}

void* Realloc(Environment* environment, void* block, uint64_t size) {
  if (block == nullptr) return Alloc(environment, size);
  if (!Counts(environment)) return ZMem::Reallocate(ZMem::Heap(ZMem::kNano), block, size);
  if (size > UINT64_MAX - kHeader) return nullptr;
  uint8_t* start = static_cast<uint8_t*>(block) - kHeader;
  // Read before the heap call, because a successful resize may give the old block away.
  const uint64_t oldSize = *reinterpret_cast<const uint64_t*>(start);
  auto* moved = static_cast<uint8_t*>(ZMem::Reallocate(ZMem::Heap(ZMem::kNano), start, size + kHeader));
  // Neither header nor counters have been touched yet, so the old block remains usable and
  // correctly counted.
  if (moved == nullptr) return nullptr;
  *reinterpret_cast<uint64_t*>(moved) = size;
  environment->Resized(oldSize, size);
  return moved + kHeader;
}

}  // namespace Z::Nano
