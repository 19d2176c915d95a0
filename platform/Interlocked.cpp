#include "platform/Interlocked.h"

#include <cstdio>
#include <cstdlib>

namespace Platform {
namespace {

// The top word: the entry's address divided by 16 in the low 44 bits (addresses below 2^48),
// a sequence number in the high 20.
constexpr int kAddressBits = 44;
constexpr uint64_t kAddressMask = (uint64_t{1} << kAddressBits) - 1;

SLIST_ENTRY* EntryOf(uint64_t word) { return reinterpret_cast<SLIST_ENTRY*>((word & kAddressMask) << 4); }

uint64_t WordOf(SLIST_ENTRY* entry, uint64_t previous) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(entry);
  if ((address >> 48) != 0 || (address & 15) != 0) {
    std::fprintf(stderr, "SLIST_ENTRY %p is not a 16-byte aligned address below 2^48\n", entry);
    std::abort();
  }
  const uint64_t sequence = (previous >> kAddressBits) + 1;
  return (sequence << kAddressBits) | (address >> 4);
}

// Next is read by a pop while another thread may push the same entry again.
std::atomic_ref<SLIST_ENTRY*> NextOf(SLIST_ENTRY* entry) { return std::atomic_ref<SLIST_ENTRY*>(entry->Next); }

}  // namespace

void InitializeSListHead(SLIST_HEADER* head) {
  head->top.store(0, std::memory_order_relaxed);
  head->depth.store(0, std::memory_order_relaxed);
}

SLIST_ENTRY* InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry) {
  uint64_t old = head->top.load(std::memory_order_relaxed);
  for (;;) {
    NextOf(entry).store(EntryOf(old), std::memory_order_relaxed);
    if (head->top.compare_exchange_weak(old, WordOf(entry, old), std::memory_order_release,
                                        std::memory_order_relaxed)) {
      break;
    }
  }
  head->depth.fetch_add(1, std::memory_order_relaxed);
  return EntryOf(old);
}

// Entries are never freed while on a list, so reading the top's Next is safe even when another
// thread takes the top first; the sequence number then fails the exchange.
SLIST_ENTRY* InterlockedPopEntrySList(SLIST_HEADER* head) {
  uint64_t old = head->top.load(std::memory_order_acquire);
  for (;;) {
    SLIST_ENTRY* top = EntryOf(old);
    if (top == nullptr) return nullptr;
    SLIST_ENTRY* next = NextOf(top).load(std::memory_order_relaxed);
    const uint64_t word = next == nullptr ? ((old >> kAddressBits) + 1) << kAddressBits : WordOf(next, old);
    if (head->top.compare_exchange_weak(old, word, std::memory_order_acquire, std::memory_order_acquire)) {
      head->depth.fetch_sub(1, std::memory_order_relaxed);
      return top;
    }
  }
}

SLIST_ENTRY* InterlockedFlushSList(SLIST_HEADER* head) {
  uint64_t old = head->top.load(std::memory_order_acquire);
  for (;;) {
    if (EntryOf(old) == nullptr) return nullptr;
    const uint64_t word = ((old >> kAddressBits) + 1) << kAddressBits;
    if (head->top.compare_exchange_weak(old, word, std::memory_order_acquire, std::memory_order_acquire)) {
      head->depth.store(0, std::memory_order_relaxed);
      return EntryOf(old);
    }
  }
}

uint16_t QueryDepthSList(SLIST_HEADER* head) {
  return static_cast<uint16_t>(head->depth.load(std::memory_order_relaxed));
}

}  // namespace Platform
