#include "platform/emu/PrivateHeap.h"

#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "platform/LastError.h"
#include "platform/Processor.h"
#include "platform/emu/Immortal.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZSDK_EMU_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZSDK_EMU_POISON 1
#endif
#endif
#if defined(ZSDK_EMU_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace Platform::Emu {
namespace {

constexpr uint32_t kLiveSignature = 0x4B4C5A5A;
constexpr uint32_t kKeptSignature = 0x4B505A5A;
// Larger requests fail at once: no machine this runs on has such a block to give, and the
// sanitizers' allocators abort on them instead of answering null.
constexpr size_t kMaxBlock = size_t{1} << 40;
constexpr size_t kAlignment = 16;
static_assert(alignof(std::max_align_t) >= kAlignment, "malloc's blocks carry the headers' alignment");

// Serials: the cache's index above, the cache's own count below.
constexpr unsigned kSerialBits = 48;

// Size classes of the blocks a cache keeps: 16-byte steps up to 128, then four steps per
// power of two up to 32 KiB. Larger blocks are exactly what was asked and are never kept.
constexpr uint32_t kClasses = 40;
constexpr uint32_t kLargeClass = kClasses;
constexpr size_t kLargestKept = 32768;
// What one cache keeps at most, in blocks of all classes.
constexpr size_t kKeptTotalBytes = 512 * 1024;

constexpr uint32_t ClassOf(size_t bytes) {
  if (bytes <= 128) return bytes == 0 ? 0 : static_cast<uint32_t>((bytes - 1) / 16);
  if (bytes > kLargestKept) return kLargeClass;
  const unsigned shift = std::bit_width(bytes - 1) - 1;  // 2^shift < bytes <= 2^(shift + 1)
  const size_t step = size_t{1} << (shift - 2);
  const auto quarter = static_cast<uint32_t>((bytes - 1 - (size_t{1} << shift)) / step);
  return 8 + (shift - 7) * 4 + quarter;
}

constexpr size_t ComputeCapacity(uint32_t sizeClass) {
  if (sizeClass < 8) return (sizeClass + 1) * 16;
  const unsigned shift = 7 + (sizeClass - 8) / 4;
  const size_t step = size_t{1} << (shift - 2);
  return (size_t{1} << shift) + ((sizeClass - 8) % 4 + 1) * step;
}

// What a block of each class holds, looked up rather than computed on every call.
struct ClassTable {
  uint32_t capacity[kClasses];
};
constexpr ClassTable kClassTable = [] {
  ClassTable table{};
  for (uint32_t c = 0; c < kClasses; ++c) table.capacity[c] = static_cast<uint32_t>(ComputeCapacity(c));
  return table;
}();

constexpr size_t ClassCapacity(uint32_t sizeClass) { return kClassTable.capacity[sizeClass]; }

static_assert(ClassCapacity(ClassOf(129)) == 160 && ClassCapacity(ClassOf(256)) == 256);
static_assert(ClassOf(kLargestKept) == kClasses - 1 && ClassCapacity(kClasses - 1) == kLargestKept);

void Poison(void* memory, size_t bytes) {
#if defined(ZSDK_EMU_POISON)
  ASAN_POISON_MEMORY_REGION(memory, bytes);
#else
  (void)memory, (void)bytes;
#endif
}

void Unpoison(void* memory, size_t bytes) {
#if defined(ZSDK_EMU_POISON)
  ASAN_UNPOISON_MEMORY_REGION(memory, bytes);
#else
  (void)memory, (void)bytes;
#endif
}

using Block = PrivateHeap::Block;

// Memory for a header and bytes, aligned as the header needs; null when there is none. Plain
// malloc is aligned enough; the aligned call is only a guard for an allocator that is not.
Block* NewBlock(size_t bytes, bool zero) {
  const size_t total = sizeof(Block) + bytes;
  void* memory = zero ? std::calloc(1, total) : std::malloc(total);
  if (memory != nullptr && reinterpret_cast<uintptr_t>(memory) % kAlignment != 0) {
    std::free(memory);
    memory = nullptr;
    if (posix_memalign(&memory, kAlignment, total) != 0) return nullptr;
    if (zero) std::memset(memory, 0, total);
  }
  return static_cast<Block*>(memory);
}

// What a block can hold without moving.
size_t Capacity(const Block* block) {
  if (block->sizeClass != kLargeClass) return ClassCapacity(block->sizeClass);
  return malloc_usable_size(const_cast<Block*>(block)) - sizeof(Block);
}

// Returns a block's memory to malloc, spoiling its signature for late callers.
void DeleteBlock(Block* block) {
  if (block->signature == kKeptSignature) Unpoison(block + 1, Capacity(block));
  block->signature = 0;
  std::free(block);
}

// The futex calls on a lock word, private to the process. A waiter sleeps a millisecond at
// most: the lock's release is a plain store, which may miss a sleeper that came at that instant.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the lock word is a futex word");
void FutexWaitBriefly(std::atomic<uint32_t>& word, uint32_t expected) {
  const timespec timeout{0, 1'000'000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout,
          nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

// Pauses a waiter spends on a held lock before it sleeps. Kept short: where processors are
// shared (virtual machines deschedule a pausing processor) longer spins cost more than a sleep.
constexpr int kSpins = 8;

// A cache's lock. Its owner thread takes it with one compare-exchange and gives it back with a
// plain store; others (a cross-thread free, a walk, HeapLock) seldom contend.
class CacheLock {
 public:
  void lock() {
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      Contend();
    }
  }
  void unlock() {
    if (!UnlockQuietly()) Wake();
  }
  // The quick roads: one compare-exchange, and a release that answers false when a sleeper
  // is to be woken (with Wake).
  bool TryLock() {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  bool UnlockQuietly() {
    const uint32_t seen = state_.load(std::memory_order_relaxed);
    state_.store(kFree, std::memory_order_release);
    return seen != kSleepers;
  }
  [[gnu::noinline]] void Wake() { FutexWakeOne(state_); }

 private:
  enum : uint32_t { kFree = 0, kHeld = 1, kSleepers = 2 };

  // Spins while the holder is likely to let go soon, then sleeps with the word marked.
  void Contend() {
    for (int spin = 0; spin < kSpins; ++spin) {
      uint32_t seen = state_.load(std::memory_order_relaxed);
      if (seen == kFree &&
          state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      YieldProcessor();
    }
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
      FutexWaitBriefly(state_, kSleepers);
    }
  }

  std::atomic<uint32_t> state_{kFree};
};

constexpr size_t kRemovalHistory = 64;

// One heap's ids of live heaps, so that a thread that ends touches only caches that still exist.
struct LiveHeaps {
  std::mutex mutex;
  std::unordered_map<const PrivateHeap*, uint64_t> ids;
  uint64_t nextId = 1;
};

LiveHeaps& Live() {
  // Outlives every static destructor and every thread.
  static LiveHeaps* live = Immortal(new LiveHeaps());
  return *live;
}

}  // namespace

// One thread's part of a heap: the blocks it made (live ones in a list for walks, freed ones
// kept by class for reuse), their counts, and the lock over all of it.
struct alignas(64) PrivateHeap::Cache {
  Cache(const PrivateHeap* from, uint32_t place)
      : heap(from), index(place), nextSerial((uint64_t{place} << kSerialBits) | 1) {}

  CacheLock lock;
  const PrivateHeap* const heap;
  const uint32_t index;
  // Set when the thread that used the cache has ended; the next new thread takes the cache.
  std::atomic<bool> orphaned{false};
  Block* head = nullptr;
  Block* tail = nullptr;
  // The serial of the next block: the cache's index above, a count below.
  uint64_t nextSerial;
  Block* kept[kClasses] = {};
  size_t keptBytes = 0;
  // Blocks that left the list, counted, and the serials of the latest of them, so that a walk
  // step after a few changes elsewhere need not search the list.
  uint64_t removals = 0;
  uint64_t removedSerials[kRemovalHistory] = {};

  void Link(Block* block) {
    block->next = nullptr;
    block->prev = tail;
    if (tail != nullptr) tail->next = block;
    else head = block;
    tail = block;
  }
  void Unlink(Block* block) {
    if (block->prev != nullptr) block->prev->next = block->next;
    else head = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    else tail = block->prev;
  }
  void Replace(Block* old, Block* fresh) {
    fresh->prev = old->prev;
    fresh->next = old->next;
    if (old->prev != nullptr) old->prev->next = fresh;
    else head = fresh;
    if (old->next != nullptr) old->next->prev = fresh;
    else tail = fresh;
  }
  void NoteRemoval(const Block* block) {
    removedSerials[removals % kRemovalHistory] = block->serial;
    ++removals;
  }
  // Only the removals since the step count; beyond the history nothing is known.
  bool StillThere(const PROCESS_HEAP_ENTRY& entry) const {
    const uint64_t since = entry.walkGeneration;
    if (since > removals || removals - since > kRemovalHistory) return false;
    for (uint64_t i = since; i < removals; ++i) {
      if (removedSerials[i % kRemovalHistory] == entry.walkSerial) return false;
    }
    return true;
  }
  // Frees everything the cache has, live or kept.
  void FreeAll() {
    for (Block* block = head; block != nullptr;) {
      Block* next = block->next;
      DeleteBlock(block);
      block = next;
    }
    for (Block*& first : kept) {
      while (first != nullptr) {
        Block* next = first->nextFree;
        DeleteBlock(first);
        first = next;
      }
    }
  }
};

namespace {

// Holds a cache's lock for one call, unless this thread holds the whole heap through Lock.
class Hold {
 public:
  Hold(const PrivateHeap& heap, PrivateHeap::Cache& cache)
      : cache_(heap.HeldByThisThread() ? nullptr : &cache) {
    if (cache_ != nullptr) cache_->lock.lock();
  }
  ~Hold() {
    if (cache_ != nullptr) cache_->lock.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  PrivateHeap::Cache* cache_;
};

// The calling thread's caches, one per heap it used lately. Plain data, so that reading it
// costs no check for a constructor; the reaper below is made on the first attach only.
struct CacheEntry {
  const PrivateHeap* heap;
  uint64_t heapId;
  PrivateHeap::Cache* cache;
};
constexpr size_t kCacheEntries = 16;
struct ThreadCaches {
  CacheEntry entries[kCacheEntries];
};
thread_local constinit ThreadCaches tCaches{};

// Leaves the ending thread's caches to the threads that come after it.
void ReapThisThread(void*) {
  LiveHeaps& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  for (CacheEntry& entry : tCaches.entries) {
    if (entry.cache == nullptr) continue;
    const auto found = live.ids.find(entry.heap);
    if (found != live.ids.end() && found->second == entry.heapId) {
      entry.cache->orphaned.store(true, std::memory_order_release);
    }
    entry = CacheEntry{};
  }
}

// Runs the reaper when a thread that used a heap ends. A thread-specific key rather than a
// thread_local destructor, which would keep a plug-in that carries these heaps from unloading;
// the key goes with the module.
class ReaperKey {
 public:
  ReaperKey() : made_(pthread_key_create(&key_, &ReapThisThread) == 0) {}
  ~ReaperKey() {
    if (made_) pthread_key_delete(key_);
  }
  void Arm() {
    if (made_) pthread_setspecific(key_, &tCaches);
  }

 private:
  pthread_key_t key_;
  bool made_;
};

void ArmReaper() {
  thread_local constinit bool armed = false;
  if (armed) return;
  static ReaperKey key;
  key.Arm();
  armed = true;
}

}  // namespace

PrivateHeap::PrivateHeap(size_t maximum) : signature_(kHeapSignature), maximum_(maximum) {
  LiveHeaps& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  id_ = live.nextId++;
  live.ids[this] = id_;
}

PrivateHeap::~PrivateHeap() {
  {
    LiveHeaps& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.ids.erase(this);
  }
  signature_ = 0;
  const uint32_t count = cacheCount_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    Cache* cache = caches_[i].load(std::memory_order_relaxed);
    cache->FreeAll();
    delete cache;
  }
}

// The entry of this heap in the thread's table: its own slot first, then any other.
inline PrivateHeap::Cache* PrivateHeap::ThisThreadsCache() {
  const CacheEntry& entry = tCaches.entries[id_ % kCacheEntries];
  if (entry.heap == this && entry.heapId == id_) [[likely]] return entry.cache;
  for (const CacheEntry& other : tCaches.entries) {
    if (other.heap == this && other.heapId == id_) return other.cache;
  }
  return AttachCache();
}

// Gives the thread a cache: one left by an ended thread, a new one, or past the limit one that
// others use too. The slot it takes from another heap's cache leaves that cache to others.
PrivateHeap::Cache* PrivateHeap::AttachCache() {
  ArmReaper();
  CacheEntry* slot = &tCaches.entries[id_ % kCacheEntries];
  if (slot->cache != nullptr) {
    for (CacheEntry& other : tCaches.entries) {
      if (other.cache == nullptr) {
        slot = &other;
        break;
      }
    }
  }
  if (slot->cache != nullptr) {
    LiveHeaps& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    const auto found = live.ids.find(slot->heap);
    if (found != live.ids.end() && found->second == slot->heapId) {
      slot->cache->orphaned.store(true, std::memory_order_release);
    }
    *slot = CacheEntry{};
  }

  const bool held = HeldByThisThread();
  if (!held) cachesMutex_.lock();
  Cache* cache = nullptr;
  const uint32_t count = cacheCount_.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count && cache == nullptr; ++i) {
    Cache* candidate = caches_[i].load(std::memory_order_relaxed);
    if (candidate->orphaned.exchange(false, std::memory_order_acquire)) cache = candidate;
  }
  if (cache == nullptr && count < kMaxCaches) {
    cache = new (std::nothrow) Cache(this, count);
    if (cache != nullptr) {
      // Made while this thread holds the heap: it is held with the others.
      if (held) cache->lock.lock();
      caches_[count].store(cache, std::memory_order_relaxed);
      cacheCount_.store(count + 1, std::memory_order_release);
    }
  }
  if (cache == nullptr && count != 0) cache = caches_[nextShared_++ % count].load(std::memory_order_relaxed);
  if (!held) cachesMutex_.unlock();
  if (cache != nullptr) *slot = CacheEntry{this, id_, cache};
  return cache;
}

PrivateHeap::Cache* PrivateHeap::CacheAt(uint64_t index) const {
  if (index >= cacheCount_.load(std::memory_order_acquire)) return nullptr;
  return caches_[index].load(std::memory_order_relaxed);
}

bool PrivateHeap::Reserve(size_t freed, size_t wanted) {
  size_t current = reserved_.load(std::memory_order_relaxed);
  for (;;) {
    const size_t next = current - freed + wanted;
    if (next > maximum_) return false;
    if (reserved_.compare_exchange_weak(current, next, std::memory_order_relaxed)) return true;
  }
}

void PrivateHeap::Unreserve(size_t bytes) { reserved_.fetch_sub(bytes, std::memory_order_relaxed); }

inline PrivateHeap::Block* PrivateHeap::Take(Cache& cache, size_t bytes, bool zero) {
  const uint32_t sizeClass = ClassOf(bytes);
  Block* block = nullptr;
  if (sizeClass != kLargeClass && cache.kept[sizeClass] != nullptr) {
    block = cache.kept[sizeClass];
    cache.kept[sizeClass] = block->nextFree;
    cache.keptBytes -= ClassCapacity(sizeClass);
    Unpoison(block + 1, ClassCapacity(sizeClass));
    if (zero) std::memset(block + 1, 0, bytes);
  } else {
    block = NewBlock(sizeClass == kLargeClass ? bytes : ClassCapacity(sizeClass), zero);
    if (block == nullptr) return nullptr;
  }
  block->signature = kLiveSignature;
  block->sizeClass = sizeClass;
  block->owner = &cache;
  block->size = bytes;
  block->serial = cache.nextSerial++;
  cache.Link(block);
  return block;
}

inline bool PrivateHeap::Give(Cache& cache, Block* block) {
  cache.Unlink(block);
  cache.NoteRemoval(block);
  return Keep(cache, block);
}

// A block that left its list goes to the cache's blocks for reuse, while they have room.
inline bool PrivateHeap::Keep(Cache& cache, Block* block) {
  const uint32_t sizeClass = block->sizeClass;
  if (sizeClass == kLargeClass) return false;
  const size_t capacity = ClassCapacity(sizeClass);
  if (cache.keptBytes + capacity > kKeptTotalBytes) return false;
  block->signature = kKeptSignature;
  block->nextFree = cache.kept[sizeClass];
  cache.kept[sizeClass] = block;
  cache.keptBytes += capacity;
  Poison(block + 1, capacity);
  return true;
}

// A block from the thread's own cache, reused or new, at the end of that cache's list. A
// reused block of a growable heap, with the cache's lock free, takes the short road, which
// calls nothing; everything else goes the general one.
void* PrivateHeap::Allocate(size_t bytes, bool zero) {
  const CacheEntry& entry = tCaches.entries[id_ % kCacheEntries];
  if (maximum_ != 0 || bytes > kLargestKept || zero || entry.heap != this || entry.heapId != id_ ||
      lockOwner_.load(std::memory_order_relaxed) != std::thread::id()) [[unlikely]] {
    return AllocateAnew(bytes, zero);
  }
  Cache& cache = *entry.cache;
  const uint32_t sizeClass = ClassOf(bytes);
  if (!cache.lock.TryLock()) [[unlikely]] return AllocateAnew(bytes, zero);
  Block* block = cache.kept[sizeClass];
  if (block == nullptr) [[unlikely]] {
    cache.lock.unlock();
    return AllocateAnew(bytes, zero);
  }
  // Its class and cache stay what they were.
  cache.kept[sizeClass] = block->nextFree;
  cache.keptBytes -= ClassCapacity(sizeClass);
  Unpoison(block + 1, ClassCapacity(sizeClass));
  block->signature = kLiveSignature;
  block->size = bytes;
  block->serial = cache.nextSerial++;
  cache.Link(block);
  if (!cache.lock.UnlockQuietly()) [[unlikely]] cache.lock.Wake();
  return block + 1;
}

[[gnu::noinline]] void* PrivateHeap::AllocateAnew(size_t bytes, bool zero) {
  if (bytes > kMaxBlock || (maximum_ != 0 && !Reserve(0, bytes))) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  Cache* cache = ThisThreadsCache();
  Block* block = nullptr;
  if (cache != nullptr) {
    Hold hold(*this, *cache);
    block = Take(*cache, bytes, zero);
  }
  if (block == nullptr) {
    if (maximum_ != 0) Unreserve(bytes);
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  return block + 1;
}

// Grows or shrinks in place while the block's class has room; otherwise moves into a new
// block that takes the old one's place in the list, so a walk in progress neither loses nor
// repeats it.
void* PrivateHeap::Reallocate(void* block, size_t bytes, bool zero) {
  Block* old = HeaderOf(block);
  if (old == nullptr) return nullptr;
  const size_t oldSize = old->size;  // only the block's owner changes it
  if (bytes > kMaxBlock || (maximum_ != 0 && !Reserve(oldSize, bytes))) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  Cache& cache = *old->owner;
  if (bytes <= Capacity(old)) {
    if (zero && bytes > oldSize) std::memset(static_cast<uint8_t*>(block) + oldSize, 0, bytes - oldSize);
    Hold hold(*this, cache);
    old->size = bytes;
    return block;
  }
  const uint32_t sizeClass = ClassOf(bytes);
  Block* fresh = NewBlock(sizeClass == kLargeClass ? bytes : ClassCapacity(sizeClass), false);
  if (fresh == nullptr) {
    if (maximum_ != 0) Reserve(bytes, oldSize);
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  std::memcpy(fresh + 1, old + 1, oldSize);
  if (zero) std::memset(reinterpret_cast<uint8_t*>(fresh + 1) + oldSize, 0, bytes - oldSize);
  fresh->signature = kLiveSignature;
  fresh->sizeClass = sizeClass;
  fresh->owner = &cache;
  fresh->size = bytes;
  {
    Hold hold(*this, cache);
    fresh->serial = old->serial;
    cache.Replace(old, fresh);
    cache.NoteRemoval(old);
  }
  DeleteBlock(old);
  return fresh + 1;
}

// Back to the cache that made the block, which keeps it for reuse or gives it to malloc. A
// block the cache keeps, with its lock free, takes the short road, which calls nothing.
bool PrivateHeap::Free(void* block) {
  Block* header = HeaderOf(block);
  if (header == nullptr) return false;
  Cache& cache = *header->owner;
  if (maximum_ != 0 || header->sizeClass == kLargeClass ||
      lockOwner_.load(std::memory_order_relaxed) != std::thread::id() || !cache.lock.TryLock()) [[unlikely]] {
    return FreeAnew(header);
  }
  cache.Unlink(header);
  cache.NoteRemoval(header);
  if (!Keep(cache, header)) [[unlikely]] {
    cache.lock.unlock();
    DeleteBlock(header);
    return true;
  }
  if (!cache.lock.UnlockQuietly()) [[unlikely]] cache.lock.Wake();
  return true;
}

[[gnu::noinline]] bool PrivateHeap::FreeAnew(Block* header) {
  const size_t size = header->size;
  Cache& cache = *header->owner;
  bool kept = false;
  {
    Hold hold(*this, cache);
    kept = Give(cache, header);
  }
  if (!kept) DeleteBlock(header);
  if (maximum_ != 0) Unreserve(size);
  return true;
}

// The requested size, read without the lock: only the block's owner changes it.
size_t PrivateHeap::Size(const void* block) const {
  const Block* header = HeaderOf(block);
  return header == nullptr ? static_cast<size_t>(-1) : header->size;
}

// Takes every cache's lock for the caller, and the caches' mutex so that no new cache comes;
// nested holdings are counted, and the holder's own calls go through without locking again.
bool PrivateHeap::Lock() {
  if (HeldByThisThread()) {
    ++lockDepth_;
    return true;
  }
  cachesMutex_.lock();
  const uint32_t count = cacheCount_.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i) caches_[i].load(std::memory_order_relaxed)->lock.lock();
  lockDepth_ = 1;
  lockOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

// Gives back one holding taken by Lock on this thread; the last one lets go of every cache,
// those made during the holding too.
bool PrivateHeap::Unlock() {
  if (!HeldByThisThread()) {
    SetLastError(kErrorNotOwner);
    return false;
  }
  if (--lockDepth_ != 0) return true;
  lockOwner_.store(std::thread::id(), std::memory_order_relaxed);
  const uint32_t count = cacheCount_.load(std::memory_order_relaxed);
  for (uint32_t i = count; i-- > 0;) caches_[i].load(std::memory_order_relaxed)->lock.unlock();
  cachesMutex_.unlock();
  return true;
}

// Caches in index order, each list in creation order. A step follows the last block's link
// while that block is known to be in place; otherwise it finds the first block of the same
// cache created after it, which never touches a block freed in between.
bool PrivateHeap::Walk(PROCESS_HEAP_ENTRY* entry) {
  if (entry == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  uint64_t index = entry->data == nullptr ? 0 : entry->walkSerial >> kSerialBits;
  bool resume = entry->data != nullptr;
  for (Cache* cache = CacheAt(index); cache != nullptr; cache = CacheAt(++index), resume = false) {
    Hold hold(*this, *cache);
    Block* next = cache->head;
    if (resume && cache->StillThere(*entry)) {
      next = reinterpret_cast<Block*>(entry->data) - 1;
      next = next->next;
    } else if (resume) {
      while (next != nullptr && next->serial <= entry->walkSerial) next = next->next;
    }
    if (next == nullptr) continue;
    entry->data = next + 1;
    entry->size = next->size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next->size);
    entry->overhead = sizeof(Block);
    entry->regionIndex = 0;
    entry->flags = kProcessHeapEntryBusy;
    entry->walkSerial = next->serial;
    entry->walkGeneration = cache->removals;
    entry->reserved = 0;
    return true;
  }
  SetLastError(kErrorNoMoreItems);
  return false;
}

size_t PrivateHeap::BlockCount() const {
  size_t total = 0;
  for (uint64_t i = 0; Cache* cache = CacheAt(i); ++i) {
    Hold hold(*this, *cache);
    for (const Block* block = cache->head; block != nullptr; block = block->next) ++total;
  }
  return total;
}

size_t PrivateHeap::BytesInUse() const {
  size_t total = 0;
  for (uint64_t i = 0; Cache* cache = CacheAt(i); ++i) {
    Hold hold(*this, *cache);
    for (const Block* block = cache->head; block != nullptr; block = block->next) total += block->size;
  }
  return total;
}

// Checks alignment before reading the header, then that the header is one of ours and live.
PrivateHeap::Block* PrivateHeap::HeaderOf(const void* block) const {
  const auto value = reinterpret_cast<uintptr_t>(block);
  if (value < kLowestHeapAddress || value % kAlignment != 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto* header = reinterpret_cast<Block*>(const_cast<void*>(block)) - 1;
  if (header->signature != kLiveSignature || header->owner == nullptr || header->owner->heap != this) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return header;
}

}  // namespace Platform::Emu
