#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/Handle.h"

namespace Platform::Emu {

enum class ObjectKind : uint32_t {
  File, Event, Thread, Port, Section, Key, Directory, CompletionPort, Token, Search, Other
};

// A kernel object behind a handle. Objects are shared: a handle may be closed while another
// thread still uses the object it looked up.
class KernelObject {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectKind Kind() const { return kind_; }
  // Called once its handle has been closed (objects here have one handle each), outside the
  // table's lock; users that looked the object up earlier may still hold it.
  virtual void OnHandleClosed() {}

  // Its handle's flags (platform/Handle.h).
  std::atomic<uint32_t> handleFlags{0};

 private:
  ObjectKind kind_;
};

// The process's one handle table. Handle values are multiples of four, never null or -1, and
// are not reused while the process runs, so a stale handle fails instead of reaching a newer
// object. Beside a real system (the driver emulator in the Windows build's tests) they start
// far above the system's own, so that the two never meet.
class HandleTable {
 public:
  static HandleTable& Instance();

  HANDLE Insert(std::shared_ptr<KernelObject> object);
  std::shared_ptr<KernelObject> Lookup(HANDLE handle) const;
  // The object when it has the given kind, else null.
  std::shared_ptr<KernelObject> Lookup(HANDLE handle, ObjectKind kind) const;
  template <typename T>
  std::shared_ptr<T> LookupAs(HANDLE handle, ObjectKind kind) const {
    return std::static_pointer_cast<T>(Lookup(handle, kind));
  }
  // Takes the handle out of the table; false when it is not open.
  bool Remove(HANDLE handle);
  size_t Count() const;

 private:
  // The handles spread over a few shards by value, so that threads looking up different handles
  // (every message of the port client looks up several) do not all meet on one lock.
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;  // look-ups, the most frequent use, share it
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  };
  Shard& ShardOf(uintptr_t value) const { return shards_[(value >> 2) % kShards]; }

#if defined(_WIN32)
  std::atomic<uintptr_t> next_{0x40000000};
#else
  std::atomic<uintptr_t> next_{4};
#endif
  mutable Shard shards_[kShards];
};

}  // namespace Platform::Emu
