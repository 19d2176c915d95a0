/*
 * Hands out a lasting integer for each pair of a domain name and a byte string, keeping the pairs
 * in a SQLite file and mirroring them in memory. A lookup tries the memory copy under a shared
 * lock, then the file under the database lock, and only then inserts in a transaction. Each row is
 * stamped with the driver's start time, and rows with another stamp are deleted on start and stop.
 * Start must open the file before it cleans, and clean before it fills the cache. Deletions change
 * the file first and the cache after it, and a pair that cannot be cached for lack of memory is
 * still served from the file.
 */
#include "storage/IDGen.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "cx/Logger.h"
#include "hub/IQB.h"
#include "platform/Runtime.h"
#include "platform/Time.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/SRWLockGuard.h"
#include "sdk/ZMem.h"
#include "storage/BootTime.h"
#include "storage/DataFolder.h"
#include "storage/IDBAsyncMgr.h"

namespace Z::Util {
namespace {

constexpr const char* kTag = IDGen::kClassId;

const SDK::ClassRegistration kRegistration{IDGen::kClassId, &IDGen::Factory};

// The page size is set before WAL is switched on, because SQLite cannot change it in WAL mode.
// AUTOINCREMENT keeps the rowid of a deleted row from being given out again, even once the table
// is empty. IF NOT EXISTS lets the same text run on a file that already has the tables.
constexpr const char* kSchema =
    "PRAGMA encoding=\"UTF-8\";\n"
    "\n"
    "PRAGMA page_size=16384;\n"
    "\n"
    "PRAGMA journal_mode=WAL;\n"
    "\n"
    "PRAGMA wal_autocheckpoint=2000;\n"
    "\n"
    "PRAGMA synchronous=NORMAL;\n"
    "\n"
    "PRAGMA locking_mode=EXCLUSIVE;\n"
    "\n"
    "PRAGMA foreign_keys=ON;\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [domains] (\n"
    "  [id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [name] TEXT NOT NULL UNIQUE\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [ids] (\n"
    "  [id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [data] BLOB NOT NULL,\n"
    "  [domain_id] INTEGER REFERENCES [domains]([id]),\n"
    "  [flt_start_time] INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [ids_data_domain_id_idx] ON [ids] (\n"
    "  [data],\n"
    "  [domain_id]\n"
    ");\n"
    "\n";

// Each value is an index into kStatements and the number that Prepare borrows by, so the two lists
// must change together and keep the same order.
enum Statement : uint64_t {
  kInsertDomain = 0,
  kInsertId = 1,
  kSelectId = 2,
  kSelectData = 3,
  kSelectDomain = 4,
  kCleanIds = 5,
  kDeleteId = 6,
  kDeleteDomainIds = 7,
  kDeleteAllIds = 8,
  kDeleteDomain = 9,
  kDeleteAllDomains = 10,
  kSelectDomains = 11,
  kSelectIds = 12,
  kStatementCount = 13,
};

// Where a domain name is unknown, the inner SELECT yields NULL and the comparison matches no row.
// A lookup then finds nothing, and a delete succeeds without removing anything.
const char* const kStatements[kStatementCount] = {
    "INSERT INTO [domains] ([name]) VALUES (?);",
    "INSERT INTO [ids] ([data], [domain_id], [flt_start_time]) VALUES (?, ?, ?);",
    "SELECT [id] FROM [ids] WHERE [data] = ? AND [domain_id] = (SELECT [id] FROM [domains] WHERE [name] = ?);",
    "SELECT [data] FROM[ids] WHERE [id] = ? AND [domain_id] = (SELECT [id] FROM [domains] WHERE [name] = ?);",
    "SELECT [id] FROM [domains] WHERE [name] = ?;",
    "DELETE FROM [ids] WHERE [flt_start_time] != ?",
    "DELETE FROM [ids] WHERE [id] = ? AND [domain_id] = (SELECT [id] FROM [domains] WHERE [name] = ?);",
    "DELETE FROM [ids] WHERE [domain_id] = (SELECT [id] FROM [domains] WHERE [name] = ?);",
    "DELETE FROM [ids];",
    "DELETE FROM [domains] WHERE [name] = ?;",
    "DELETE FROM [domains];",
    "SELECT [id], [name] FROM [domains];",
    "SELECT [id], [domain_id], [flt_start_time], [data] FROM [ids];",
};

// 134774 days of 86400 seconds each.
constexpr uint64_t kSecondsFrom1601To1970 = 11644473600;
constexpr uint64_t kUnitsPerSecond = 10000000;
// SQLite takes blob lengths as int.
constexpr uint64_t kMaxData = 0x7FFFFFFF;

using DBSQLite::BindParam;
using DBSQLite::BorrowedStatement;

// Borrows a statement, resets it and clears its bindings; false when it cannot be had.
bool Prepare(BorrowedStatement& statement, uint64_t number) {
  if (statement.Borrow(number) != 0) return false;
  // SQLite refuses new bindings on a statement that was stepped and not reset. A reset keeps the
  // old bindings, so they are cleared separately.
  sqlite3_reset(statement->handle);
  statement->ClearBindings();
  return true;
}

// The bind helpers pass no parameter index, so callers must bind in the order of the question
// marks in the SQL text.
bool BindDomain(BorrowedStatement& statement, const char* domain) {
  return statement->Bind(BindParam::Text(domain, std::strlen(domain), DBSQLite::kCopyStatic)) == 0;
}

bool BindData(BorrowedStatement& statement, const void* data, uint64_t size) {
  return statement->Bind(BindParam::Blob(data, size, DBSQLite::kCopyStatic)) == 0;
}

bool BindInt(BorrowedStatement& statement, int64_t value) { return statement->Bind(BindParam::Int64(value)) == 0; }

// The machine's boot time in 100-nanosecond units since 1601. The clocks are only the last
// resort: they are read apart and truncated apart, so they move by a second between runs, and
// every run would then delete the identifiers of the one before.
uint64_t BootTime() {
  if (const uint64_t boot = SystemBootFileTime(); boot != 0) return boot;
  const uint64_t now = static_cast<uint64_t>(Platform::_time64(nullptr));
  const uint64_t sinceBoot = Platform::GetTickCount64() / 1000;
  // With now at 1700000000 and 100000 seconds of uptime, the boot was at 1699900000. Adding the
  // epoch offset gives 13344373600 seconds, or 133443736000000000 units.
  return (now - sinceBoot + kSecondsFrom1601To1970) * kUnitsPerSecond;
}

// The object handed to GetData's caller: it and its bytes live on the general heap.
class DataCopy final : public IIDGen::IData {
 public:
  // Both blocks are obtained before anything is constructed, so a failure of either returns null
  // with nothing left allocated. The size must not be zero here; GetData turns such rows away
  // first.
  static DataCopy* Make(const void* bytes, uint64_t size) {
    void* copy = ZMem::Allocate(ZMem::kGenHeap, size);
    if (copy == nullptr) return nullptr;
    void* room = ZMem::Allocate(ZMem::kGenHeap, sizeof(DataCopy));
    if (room == nullptr) {
      ZMem::Free(ZMem::kGenHeap, copy);
      return nullptr;
    }
    std::memcpy(copy, bytes, size);
    return new (room) DataCopy(copy, size);
  }
  // The object was built by placement new in a heap block, so it is destroyed by hand and its
  // block given back to the same heap. The destructor frees the bytes, and the object must not be
  // touched afterwards.
  void Release() override {
    this->~DataCopy();
    ZMem::Free(ZMem::kGenHeap, this);
  }
  const void* Data() override { return data_; }
  uint64_t Size() override { return size_; }

 private:
  DataCopy(void* data, uint64_t size) : data_(data), size_(size) {}
  ~DataCopy() override { ZMem::Free(ZMem::kGenHeap, data_); }

  void* data_;
  uint64_t size_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cached bytes

IDGenCache::Bytes::Bytes(const void* data, uint64_t size) {
  // An empty string still takes a block, so that "held" means the copy exists.
  data_ = ZMem::Allocate(ZMem::kGenHeap, size == 0 ? 1 : size);
  // After a failed allocation size_ stays 0 and Held() answers false, which is how callers learn
  // of it.
  if (data_ == nullptr) return;
  if (size != 0) std::memcpy(data_, data, size);
  size_ = size;
}

// Only the pointer changes hands and the bytes stay where they are, so a view taken of them before
// the move still points at the right memory. The source is left not held.
IDGenCache::Bytes& IDGenCache::Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    ZMem::Free(ZMem::kGenHeap, data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

IDGenCache::Bytes::~Bytes() { ZMem::Free(ZMem::kGenHeap, data_); }

// A copy that is not held equals nothing, not even an empty string. A held empty copy equals any
// other empty input without reading its pointer.
bool IDGenCache::Bytes::Equals(const void* data, uint64_t size) const {
  return data_ != nullptr && size_ == size && (size == 0 || std::memcmp(data_, data, size) == 0);
}

namespace {

// Copying through memcpy allows a read from any address, aligned or not.
uint64_t Load8(const char* at) {
  uint64_t word = 0;
  std::memcpy(&word, at, sizeof(word));
  return word;
}

uint64_t Load4(const char* at) {
  uint32_t word = 0;
  std::memcpy(&word, at, sizeof(word));
  return word;
}

// The multiplication carries low bits upwards only, so the shift folds the high bits back down for
// the next word.
uint64_t Mix(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * 0x9FB21C651E98DF25ULL;
  return hash ^ (hash >> 29);
}

}  // namespace

// Whole words, then the last eight bytes again (overlapping) so that no byte goes unread.
size_t IDGenCache::BytesHash::operator()(std::string_view bytes) const {
  const char* at = bytes.data();
  const size_t size = bytes.size();
  // The length goes into the seed, so inputs of different length that load the same words still
  // start from different states.
  uint64_t hash = 0x9E3779B97F4A7C15ULL ^ size;
  if (size >= 8) {
    // For 20 bytes the loop reads offsets 0 and 8, and the last read covers bytes 12 to 19. For 16
    // bytes it reads offset 0 only, since 8 + 8 is not below 16, and the last read covers 8 to 15.
    for (size_t done = 0; done + 8 < size; done += 8) hash = Mix(hash, Load8(at + done));
    hash = Mix(hash, Load8(at + size - 8));
  } else if (size >= 4) {
    // The two halves overlap below eight bytes: for 5 bytes they are bytes 0 to 3 and 1 to 4.
    hash = Mix(hash, Load4(at) | (Load4(at + size - 4) << 32));
  } else if (size != 0) {
    const auto byte = [at](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(at[i])); };
    // First, middle and last byte cover every length from 1 to 3: a length of 3 reads 0, 1, 2, a
    // length of 2 reads 0, 1, 1, and a length of 1 reads byte 0 three times.
    hash = Mix(hash, byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16));
  }
  hash = Mix(hash, hash >> 32);
  return static_cast<size_t>(hash);
}

bool IDGenCache::Domain::Find(const void* data, uint64_t size, int64_t& identifier) const {
  const auto found = byBytes_.find(std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)));
  if (found == byBytes_.end()) return false;
  identifier = found->second;
  return true;
}

void IDGenCache::Domain::Add(int64_t identifier, int64_t startTime, Bytes&& data) {
  const auto [place, added] = identifiers_.try_emplace(identifier);
  // An identifier already present keeps its entry, and the caller's bytes are not taken.
  if (!added) return;
  place->second.startTime = startTime;
  place->second.data = std::move(data);
  // The view is taken from the stored copy after the move. Map nodes do not move, so it stays
  // valid as a key until this entry is erased.
  const std::string_view bytes = place->second.data.View();
  try {
    const auto [held, fresh] = byBytes_.try_emplace(bytes, identifier);
    if (fresh) return;
    ++repeats_;
    // If 7 answers for these bytes and 9 is added, 7 goes on answering. If 5 is added, the code
    // below makes 5 the answer.
    if (identifier > held->second) return;
    // The smaller identifier answers from now on, its own copy the key.
    auto node = byBytes_.extract(held);
    // The key must view the copy of the identifier that answers. Left on the old copy, it would
    // dangle once that other identifier was erased. Extracting the node allows its key to be
    // changed.
    node.key() = bytes;
    node.mapped() = identifier;
    byBytes_.insert(std::move(node));
  } catch (...) {
    // Undoes the first insertion, so that both maps describe the same identifiers when the
    // exception leaves.
    identifiers_.erase(place);
    throw;
  }
}

// Should another identifier hold the same bytes, the next in identifier order answers for them.
void IDGenCache::Domain::Erase(int64_t identifier) {
  const auto place = identifiers_.find(identifier);
  if (place == identifiers_.end()) return;
  const Bytes& bytes = place->second.data;
  const auto held = byBytes_.find(bytes.View());
  // Another identifier answers for these bytes, and its key views its own copy, so only this entry
  // has to go.
  if (held == byBytes_.end() || held->second != identifier) {
    identifiers_.erase(place);
    return;
  }
  // The lookup entry goes before the identifier, because its key views the bytes that identifier
  // owns.
  byBytes_.erase(held);
  // repeats_ never counts down, so a nonzero value means only that duplicates may exist. While it
  // is zero the walk over the whole domain is spared.
  if (repeats_ != 0) {
    for (const auto& [other, entry] : identifiers_) {
      // The walk runs in ascending order, so the first match is the smallest remaining identifier,
      // which keeps the rule that Add sets up.
      if (other == identifier || !entry.data.Equals(bytes.View().data(), bytes.View().size())) continue;
      try {
        byBytes_.emplace(entry.data.View(), other);
      } catch (const std::bad_alloc&) {
        // The pair is in the file; GetID finds it there.
      }
      break;
    }
  }
  // Erased last, because `bytes` refers into this entry throughout the search.
  identifiers_.erase(place);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

IDGen::IDGen() { CX_LOG(CX::Log::kDebug, kTag, "IDGen::IDGen"); }

// No Clean is run here, unlike in Stop. After a Stop the service pointer is already null, so it is
// not released a second time.
IDGen::~IDGen() {
  {
    SRWExclusiveGuard guard(cacheLock_);
    cache_.clear();
  }
  if (writerService_ != nullptr) writerService_->Release();
  writerService_ = nullptr;
  Close();
  CX_LOG(CX::Log::kDebug, kTag, "IDGen::~IDGen");
}

const char* IDGen::GetSchema() { return kSchema; }
const char* const* IDGen::GetStatements() { return kStatements; }
uint64_t IDGen::GetStatementCount() { return kStatementCount; }

uint32_t IDGen::Start() {
  // Held until the cache is loaded, so a GetID from another thread that misses the cache waits for
  // the whole start.
  SRWExclusiveGuard db(dbLock_);
  if (const uint32_t status = OpenStore(); status != 0) return status;
  TakeDriverStartTime();
  // With a start time of 0, Clean would delete every row that carries a real stamp, so it is
  // skipped.
  if (DriverStartTime() != 0) {
    if (const uint32_t status = Clean(); status != 0) {
      CX_LOG(CX::Log::kError, kTag, "Failed to clean ids {1}", status);
      return status;
    }
  }
  // Loading comes after the cleaning, so rows from another driver start never enter the cache.
  LoadCache();
  return 0;
}

// The writer service is kept until Stop; the SDK only gives the data folder.
uint32_t IDGen::OpenStore() {
  IObjectManager* owner = GetOwner();
  if (writerService_ == nullptr) writerService_ = DBSQLite::GetDBAsyncMgr(owner);
  if (writerService_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", DBSQLite::IDBAsyncMgr::kInterfaceId);
    return 3;
  }
  String path;
  if (const uint32_t status = DBSQLite::DataFolderFile(owner, kFileName, kTag, path); status != 0) {
    // Status 3 is passed on unchanged; every other failure of the path or of the opening becomes
    // 13.
    if (status == 3) return 3;
    CX_LOG(CX::Log::kError, kTag, "Failed to open {1} {2}", kFileName, status);
    return 13;
  }
  if (const uint32_t status = Open(path.c_str(), writerService_->GetHelperAsyncMgr()); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to open {1} {2}", path.c_str(), status);
    return 13;
  }
  return 0;
}

void IDGen::TakeDriverStartTime() {
  QB::IQB* link = Z::GetInterface<QB::IQB>(GetOwner());
  uint64_t startTime = 0;
  if (link == nullptr) {
    CX_LOG(CX::Log::kWarning, kTag, "Failed to get interface '{1}'", QB::IQB::kInterfaceId);
    startTime = BootTime();
  } else {
    const uint32_t status = link->GetOption(QB::kOptionDriverStartTime, &startTime);
    link->Release();
    if (status != 0) {
      CX_LOG(CX::Log::kWarning, kTag, "Failed to get sxflt start time {1}", status);
      startTime = BootTime();
    }
  }
  // Relaxed order is enough, since readers use this number alone and infer nothing from it about
  // other data.
  startTime_.store(startTime, std::memory_order_relaxed);
}

uint32_t IDGen::Stop() {
  SRWExclusiveGuard db(dbLock_);
  // Clean needs the open connection, so it runs before Close. Its failure does not stop the
  // teardown and is reported only at the end.
  const uint32_t status = Clean();
  Close();
  {
    SRWExclusiveGuard guard(cacheLock_);
    cache_.clear();
  }
  if (writerService_ != nullptr) writerService_->Release();
  writerService_ = nullptr;
  return status;
}

// The result of Stop is dropped, so an abort reports success even when the cleaning failed.
uint32_t IDGen::Abort(uint32_t, const char*, uint32_t) {
  Stop();
  return 0;
}

// With a current start time of 200, rows stamped 100 go and rows stamped 200 stay. Only the file
// changes, and domains are kept even when they end up empty, so callers must load or clear the
// cache afterwards.
uint32_t IDGen::Clean() {
  BorrowedStatement clean(*this);
  if (!Prepare(clean, kCleanIds) || !BindInt(clean, static_cast<int64_t>(DriverStartTime()))) return 23;
  return clean->Step() == SQLITE_DONE ? 0 : 23;
}

// A step that is neither a row nor the end stops that table's walk; what came before stays.
void IDGen::LoadCache() {
  SRWExclusiveGuard guard(cacheLock_);
  cache_.clear();
  BorrowedStatement domains(*this);
  // Domains are read first, because the rows of the second query name their domain only by its
  // number.
  if (Prepare(domains, kSelectDomains)) {
    while (domains->Step() == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(domains->handle, 1));
      if (name == nullptr) continue;
      Domain entry;
      entry.id = sqlite3_column_int64(domains->handle, 0);
      cache_.insert_or_assign(String(name), std::move(entry));
    }
  }
  domains.Release();
  BorrowedStatement ids(*this);
  if (!Prepare(ids, kSelectIds)) return;
  while (ids->Step() == SQLITE_ROW) {
    const int64_t domainId = sqlite3_column_int64(ids->handle, 1);
    // The cache is keyed by name, so finding a domain by number takes a walk over all domains for
    // each row.
    const auto owner = std::find_if(cache_.begin(), cache_.end(),
                                    [domainId](const auto& entry) { return entry.second.id == domainId; });
    const void* bytes = sqlite3_column_blob(ids->handle, 3);
    const int size = sqlite3_column_bytes(ids->handle, 3);
    // SQLite returns a null pointer for a zero-length blob, so an empty string is not loaded here
    // and GetID answers it from the file.
    if (owner == cache_.end() || bytes == nullptr || size <= 0) continue;
    // The column pointer is valid only until the next step, so the bytes are copied before the
    // loop goes on.
    Bytes copy(bytes, static_cast<uint64_t>(size));
    if (!copy.Held()) continue;
    try {
      owner->second.Add(sqlite3_column_int64(ids->handle, 0), sqlite3_column_int64(ids->handle, 2), std::move(copy));
    } catch (const std::bad_alloc&) {
      // A row that cannot be held is skipped; GetID finds it in the file.
    }
  }
}

uint64_t IDGen::CachedCount() {
  SRWSharedGuard guard(cacheLock_);
  uint64_t count = 0;
  for (const auto& entry : cache_) count += entry.second.Count();
  return count;
}

// ---------------------------------------------------------------------------------------------
// Identifiers

bool IDGen::FindCached(const char* domain, const void* data, uint64_t size, uint64_t& id) {
  SRWSharedGuard guard(cacheLock_);
  // The view allows the lookup without building a String, and `id` is left untouched on a miss.
  const auto found = cache_.find(std::string_view(domain));
  int64_t identifier = 0;
  if (found == cache_.end() || !found->second.Find(data, size, identifier)) return false;
  id = static_cast<uint64_t>(identifier);
  return true;
}

void IDGen::AddCached(const char* domain, int64_t domainId, int64_t id, const void* data, uint64_t size) {
  try {
    SRWExclusiveGuard guard(cacheLock_);
    auto found = cache_.find(std::string_view(domain));
    if (found == cache_.end()) {
      Domain entry;
      entry.id = domainId;
      found = cache_.emplace(String(domain), std::move(entry)).first;
    }
    // Checked before the copy is made, to spare an allocation that Add would not use.
    if (found->second.Holds(id)) return;
    Bytes copy(data, size);
    if (!copy.Held()) return;
    found->second.Add(id, static_cast<int64_t>(DriverStartTime()), std::move(copy));
  } catch (const std::bad_alloc&) {
    // The pair is in the file; the next GetID finds it there.
  }
}

uint32_t IDGen::GetID(uint64_t* id, const char* domain, const void* data, uint64_t size) {
  if (id == nullptr || domain == nullptr || size > kMaxData || (data == nullptr && size != 0)) return 23;
  // No bytes are the empty string, which the file keeps as a zero-length blob, not as NULL.
  static const uint8_t kEmpty = 0;
  if (data == nullptr) data = &kEmpty;
  // The usual path for a known pair: it takes only the shared cache lock and does not wait for
  // database work.
  if (FindCached(domain, data, size, *id)) return 0;
  // Another thread may have inserted the pair between the cache miss and this lock, so the file is
  // asked before anything is inserted.
  SRWExclusiveGuard db(dbLock_);
  {
    BorrowedStatement select(*this);
    if (Prepare(select, kSelectId) && BindData(select, data, size) && BindDomain(select, domain) &&
        select->Step() == SQLITE_ROW) {
      *id = static_cast<uint64_t>(sqlite3_column_int64(select->handle, 0));
      return 0;
    }
  }
  // Also reached when the select itself failed. Should the pair exist after all, the unique index
  // refuses the second row and the answer is 23.
  return Insert(domain, data, size, *id);
}

uint32_t IDGen::Insert(const char* domain, const void* data, uint64_t size, uint64_t& id) {
  DBSQLite::Transaction transaction;
  DBSQLite::DBHelper::BeginTransaction(GetConnection(), DBSQLite::Transaction::kImmediate, transaction);
  // Success is marked only once both rows are written, so a new domain is not kept when its first
  // identifier cannot be inserted.
  transaction.commit = false;
  sqlite3* handle = GetConnection().handle;

  int64_t domainId = 0;
  bool known = false;
  {
    BorrowedStatement select(*this);
    if (Prepare(select, kSelectDomain) && BindDomain(select, domain) && select->Step() == SQLITE_ROW) {
      domainId = sqlite3_column_int64(select->handle, 0);
      known = true;
    }
  }
  bool inserted = known;
  if (!known) {
    BorrowedStatement insert(*this);
    if (Prepare(insert, kInsertDomain) && BindDomain(insert, domain) && insert->Step() == SQLITE_DONE) {
      // SQLite keeps the last rowid per connection, not per statement. The database lock keeps
      // other inserts of the generator from coming between the step and this read.
      domainId = sqlite3_last_insert_rowid(handle);
      inserted = true;
    }
  }
  int64_t made = 0;
  if (inserted) {
    BorrowedStatement insert(*this);
    inserted = Prepare(insert, kInsertId) && BindData(insert, data, size) && BindInt(insert, domainId) &&
               BindInt(insert, static_cast<int64_t>(DriverStartTime())) && insert->Step() == SQLITE_DONE;
    if (inserted) made = sqlite3_last_insert_rowid(handle);
  }
  transaction.commit = inserted;
  DBSQLite::DBHelper::EndTransaction(transaction);
  if (!inserted) return 23;
  id = static_cast<uint64_t>(made);
  // Cached only after the transaction has ended, so other threads cannot get the new identifier
  // from memory while it is still open.
  AddCached(domain, domainId, made, data, size);
  return 0;
}

uint32_t IDGen::DeleteID(const char* domain, uint64_t id) {
  if (domain == nullptr) return 23;
  SRWExclusiveGuard db(dbLock_);
  BorrowedStatement remove(*this);
  if (!Prepare(remove, kDeleteId) || !BindInt(remove, static_cast<int64_t>(id)) || !BindDomain(remove, domain) ||
      remove->Step() != SQLITE_DONE) {
    return 23;
  }
  // Taken after the database lock, as the lock order demands. A failed delete has returned by now,
  // so the cache keeps what the file still has.
  SRWExclusiveGuard guard(cacheLock_);
  const auto found = cache_.find(std::string_view(domain));
  if (found != cache_.end()) found->second.Erase(static_cast<int64_t>(id));
  return 0;
}

// A null domain means that the statements take no parameter and that the whole cache goes. The
// first failing statement ends the loop, and then the cache is left as it was.
uint32_t IDGen::DeleteInTransaction(const uint64_t* statements, uint64_t count, const char* domain) {
  DBSQLite::Transaction transaction;
  DBSQLite::DBHelper::BeginTransaction(GetConnection(), DBSQLite::Transaction::kImmediate, transaction);
  transaction.commit = false;
  bool done = true;
  for (uint64_t i = 0; i < count && done; ++i) {
    BorrowedStatement remove(*this);
    done = Prepare(remove, statements[i]) && (domain == nullptr || BindDomain(remove, domain)) &&
           remove->Step() == SQLITE_DONE;
  }
  if (done) {
    // The cache is emptied while the transaction is still open. A GetID that misses from now on
    // waits on the database lock, which the caller holds until the transaction has ended.
    SRWExclusiveGuard guard(cacheLock_);
    if (domain == nullptr) {
      cache_.clear();
    } else if (const auto found = cache_.find(std::string_view(domain)); found != cache_.end()) {
      cache_.erase(found);
    }
  }
  transaction.commit = done;
  DBSQLite::DBHelper::EndTransaction(transaction);
  return done ? 0 : 23;
}

uint32_t IDGen::DeleteDomain(const char* domain) {
  if (domain == nullptr) return 23;
  // The identifiers go first: their statement looks up the domain's row by name, and the foreign
  // key forbids deleting a domain that is still referred to.
  static constexpr uint64_t kSteps[] = {kDeleteDomainIds, kDeleteDomain};
  SRWExclusiveGuard db(dbLock_);
  return DeleteInTransaction(kSteps, 2, domain);
}

uint32_t IDGen::Clear() {
  // Same order as in DeleteDomain, for the sake of the foreign key.
  static constexpr uint64_t kSteps[] = {kDeleteAllIds, kDeleteAllDomains};
  SRWExclusiveGuard db(dbLock_);
  return DeleteInTransaction(kSteps, 2, nullptr);
}

// Read from the file, not the cache, under the database lock like every other statement of the
// generator, so that it never sees another call's transaction half done.
uint32_t IDGen::GetData(const char* domain, uint64_t id, IData** data) {
  if (data == nullptr) return 23;
  *data = nullptr;
  if (domain == nullptr) return 23;
  SRWExclusiveGuard db(dbLock_);
  BorrowedStatement select(*this);
  if (!Prepare(select, kSelectData)) return 23;
  if (!BindInt(select, static_cast<int64_t>(id)) || !BindDomain(select, domain)) return 23;
  if (select->Step() != SQLITE_ROW) return 3;
  const void* bytes = sqlite3_column_blob(select->handle, 0);
  const int size = sqlite3_column_bytes(select->handle, 0);
  if (bytes == nullptr || size <= 0) return 23;
  // SQLite's pointer does not outlive the borrowed statement's current row, so the caller gets a
  // copy of its own.
  DataCopy* made = DataCopy::Make(bytes, static_cast<uint64_t>(size));
  if (made == nullptr) return 23;
  *data = made;
  return 0;
}

}  // namespace Z::Util
