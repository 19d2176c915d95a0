#pragma once
#include <atomic>
#include <cstdint>

// Interlocked singly linked lists (a lock-free stack) in the shape of the Windows calls. Entries
// are 16-byte aligned and stay valid while they are on the list; pushes and pops never lock.
namespace Platform {

struct alignas(16) SLIST_ENTRY {
  SLIST_ENTRY* Next;
};

// 16 bytes, 16-aligned, as on Windows. Here the first word packs the top entry with a sequence
// number that changes on every push and pop (so a pop cannot be fooled by an entry that left
// and came back meanwhile); the second counts the entries.
struct alignas(16) SLIST_HEADER {
  std::atomic<uint64_t> top{0};
  std::atomic<uint64_t> depth{0};
};
static_assert(sizeof(SLIST_HEADER) == 16);

void InitializeSListHead(SLIST_HEADER* head);
// Pushes and returns the previous top (null when the list was empty).
SLIST_ENTRY* InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry);
// Null when the list is empty.
SLIST_ENTRY* InterlockedPopEntrySList(SLIST_HEADER* head);
// Takes every entry at once and returns the former top; the entries stay chained by Next.
SLIST_ENTRY* InterlockedFlushSList(SLIST_HEADER* head);
// The number of entries; exact while no push or pop runs.
uint16_t QueryDepthSList(SLIST_HEADER* head);

}  // namespace Platform
