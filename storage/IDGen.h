#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cx/WideString.h"
#include "platform/Synchronization.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"
#include "storage/DBHelper.h"
#include "storage/IIDGen.h"

namespace Z::DBSQLite {
class IDBAsyncMgr;
}  // namespace Z::DBSQLite

namespace Z::Util {

namespace IDGenCache {

// A copy of an identifier's bytes on the general heap.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const void* data, uint64_t size);
  Bytes(Bytes&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();
  // False when the copy could not be had.
  bool Held() const { return data_ != nullptr; }
  bool Equals(const void* data, uint64_t size) const;
  std::string_view View() const { return {static_cast<const char*>(data_), static_cast<size_t>(size_)}; }

 private:
  void* data_ = nullptr;
  uint64_t size_ = 0;
};

struct Identifier {
  int64_t startTime = 0;
  Bytes data;
};
using Identifiers =
    std::map<int64_t, Identifier, std::less<int64_t>, ZMem::STLAlloc<std::pair<const int64_t, Identifier>, ZMem::kStl>>;

// The identifiers of one domain in identifier order, and by their bytes, so that a known pair
// is found without walking the domain.
// A light hash over eight bytes at a time; the standard one mixes harder than a lookup of a
// few dozen bytes needs. Not noexcept on purpose: the standard library then keeps each node's
// hash, and a lookup ends its bucket without reading the next identifier's bytes.
struct BytesHash {
  size_t operator()(std::string_view bytes) const;
};

class Domain {
 public:
  int64_t id = 0;

  // The first identifier, in identifier order, whose bytes these are.
  bool Find(const void* data, uint64_t size, int64_t& identifier) const;
  bool Holds(int64_t identifier) const { return identifiers_.count(identifier) != 0; }
  // An identifier the domain does not hold yet, with its copy of the bytes. Throws
  // std::bad_alloc, the domain then as it was.
  void Add(int64_t identifier, int64_t startTime, Bytes&& data);
  void Erase(int64_t identifier);
  uint64_t Count() const { return identifiers_.size(); }

 private:
  using ByBytes = std::unordered_map<std::string_view, int64_t, BytesHash, std::equal_to<>,
                                     ZMem::STLAlloc<std::pair<const std::string_view, int64_t>, ZMem::kStl>>;

  Identifiers identifiers_;
  // Views of the identifiers' own copies, each to the smallest identifier holding those bytes.
  ByBytes byBytes_;
  // Adds that found their bytes held already; the file's unique index leaves none, but should
  // one come, an erase looks for the identifier that takes its place.
  uint64_t repeats_ = 0;
};

}  // namespace IDGenCache

// The identifier generator "Z.Util.IDGen": pairs of a domain and bytes in zids.db, each with
// the driver start time it was made under, and a copy of the table in memory. Identifiers made
// under another driver instance are deleted when the generator starts and sees a new start
// time, and at every stop.
//
// Two locks: the cache lock (a known pair is answered from memory under it, shared) and the
// database lock, which serialises all database work of the generator. Transactions belong to
// the one connection, not to a thread, so two of them at once would merge into one, and the
// ROLLBACK of one would take back an identifier the other had handed out. The database lock is
// taken before the cache lock, never the other way.
class IDGen final : public Object<IDGen, IIDGen, IPlugin>, public DBSQLite::DBHelper {
 public:
  static constexpr const char* kClassId = "Z.Util.IDGen";
  static constexpr const char* kFileName = "zids.db";

  IDGen();
  ~IDGen() override;

  // DBHelper
  const char* GetSchema() override;
  const char* const* GetStatements() override;
  uint64_t GetStatementCount() override;

  // IIDGen
  uint32_t GetID(uint64_t* id, const char* domain, const void* data, uint64_t size) override;
  uint32_t DeleteID(const char* domain, uint64_t id) override;
  uint32_t DeleteDomain(const char* domain) override;
  uint32_t Clear() override;
  uint32_t GetData(const char* domain, uint64_t id, IData** data) override;

  // IPlugin. Start opens the file in the SDK's data folder, takes the driver's start time (the
  // machine's boot time without a driver), cleans and loads the cache; Stop cleans and closes.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;

  // The start time new identifiers are stamped with; 0 before Start.
  uint64_t DriverStartTime() const { return startTime_.load(std::memory_order_relaxed); }
  // Identifiers held in memory, over every domain.
  uint64_t CachedCount();

 private:
  using Bytes = IDGenCache::Bytes;
  using Identifier = IDGenCache::Identifier;
  using Domain = IDGenCache::Domain;
  // Found by hash: an ordered map compares the name at every level.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return IDGenCache::BytesHash{}(name); }
  };
  using Cache = std::unordered_map<String, Domain, NameHash, std::equal_to<>,
                                   ZMem::STLAlloc<std::pair<const String, Domain>, ZMem::kStl>>;

  uint32_t OpenStore();
  void TakeDriverStartTime();
  // Deletes the identifiers of other driver start times. 0 or 23. Under the database lock.
  uint32_t Clean();
  // Under the database lock.
  void LoadCache();
  bool FindCached(const char* domain, const void* data, uint64_t size, uint64_t& id);
  void AddCached(const char* domain, int64_t domainId, int64_t id, const void* data, uint64_t size);
  // Steps 3-8 of a new pair; under the database lock.
  uint32_t Insert(const char* domain, const void* data, uint64_t size, uint64_t& id);
  // Runs the statements in order in one immediate transaction, each bound with the domain.
  uint32_t DeleteInTransaction(const uint64_t* statements, uint64_t count, const char* domain);

  std::atomic<uint64_t> startTime_{0};
  DBSQLite::IDBAsyncMgr* writerService_ = nullptr;
  Cache cache_;
  Platform::SRWLOCK cacheLock_;
  Platform::SRWLOCK dbLock_;
};

}  // namespace Z::Util
