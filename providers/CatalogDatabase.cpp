/*
 * Keeps a SQLite index from member hashes to the Windows catalog files that list them, and answers
 * which catalog holds a given hash. An update compares the folder's last write time with the
 * stored one; if it differs, it marks the catalog rows as unseen, walks the *.cat files, parses
 * new or changed ones and deletes rows still unseen at the end. Reads go through borrowed
 * statements, while writes gather in pending_ under a lock and go to the asynchronous writer in
 * batches, in order. That order carries the logic: mark, catalogs and their hashes, sweep, folder
 * time. At shutdown the database may be vacuumed within a time limit.
 */
#include "providers/CatalogDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "cx/Logger.h"
#include "platform/Catalogs.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Native.h"
#include "platform/Runtime.h"
#include "platform/Time.h"
#include "sdk/SRWLockGuard.h"

namespace Z::PropsProvider {
namespace {

// Each object is created only if absent, so the script can run on an existing database.
// foreign_keys must stay on: deleting a catalog relies on the cascade to remove its rows in
// catalogs_hashes. The unique indexes are what make the INSERT OR IGNORE and ON CONFLICT
// statements below work.
constexpr const char* kSchema =
    "PRAGMA encoding=\"UTF-8\"; \n\n"
    "PRAGMA journal_mode=WAL; \n\n"
    "PRAGMA wal_autocheckpoint=1000; \n\n"
    "PRAGMA synchronous=NORMAL; \n\n"
    "PRAGMA locking_mode=EXCLUSIVE; \n\n"
    "PRAGMA foreign_keys=ON; \n\n"
    "CREATE TABLE IF NOT EXISTS [catalogs] \n"
    "( \n"
    "  [id] INTEGER NOT NULL PRIMARY KEY, \n"
    "  [path] CHAR NOT NULL, \n"
    "  [ntfs_file_id] INT64 NOT NULL, \n"
    "  [ntfs_file_usn] INT64 NOT NULL, \n"
    "  [volume_guid] CHAR(48) NOT NULL, \n"
    "  [ntfs_journal_id] INT64 NOT NULL, \n"
    "  [processed] BOOLEAN NOT NULL DEFAULT 1 \n"
    "); \n\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [idx_catalogs_1] ON [catalogs] ([path]); \n\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [idx_catalogs_2] ON [catalogs] ([ntfs_file_id], [ntfs_file_usn], "
    "[ntfs_journal_id], [volume_guid]); \n\n"
    "CREATE TABLE IF NOT EXISTS [hashes] \n"
    "( \n"
    "  [id] INTEGER NOT NULL PRIMARY KEY, \n"
    "  [hash] BLOB NOT NULL \n"
    "); \n\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [idx_hashes_1] ON [hashes] ([hash]); \n\n"
    "CREATE TABLE IF NOT EXISTS [catalogs_hashes] \n"
    "( \n"
    "  [catalog_id] INTEGER NOT NULL CONSTRAINT[fk_catalog_id] REFERENCES [catalogs]([id]) ON DELETE CASCADE "
    "ON UPDATE CASCADE, \n"
    "  [hash_id] INTEGER NOT NULL CONSTRAINT[fk_hash_id] REFERENCES [hashes]([id]) ON DELETE CASCADE ON UPDATE "
    "CASCADE \n"
    "); \n\n"
    "CREATE INDEX IF NOT EXISTS [idx_catalog_hashes_1] ON [catalogs_hashes] ([catalog_id]); \n\n"
    "CREATE INDEX IF NOT EXISTS [idx_catalog_hashes_2] ON [catalogs_hashes] ([hash_id]); \n\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [idx_catalog_hashes_3] ON [catalogs_hashes] ([catalog_id], [hash_id]); \n\n"
    "CREATE TABLE IF NOT EXISTS [lwts_folders] \n"
    "( \n"
    "  [id] INTEGER PRIMARY KEY NOT NULL, \n"
    "  [path] CHAR NOT NULL, \n"
    "  [lwt] INTEGER NOT NULL, \n"
    "  [processed] BOOLEAN NOT NULL DEFAULT 1 \n"
    "); \n\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [lwts_folders_path_idx] ON [lwts_folders] ([path]); \n\n";

// The array is indexed by the Statement_ numbers, as VacuumAtStop does, so text and number must
// move together. A new catalog row takes processed = 1 from the column's default, which is why its
// insert does not name the column.
constexpr const char* kStatements[CatalogDatabase::kStatementCount] = {
    "UPDATE [catalogs] SET [processed]=0;",
    "DELETE FROM [catalogs] WHERE [processed]=0;",
    "UPDATE [catalogs] SET [processed]=1 WHERE [id]=?;",
    "DELETE FROM [catalogs] WHERE [id]=?;",
    "INSERT INTO [catalogs] ([path], [volume_guid], [ntfs_journal_id], [ntfs_file_id], [ntfs_file_usn]) VALUES (?, "
    "?, ?, ?, ?);",
    "SELECT [id], [volume_guid], [ntfs_journal_id], [ntfs_file_id], [ntfs_file_usn] FROM [catalogs] WHERE "
    "[path]=?;",
    "SELECT [id] FROM [catalogs] WHERE [path]=?;",
    "SELECT [path] FROM [catalogs] [c], [catalogs_hashes] [ch] WHERE [c].[id]=[ch].[catalog_id] AND "
    "[ch].[hash_id]=(SELECT [id] FROM [hashes] WHERE [hash]=?);",
    "INSERT OR IGNORE INTO [hashes] ([hash]) VALUES (?);",
    "DELETE FROM [hashes] WHERE [id] NOT IN (SELECT [hash_id] FROM [catalogs_hashes]);",
    "INSERT OR IGNORE INTO [catalogs_hashes] ([catalog_id], [hash_id]) VALUES((SELECT [id] FROM [catalogs] WHERE "
    "[path]=?), (SELECT [id] FROM [hashes] WHERE [hash]=?));",
    "DELETE FROM [catalogs_hashes] WHERE [catalog_id] NOT IN (SELECT [id] FROM [catalogs]);",
    "VACUUM;",
    "UPDATE [lwts_folders] SET [processed]=0;",
    "DELETE FROM [lwts_folders] WHERE [processed]=0;",
    "UPDATE [lwts_folders] SET [processed]=1 WHERE [id] = ?;",
    "SELECT [id], [lwt] FROM [lwts_folders] WHERE [path] = ?;",
    "INSERT INTO [lwts_folders] ([path], [lwt], [processed]) VALUES (?1, ?2, 1) ON CONFLICT ([path]) DO UPDATE SET "
    "[lwt] = ?2, [processed] = 1;",
};

// With this subject algorithm the member identifiers are hashes written as hexadecimal text; with
// the next one they are the raw bytes. ParseBuffer refuses lists with any other.
constexpr const char* kHexMemberAlgorithm = "1.3.6.1.4.1.311.12.1.2";
constexpr const char* kRawMemberAlgorithm = "1.3.6.1.4.1.311.12.1.3";

constexpr uint32_t kFolderAccess = 0x100081;   // synchronize, read attributes, list directory
constexpr uint32_t kFolderOptions = 0x4021;    // directory, synchronous, open for backup
constexpr uint32_t kShareAll = 7;
constexpr uint32_t kDirectoryBufferSize = 65536;
constexpr uint32_t kIdentityAccess = 0x100080;  // synchronize, read attributes
constexpr uint32_t kNtReadOptions = 0x64;       // non-directory, synchronous, sequential

// Seconds of the performance counter.
double Now() {
  int64_t count = 0, frequency = 1;
  Platform::QueryPerformanceCounter(&count);
  Platform::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(count) / static_cast<double>(frequency > 0 ? frequency : 1);
}

// The addition is atomic, so concurrent scans do not lose each other's time, and relaxed order is
// enough for a sum that guards no other data.
void AddTime(std::atomic<double>& total, double since) { total.fetch_add(Now() - since, std::memory_order_relaxed); }

// substr stops at the end of a shorter text, so that text simply compares unequal.
bool StartsWith(WStringView text, WStringView prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsLetter(WChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

WChar Lower(WChar c) { return c >= u'A' && c <= u'Z' ? static_cast<WChar>(c - u'A' + u'a') : c; }

bool StartsWithNoCase(WStringView text, WStringView prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

// One hexadecimal digit from the low byte of a UTF-16 character; -1 for anything else.
int HexDigit(uint8_t low, uint8_t high) {
  // The high byte has to be 0, or a foreign letter could pass as a digit: U+0141 has the low byte
  // 0x41, which is 'A'.
  if (high != 0) return -1;
  if (low >= '0' && low <= '9') return low - '0';
  if (low >= 'A' && low <= 'F') return low - 'A' + 10;
  if (low >= 'a' && low <= 'f') return low - 'a' + 10;
  return -1;
}

// A type-0 identifier (the hash as UTF-16LE hexadecimal text) into `out`; false when a
// character is no digit, so that such a member matches nothing.
bool DecodeHexIdentifier(const uint8_t* id, uint32_t hashLength, uint8_t* out) {
  for (uint32_t i = 0; i < hashLength; ++i) {
    // Two UTF-16 characters, four bytes, make one byte of the hash: 41 00 39 00 is "A9" and gives
    // 0xA9. The identifier must therefore hold 4 * hashLength bytes, which ParseBuffer ensures by
    // dividing its size by 4.
    const uint8_t* pair = id + 4 * static_cast<size_t>(i);
    const int high = HexDigit(pair[0], pair[1]);
    const int low = HexDigit(pair[2], pair[3]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// A folder handle closed on every way out when this scope opened it.
class HandleCloser {
 public:
  HandleCloser(Platform::HANDLE handle, bool native) : handle_(handle), native_(native) {}
  ~HandleCloser() {
    // Null means there is nothing to close; ParseFolderEx relies on this when the folder handle
    // belongs to its caller.
    if (handle_ == nullptr || handle_ == Platform::kInvalidHandleValue) return;
    if (native_) {
      Platform::NtClose(handle_);
    } else {
      Platform::CloseHandle(handle_);
    }
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  Platform::HANDLE handle_;
  bool native_;
};

// CreateFileW reports failure with the invalid handle value, the native open here with null, so
// both count as failed.
bool Valid(Platform::HANDLE handle) { return handle != nullptr && handle != Platform::kInvalidHandleValue; }

// Opens an NT path ("\??\C:\...", "\Device\...") with NtOpenFile; the NTSTATUS.
Platform::NTSTATUS OpenNative(const WString& ntPath, uint32_t access, uint32_t options, Platform::HANDLE* handle) {
  Platform::UNICODE_STRING name{};
  // The string structure only points into ntPath, which has to stay alive until NtOpenFile
  // returns.
  Platform::RtlInitUnicodeString(&name, ntPath.c_str());
  Platform::OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &name;
  attributes.Attributes = Platform::kObjCaseInsensitive;
  Platform::IO_STATUS_BLOCK io{};
  return Platform::NtOpenFile(handle, access, &attributes, &io, kShareAll, options);
}

}  // namespace

CatalogDatabase::~CatalogDatabase() {
  // Closing comes first, while the queue and its lock still exist; the loop below then deals only
  // with what is left in pending_.
  Close();
  // Whatever could not be handed over is freed here.
  SRWExclusiveGuard guard(pendingLock_);
  for (const DBSQLite::AsyncOperation& item : pending_) DBSQLite::BindParams::Free(item.params);
  pending_.clear();
}

const char* CatalogDatabase::GetSchema() { return kSchema; }

const char* const* CatalogDatabase::GetStatements() { return kStatements; }

uint32_t CatalogDatabase::OnBeforeClose() {
  // The status is dropped so that closing goes on even when the writer refuses; the batch has then
  // been freed by HandOverLocked.
  AddAsyncOperations();
  return 0;
}

CatalogDatabase::RegisterFunction CatalogDatabase::OwnRegister() {
  // The function holds a bare this, so it must not outlive the database.
  return [this](const WChar* path, int64_t fileId, int64_t usn, const WChar* guid, int64_t journal) {
    return UpdateCatalogRecord(path, fileId, usn, guid, journal);
  };
}

CatalogDatabase::HashFunction CatalogDatabase::OwnHash() {
  return [this](const WChar* path, const uint8_t* hash, uint32_t length) { return AddCatalogHash(path, hash, length); };
}

uint32_t CatalogDatabase::UpdateCatalogs() {
  WChar system[261] = {};
  const uint32_t length = Platform::GetSystemDirectoryW(system, 260);
  // On a buffer that is too small the call returns the size it needs, so a length of 260 or more
  // means the text was not written.
  if (length == 0 || length >= 260) return 3;
  WString folder(system, length);
  if (folder.back() != u'\\') folder += u'\\';
  folder += u"CatRoot\\";
  folder += kCatalogFolder;
  if (const uint32_t status = UpdateCATDB(folder.c_str(), OwnRegister(), OwnHash()); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "ProcessCatalogPathEx error({1}) path({2})", status, folder);
    return status;
  }
  // UpdateCATDB returns 0 for a scan that was stopped; the 29 is what tells the caller that the
  // work is not complete.
  return IsStopRequested() ? 29 : 0;
}

uint32_t CatalogDatabase::UpdateCATDB(const WChar* folder, const RegisterFunction& registerFn,
                                      const HashFunction& hashFn) {
  Buffer readBuffer, parseBuffer;
  const double started = Now();
  uint32_t status = 0;
  Platform::HANDLE handle = nullptr;
  {
    const WString ntPath = WString(u"\\??\\") + folder;
    const Platform::NTSTATUS opened = OpenNative(ntPath, kFolderAccess, kFolderOptions, &handle);
    if (!Platform::NtSuccess(opened)) {
      CX_LOG(CX::Log::kError, kTag, "NtOpenFile path({1}) ntstatus({2:X})", folder, static_cast<uint32_t>(opened));
      return 13;
    }
  }
  HandleCloser closer(handle, true);
  // The steps run in a lambda so that each early return still reaches the timing line and the
  // single return of status below.
  [&] {
    Platform::FILE_BASIC_INFORMATION basic{};
    Platform::IO_STATUS_BLOCK io{};
    const Platform::NTSTATUS queried =
        Platform::NtQueryInformationFile(handle, &io, &basic, sizeof basic, Platform::kFileBasicInformation);
    if (!Platform::NtSuccess(queried)) {
      CX_LOG(CX::Log::kError, kTag, "NtQueryInformationFile path({1}) ntstatus({2:X})", folder,
             static_cast<uint32_t>(queried));
      status = 23;
      return;
    }
    // The time is taken before the walk. A catalog added while the walk runs changes the folder's
    // time, so the next update sees a difference and scans again.
    const int64_t stamp = basic.LastWriteTime;
    // An unchanged folder makes the stored rows good as they are, so the index is ready at once
    // and nothing is queued.
    if (!IsCatalogFolderChanged(folder, stamp)) {
      ready_.store(true, std::memory_order_release);
      return;
    }
    // This clears processed on every catalog and must be queued before the first one is
    // registered. The walk sets it again for each unchanged catalog, and new rows start with 1. As
    // mark and sweep cover the whole table and not one folder, a walk has to visit every catalog
    // that is to stay.
    if (DBSQLite::BindParams* params = NewParams(); params == nullptr ||
        Append(Statement_Catalogs_BeginProcess, params, "Statement_Catalogs_BeginProcess") != 0) {
      if (params == nullptr) CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_Catalogs_BeginProcess)");
      status = 22;
      return;
    }
    // After a failure neither the sweep nor the new folder time is queued: rows the walk did not
    // reach are kept, and the next update scans again.
    if (status = ParseFolderEx(folder, handle, readBuffer, parseBuffer, registerFn, hashFn); status != 0) {
      CX_LOG(CX::Log::kError, kTag, "ParseFolderEx path({1}) error({2})", folder, status);
      return;
    }
    // A stopped walk has seen only part of the folder, so a sweep here would delete catalogs that
    // still exist. What was gathered is written, but the old folder time stays and the next update
    // repeats the scan.
    if (IsStopRequested()) {
      AddAsyncOperations();
      Flush();
      CX_LOG(CX::Log::kInformation, kTag, "UpdateCATDB stopped");
      return;
    }
    // Rows still at 0 belong to catalogs the walk did not register, for instance deleted files;
    // their hash links go with them by the cascade.
    if (DBSQLite::BindParams* params = NewParams(); params == nullptr ||
        Append(Statement_Catalogs_EndProcess, params, "Statement_Catalogs_EndProcess") != 0) {
      if (params == nullptr) CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_Catalogs_EndProcess)");
      status = 22;
      return;
    }
    // QueueDirect bypasses pending_, so the batch has to reach the writer first; otherwise the
    // folder time could be stored ahead of the rows it vouches for.
    AddAsyncOperations();
    if (DBSQLite::BindParams* params = NewParams(); params == nullptr || params->AddText16(folder) != 0 ||
                                                    params->Add(DBSQLite::BindParam::Int64(stamp)) != 0) {
      // Failing to store the time is not an error of the update: the rows are good, and the only
      // cost is another scan next time.
      if (params != nullptr) GetWriter()->FreeBindParams(params);
      CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_LwtsFolders_Insert_Update)");
    } else {
      QueueDirect(Statement_LwtsFolders_Insert_Update, params, "Statement_LwtsFolders_Insert_Update");
    }
    // The flush comes before ready_, so that whoever sees the flag set can query the rows of this
    // scan.
    Flush();
    ready_.store(true, std::memory_order_release);
    CX_LOG(CX::Log::kInformation, kTag, "UpdateCATDB finished");
    // The clean-up may follow ready_ because an orphan joins to no catalog and cannot alter a
    // lookup. Links go first: the second statement keeps each hash that any link still names, so
    // the other order would leave hashes behind. Problems here are logged and do not change the
    // status.
    DBSQLite::BindParams* links = NewParams();
    if (links == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_CatalogsHashes_DeleteOrphan)");
      return;
    }
    QueueDirect(Statement_CatalogsHashes_DeleteOrphan, links, "Statement_CatalogsHashes_DeleteOrphan");
    DBSQLite::BindParams* hashes = NewParams();
    if (hashes == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_Hashes_DeleteOrphan)");
      return;
    }
    QueueDirect(Statement_Hashes_DeleteOrphan, hashes, "Statement_Hashes_DeleteOrphan");
  }();
  // The first five figures are running sums kept in the object, while the total covers this call
  // only, so after several scans the parts can exceed the total.
  CX_LOG(CX::Log::kVerbose, kTag,
         "ProcessCatalogPathEx Enum({1:.5}) QueryInfo({2:.5}) Read({3:.5}) Parse({4:.5}) DB({5:.5}) Total({6:.5})",
         timings_.enumeration.load(), timings_.query.load(), timings_.read.load(), timings_.parse.load(),
         timings_.database.load(), Now() - started);
  return status;
}

bool CatalogDatabase::IsCatalogFolderChanged(const WChar* folder, int64_t lastWriteTime) {
  DBSQLite::BorrowedStatement select(*this);
  if (select.Borrow(Statement_LwtsFolders_Select) != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get stmt({1})", "Statement_LwtsFolders_Select");
    // Whatever cannot be read counts as changed, here and at the end: a needless scan costs time,
    // whereas a skipped one would leave the index out of date.
    return true;
  }
  select->ClearBindings();
  select->BindText16(folder, DBSQLite::kToTerminator, DBSQLite::kCopyTransient, nullptr);
  const int result = select->Step();
  if (result == SQLITE_ROW) {
    const int64_t cached = sqlite3_column_int64(select->handle, 1);
    // The test is for equality, not for a later time, so a folder restored with an older time is
    // scanned as well.
    if (cached == lastWriteTime) {
      CX_LOG(CX::Log::kDebug, kTag, "Catalog folder NOT CHANGED path({1}) lwt({2})", folder, lastWriteTime);
      return false;
    }
    CX_LOG(CX::Log::kDebug, kTag, "Catalog folder CHANGED path({1}) cached_lwt({2}) lwt({3})", folder, cached,
           lastWriteTime);
    return true;
  }
  if (result == SQLITE_DONE) {
    CX_LOG(CX::Log::kDebug, kTag, "Catalog folder NOT found path({1})", folder);
    return true;
  }
  CX_LOG(CX::Log::kError, kTag, "Failed to step stmt({1}) error({2})", "Statement_LwtsFolders_Select", result);
  return true;
}

uint32_t CatalogDatabase::ParseFolderEx(const WChar* folder, Platform::HANDLE handle, Buffer& readBuffer,
                                        Buffer& parseBuffer, const RegisterFunction& registerFn,
                                        const HashFunction& hashFn) {
  WString guid;
  int64_t journalId = 0;
  // Asked once, since the files directly in one folder share its volume; each catalog is then
  // registered with the same GUID and journal id.
  if (const uint32_t status = GetNTFSJournalID(folder, guid, journalId); status != 0) return status;
  // 8-byte units keep the entries aligned as the file system writes them.
  std::vector<uint64_t, ZMem::STLAlloc<uint64_t, ZMem::kStl>> directory(kDirectoryBufferSize / 8);
  Platform::HANDLE own = nullptr;
  if (handle == nullptr) {
    const Platform::NTSTATUS opened =
        OpenNative(WString(u"\\??\\") + folder, 0x100001, kFolderOptions, &own);
    if (!Platform::NtSuccess(opened)) {
      CX_LOG(CX::Log::kError, kTag, "NtOpenFile path({1}) ntstatus({2:X})", folder, static_cast<uint32_t>(opened));
      return 13;
    }
    handle = own;
  }
  // Only the handle opened here is given to the closer. When the caller passed one, own is still
  // null and the caller closes its handle itself.
  HandleCloser closer(own, true);

  Platform::UNICODE_STRING pattern{};
  Platform::RtlInitUnicodeString(&pattern, u"*.cat");
  bool first = true;
  double last = Now();
  Platform::NTSTATUS status;
  while (true) {
    Platform::IO_STATUS_BLOCK io{};
    // The first call sets the pattern and restarts the scan, whatever was read from the handle
    // before. The file system keeps the pattern with the handle, so later calls pass null and go
    // on where the last one ended.
    status = Platform::NtQueryDirectoryFile(handle, nullptr, nullptr, nullptr, &io, directory.data(),
                                            kDirectoryBufferSize, Platform::kFileIdFullDirectoryInformation, 0,
                                            first ? &pattern : nullptr, first ? 1 : 0);
    // A folder without a single catalog is empty, not broken.
    if (first && status == Platform::kStatusNoSuchFile) status = Platform::kStatusNoMoreFiles;
    first = false;
    if (!Platform::NtSuccess(status)) break;
    const auto* bytes = reinterpret_cast<const uint8_t*>(directory.data());
    // The reported size is capped by the buffer, so the checks below cannot be led past its end.
    const size_t filled = std::min<size_t>(io.Information, kDirectoryBufferSize);
    constexpr size_t kNameOffset = offsetof(Platform::FILE_ID_FULL_DIR_INFORMATION, FileName);
    size_t offset = 0;
    while (offset + kNameOffset <= filled) {
      Platform::FILE_ID_FULL_DIR_INFORMATION entry;
      std::memcpy(&entry, bytes + offset, kNameOffset);
      // The name must lie wholly in the filled part before it is copied. The subtraction cannot
      // wrap, because the loop's condition has already made room for the fixed fields.
      if (entry.FileNameLength > filled - offset - kNameOffset) break;
      WString path(folder);
      path += u'\\';
      const size_t start = path.size();
      // FileNameLength counts bytes: "a.cat" has 10, so the path grows by 5 characters. The name
      // is not terminated in the buffer, which is why its length is used.
      path.resize(start + entry.FileNameLength / sizeof(WChar));
      std::memcpy(path.data() + start, bytes + offset + kNameOffset, entry.FileNameLength / sizeof(WChar) * sizeof(WChar));
      AddTime(timings_.enumeration, last);
      // The result is dropped on purpose: one catalog that cannot be opened or parsed is logged
      // and does not end the walk.
      ProcessCatalogPathEx(path.c_str(), guid.c_str(), journalId, readBuffer, parseBuffer, registerFn, hashFn);
      // The clock starts anew here, so the enumeration figure leaves out the time spent on the
      // catalog.
      last = Now();
      // A stop is reported as 0; UpdateCATDB asks IsStopRequested itself before it goes on to the
      // sweep.
      if (IsStopRequested()) return 0;
      // An offset of 0 marks the last entry of this buffer, not of the folder; the outer loop then
      // asks for the next buffer.
      if (entry.NextEntryOffset == 0) break;
      offset += entry.NextEntryOffset;
    }
  }
  if (status != Platform::kStatusNoMoreFiles) {
    CX_LOG(CX::Log::kError, kTag, "NtQueryDirectoryFile path({1}) ntstatus({2:X})", folder,
           static_cast<uint32_t>(status));
    return 23;
  }
  return 0;
}

uint32_t CatalogDatabase::ProcessCatalogPathEx(const WChar* path, const WChar* volumeGuid, int64_t journalId,
                                               Buffer& readBuffer, Buffer& parseBuffer,
                                               const RegisterFunction& registerFn, const HashFunction& hashFn) {
  double since = Now();
  int64_t fileId = 0, usn = 0;
  {
    // This handle asks only for attributes and is closed at the end of the block, so an unchanged
    // catalog is never opened for reading.
    Platform::HANDLE identity = OpenFileUM(path, kIdentityAccess);
    if (!Valid(identity)) {
      CX_LOG(CX::Log::kError, kTag, "OpenFileUM path({1}) error({2})", path, Platform::GetLastError());
      return 13;
    }
    HandleCloser closer(identity, false);
    if (const uint32_t status = GetNTFSFileIDUSN(path, identity, fileId, usn); status != 0) return status;
  }
  AddTime(timings_.query, since);
  since = Now();
  // Any nonzero result skips the parsing, both kUnchanged and a real error, and both return 0 from
  // here. The hashes are therefore read only after a new row has been queued for the catalog.
  if (registerFn(path, fileId, usn, volumeGuid, journalId) != 0) {
    AddTime(timings_.database, since);
    return 0;
  }
  since = Now();
  const bool native = StartsWithNoCase(path, u"\\Device\\");
  Platform::HANDLE file = native ? OpenFileNT(path, kNtReadOptions) : OpenFileUM(path, Platform::kGenericRead);
  if (!Valid(file)) return 13;
  HandleCloser closer(file, native);
  int64_t size = 0;
  // ReadFile and ParseBuffer work with 32-bit sizes, so a larger file is refused before the casts
  // below could cut its size short.
  if (!Platform::GetFileSizeEx(file, &size) || size < 0 || size > UINT32_MAX) {
    CX_LOG(CX::Log::kError, kTag, "GetFileSize path({1}) error({2})", path, Platform::GetLastError());
    return 23;
  }
  // The buffer only grows, to be reused from catalog to catalog. It may hold the tail of a longer
  // one, so the parser is given the count read and not the buffer's size.
  if (readBuffer.size() < static_cast<size_t>(size)) readBuffer.resize(static_cast<size_t>(size));
  uint32_t read = 0;
  // A short read fails too, as when the file shrinks after its size was taken; half a catalog must
  // not be parsed.
  if (!Platform::ReadFile(file, readBuffer.data(), static_cast<uint32_t>(size), &read, nullptr) ||
      read != static_cast<uint32_t>(size)) {
    CX_LOG(CX::Log::kError, kTag, "ReadFile path({1}) error({2})", path, Platform::GetLastError());
    return 23;
  }
  AddTime(timings_.read, since);
  if (const uint32_t status = ParseBuffer(path, readBuffer.data(), read, parseBuffer, hashFn); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "ParseBuffer path({1}) error({2})", path, status);
    return status;
  }
  return 0;
}

uint32_t CatalogDatabase::ProcessCatalogData(const WChar* path, const uint8_t* bytes, uint64_t size,
                                             const WChar* volumeGuid, int64_t journalId, int64_t fileId, int64_t usn,
                                             const RegisterFunction& registerFn, const HashFunction& hashFn) {
  const double started = Now();
  Buffer parseBuffer;
  uint32_t status = registerFn(path, fileId, usn, volumeGuid, journalId);
  // Unlike ProcessCatalogPathEx, this hands registerFn's result back, so the caller can see
  // kUnchanged.
  if (status == 0) status = ParseBuffer(path, bytes, size, parseBuffer, hashFn);
  CX_LOG(CX::Log::kVerbose, kTag, "ProcessCatalogData {1} {2:.5}", path, Now() - started);
  return status;
}

uint32_t CatalogDatabase::ParseBuffer(const WChar* path, const uint8_t* bytes, uint64_t size, Buffer& parseBuffer,
                                      const HashFunction& hashFn) {
  if (bytes == nullptr || size > UINT32_MAX) return 23;
  // With the no-copy flag the context refers to the caller's bytes, which must stay unchanged
  // until CertFreeCTLContext. The sorted flag is what allows the sorted enumeration used in the
  // loop.
  const Platform::CTL_CONTEXT* ctl = Platform::CertCreateContext(
      Platform::kCertStoreCtlContext, Platform::kX509AsnEncoding | Platform::kPkcs7AsnEncoding, bytes,
      static_cast<uint32_t>(size), Platform::kCertCreateContextNoCopyFlag | Platform::kCertCreateContextSortedFlag,
      nullptr);
  if (ctl == nullptr) return 23;
  const char* algorithm = ctl->pCtlInfo->SubjectAlgorithm.pszObjId;
  const bool hex = algorithm != nullptr && std::strcmp(algorithm, kHexMemberAlgorithm) == 0;
  const bool raw = algorithm != nullptr && std::strcmp(algorithm, kRawMemberAlgorithm) == 0;
  uint32_t status = 0;
  uint64_t counts[2] = {0, 0};
  // Status 16 keeps the loop from starting yet still runs down to the call that frees the context;
  // a return here would leak it.
  if (!hex && !raw) status = 16;
  void* position = nullptr;
  Platform::CRYPT_DATA_BLOB identifier{}, attributes{};
  double since = Now();
  while (status == 0 && Platform::CertEnumSubjectInSortedCTL(ctl, &position, &identifier, &attributes)) {
    // A SHA-1 hash as text is 40 characters or 80 bytes, and 80 / 4 gives its 20 bytes. In the raw
    // form the size is the length itself.
    const uint32_t length = hex ? identifier.cbData / 4 : identifier.cbData;
    if (length == 0) continue;
    if (parseBuffer.size() < length) parseBuffer.resize(length);
    if (hex) {
      // Skipped before the counter, so the totals in the log cover only members that were passed
      // on to hashFn.
      if (!DecodeHexIdentifier(identifier.pbData, length, parseBuffer.data())) continue;
    } else {
      std::memcpy(parseBuffer.data(), identifier.pbData, length);
    }
    ++counts[hex ? 0 : 1];
    AddTime(timings_.parse, since);
    since = Now();
    // The first failure of hashFn ends the enumeration through the loop's condition and becomes
    // the result.
    status = hashFn(path, parseBuffer.data(), length);
    AddTime(timings_.database, since);
    since = Now();
  }
  Platform::CertFreeCTLContext(ctl);
  CX_LOG(CX::Log::kDebug, kTag, "Catalog path({1}) type0({2}) type1({3})", path, counts[0], counts[1]);
  return status;
}

uint32_t CatalogDatabase::UpdateCatalogRecord(const WChar* path, int64_t fileId, int64_t usn, const WChar* volumeGuid,
                                              int64_t journalId) {
  DBSQLite::BorrowedStatement select(*this);
  if (select.Borrow(Statement_Catalogs_Select) != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get stmt({1})", "Statement_Catalogs_Select");
    return 23;
  }
  select->ClearBindings();
  select->BindText16(path, DBSQLite::kToTerminator, DBSQLite::kCopyTransient, nullptr);
  const int result = select->Step();
  if (result == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(select->handle, 0);
    const auto* storedGuid = static_cast<const WChar*>(sqlite3_column_text16(select->handle, 1));
    // The text belongs to SQLite and is gone once the statement is reset or stepped, so it is
    // copied before the release below.
    const WString guid = storedGuid != nullptr ? WString(storedGuid) : WString();
    const int64_t storedJournal = sqlite3_column_int64(select->handle, 2);
    const int64_t storedFile = sqlite3_column_int64(select->handle, 3);
    const int64_t storedUsn = sqlite3_column_int64(select->handle, 4);
    select.Release();
    // All four must agree. Rewriting a file gives it a new USN, and a USN or file id means
    // something only together with its volume and journal, so a match in part proves nothing.
    if (storedFile == fileId && storedUsn == usn && storedJournal == journalId && guid == volumeGuid) {
      DBSQLite::BindParams* params = NewParams();
      if (params == nullptr || params->Add(DBSQLite::BindParam::Int64(id)) != 0) {
        if (params != nullptr) GetWriter()->FreeBindParams(params);
        CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_Catalogs_SetProcessed)");
        return 22;
      }
      // Setting the mark again is what saves the row from the sweep at the end of the scan.
      // kUnchanged then tells the caller that the stored hashes still hold.
      if (const uint32_t status = Append(Statement_Catalogs_SetProcessed, params, "Statement_Catalogs_SetProcessed"))
        return status;
      return kUnchanged;
    }
    CX_LOG(CX::Log::kInformation, kTag,
           "Catalog CHANGED path({1}) guid({2} : {3}) journal({4} : {5}) fileid({6} : {7}) usn({8} : {9})", path, guid,
           volumeGuid, storedJournal, journalId, storedFile, fileId, storedUsn, usn);
    // A changed catalog is deleted and inserted anew rather than updated: the cascade removes the
    // links to its former hashes. The delete has to be queued first, since the unique index on the
    // path would refuse a second row.
    DBSQLite::BindParams* params = NewParams();
    if (params == nullptr || params->Add(DBSQLite::BindParam::Int64(id)) != 0) {
      if (params != nullptr) GetWriter()->FreeBindParams(params);
      CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_Catalogs_Delete)");
      return 22;
    }
    if (const uint32_t status = Append(Statement_Catalogs_Delete, params, "Statement_Catalogs_Delete")) return status;
  } else if (result == SQLITE_DONE) {
    select.Release();
    CX_LOG(CX::Log::kDebug, kTag, "Catalog NOT found in db path({1})", path);
  } else {
    CX_LOG(CX::Log::kError, kTag, "Failed to step stmt({1}) error({2})", "Statement_Catalogs_Select", result);
    return 23;
  }
  DBSQLite::BindParams* params = NewParams();
  // The values must be added in the order of the insert's columns: path, volume GUID, journal id,
  // file id, USN. Until Append takes them, the bindings belong to this function, so a failed step
  // frees them.
  if (params == nullptr || params->AddText16(path) != 0 || params->AddText16(volumeGuid) != 0 ||
      params->Add(DBSQLite::BindParam::Int64(journalId)) != 0 || params->Add(DBSQLite::BindParam::Int64(fileId)) != 0 ||
      params->Add(DBSQLite::BindParam::Int64(usn)) != 0) {
    if (params != nullptr) GetWriter()->FreeBindParams(params);
    CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_Catalogs_Insert)");
    return 22;
  }
  return Append(Statement_Catalogs_Insert, params, "Statement_Catalogs_Insert");
}

uint32_t CatalogDatabase::AddCatalogHash(const WChar* path, const uint8_t* hash, uint32_t length) {
  DBSQLite::BindParams* params = NewParams();
  if (params == nullptr || params->AddBlob(hash, length) != 0) {
    if (params != nullptr) GetWriter()->FreeBindParams(params);
    CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_Hashes_Insert)");
    return 22;
  }
  // The hash goes in before the link, which finds both ids by subquery. The catalog's row must
  // have been queued earlier, as UpdateCatalogRecord does; with either row missing the id would be
  // NULL and OR IGNORE would drop the link without an error. A hash already stored is left alone
  // and keeps its id.
  if (const uint32_t status = Append(Statement_Hashes_Insert, params, "Statement_Hashes_Insert")) return status;
  // The first set now belongs to the queue, so the link needs bindings of its own.
  params = NewParams();
  if (params == nullptr || params->AddText16(path) != 0 || params->AddBlob(hash, length) != 0) {
    if (params != nullptr) GetWriter()->FreeBindParams(params);
    CX_LOG(CX::Log::kError, kTag, "Error creating bindings (Statement_CatalogsHashes_Insert)");
    return 22;
  }
  return Append(Statement_CatalogsHashes_Insert, params, "Statement_CatalogsHashes_Insert");
}

uint32_t CatalogDatabase::GetFileDrive(const WChar* path, WString& drive) {
  drive.clear();
  if (path == nullptr) return 23;
  const WStringView text(path);
  if (StartsWithNoCase(text, u"\\Device\\")) {
    // The search starts behind the 8 characters of "\Device\": "\Device\HarddiskVolume3\a" gives
    // "\Device\HarddiskVolume3". With no further backslash the whole text is the device, and an
    // empty name is refused.
    const size_t end = text.find(u'\\', 8);
    if (text.size() == 8 || end == 8) return 23;
    drive.assign(text.substr(0, end));
    return 0;
  }
  WStringView rest = text;
  if (StartsWith(text, u"\\\\?\\") || StartsWith(text, u"\\\\.\\") || StartsWith(text, u"\\??\\")) rest = text.substr(4);
  if (rest.size() < 2 || !IsLetter(rest[0]) || rest[1] != u':') return 23;
  drive = u"\\??\\";
  drive += rest.substr(0, 2);
  return 0;
}

uint32_t CatalogDatabase::GetVolumeGUID(const WChar* path, WString& volumeGuid) {
  WString drive;
  if (const uint32_t status = GetFileDrive(path, drive); status != 0) return status;
  // GetVolumeNameForVolumeMountPointW requires the trailing backslash, which GetFileDrive leaves
  // off.
  if (drive.back() != u'\\') drive += u'\\';
  // A volume GUID name has 49 characters and a terminator, so 64 leaves room to spare.
  WChar name[64] = {};
  if (!Platform::GetVolumeNameForVolumeMountPointW(drive.c_str(), name, 64)) {
    CX_LOG(CX::Log::kError, kTag, "GetVolumeNameForVolumeMountPointW drive({1}) error({2})", drive,
           Platform::GetLastError());
    return 23;
  }
  name[63] = u'\0';
  volumeGuid.assign(name);
  return 0;
}

uint32_t CatalogDatabase::GetNTFSJournalID(const WChar* path, WString& volumeGuid, int64_t& journalId) {
  journalId = 0;
  if (const uint32_t status = GetVolumeGUID(path, volumeGuid); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "GetVolumeGUID path({1}) error({2})", path, status);
    return status;
  }
  Platform::HANDLE drive = OpenDriveFromPath(path);
  if (!Valid(drive)) {
    CX_LOG(CX::Log::kError, kTag, "OpenDriveFromPath path({1}) error", path);
    return 13;
  }
  HandleCloser closer(drive, true);
  Platform::USN_JOURNAL_DATA_V1 journal{};
  uint32_t returned = 0;
  // Only the journal id is used, and it is the first 8 bytes of the reply; a shorter reply is
  // treated as a volume without a journal.
  if (!Platform::DeviceIoControl(drive, Platform::kFsctlQueryUsnJournal, nullptr, 0, &journal, sizeof journal,
                                 &returned, nullptr) ||
      returned < sizeof(uint64_t)) {
    // The catalogs of a volume without a journal still compare stably under journal id 0.
    CX_LOG(CX::Log::kError, kTag, "GetNTFSJournalID path({1}) error({2})", path, Platform::GetLastError());
    return 0;
  }
  journalId = static_cast<int64_t>(journal.UsnJournalID);
  return 0;
}

Platform::HANDLE CatalogDatabase::OpenDriveFromPath(const WChar* path) {
  const WStringView text(path != nullptr ? path : u"");
  if (StartsWith(text, u"\\\\?\\Volume{") || StartsWith(text, u"\\??\\Volume{")) {
    const size_t brace = text.find(u'}');
    if (brace == WStringView::npos) return nullptr;
    // The cut falls right behind the brace because a trailing backslash would open the root folder
    // instead of the volume, and the journal query needs the volume.
    WString volume(text.substr(0, brace + 1));
    volume[1] = u'\\';  // "\\?\" for the Win32 open
    Platform::HANDLE handle = OpenFileUM(volume.c_str(), Platform::kGenericRead);
    return Valid(handle) ? handle : nullptr;
  }
  WString drive;
  if (GetFileDrive(path, drive) != 0) {
    CX_LOG(CX::Log::kError, kTag, "GetFileDrive path({1}) error", text.data());
    return nullptr;
  }
  return OpenFileNT(drive.c_str(), Platform::kFileSynchronousIoNonalert);
}

Platform::HANDLE CatalogDatabase::OpenFileUM(const WChar* path, uint32_t access) {
  // Sharing read, write and delete lets other programs replace or remove a catalog while it is
  // being read.
  Platform::HANDLE handle = Platform::CreateFileW(
      path, access, Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete, nullptr,
      Platform::kOpenExisting, Platform::kFileFlagSequentialScan, nullptr);
  if (!Valid(handle)) {
    CX_LOG(CX::Log::kError, kTag, "CreateFileW path({1}) error({2})", path, Platform::GetLastError());
    return nullptr;
  }
  return handle;
}

Platform::HANDLE CatalogDatabase::OpenFileNT(const WChar* path, uint32_t options) {
  Platform::HANDLE handle = nullptr;
  // The folder access rights also serve for files and volumes: the bit that lists a directory is
  // the one that reads data from a file.
  const Platform::NTSTATUS status = OpenNative(WString(path), kFolderAccess, options, &handle);
  if (!Platform::NtSuccess(status)) {
    CX_LOG(CX::Log::kError, kTag, "NtOpenFile path({1}) ntstatus({2:X})", path, static_cast<uint32_t>(status));
    return nullptr;
  }
  return handle;
}

uint32_t CatalogDatabase::GetNTFSFileIDUSN(const WChar* path, Platform::HANDLE handle, int64_t& fileId, int64_t& usn) {
  const size_t characters = path != nullptr ? WStringView(path).size() : 2048;
  // The reply is a fixed part followed by the file's name at 2 bytes a character. The path is at
  // least as long as the name, so it gives a sufficient size: 40 characters make 192 + 80 = 272
  // bytes. Without a path 2048 characters are assumed.
  Buffer record(192 + 2 * characters, 0);
  uint32_t returned = 0;
  // At least 32 bytes must come back, because the USN copied below fills bytes 24 to 31 of the
  // record.
  if (!Platform::DeviceIoControl(handle, Platform::kFsctlReadFileUsnData, nullptr, 0, record.data(),
                                 static_cast<uint32_t>(record.size()), &returned, nullptr) ||
      returned < 32) {
    if (path != nullptr) {
      CX_LOG(CX::Log::kError, kTag, "GetNTFSFileIDUSN path({1}) error({2})", path, Platform::GetLastError());
    } else {
      CX_LOG(CX::Log::kError, kTag, "GetNTFSFileIDUSN path({1}) error({2})", "N/A", Platform::GetLastError());
    }
    return 23;
  }
  std::memcpy(&fileId, record.data() + 8, sizeof fileId);
  std::memcpy(&usn, record.data() + 24, sizeof usn);
  return 0;
}

DBSQLite::BindParams* CatalogDatabase::NewParams() {
  DBSQLite::IDBHelperAsyncMgr* writer = GetWriter();
  // Null stands both for no writer and for refused bindings; the callers treat either as a failure
  // to create bindings.
  return writer != nullptr ? writer->NewBindParams() : nullptr;
}

uint32_t CatalogDatabase::Append(uint64_t statement, DBSQLite::BindParams* params, const char* what) {
  if (params == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Error creating bindings ({1})", what);
    return 22;
  }
  SRWExclusiveGuard guard(pendingLock_);
  // From here on the queue owns the bindings, and the caller must neither free nor use them.
  pending_.push_back({statement, params});
  // The hand-over happens under the same lock as the push, so no other thread's batch can slip in
  // between and the writer receives the operations in the order they were added.
  if (pending_.size() >= kHandOverSize) HandOverLocked();
  return 0;
}

uint32_t CatalogDatabase::AddAsyncOperations() {
  SRWExclusiveGuard guard(pendingLock_);
  return HandOverLocked();
}

uint32_t CatalogDatabase::HandOverLocked() {
  const uint64_t size = pending_.size();
  if (size == 0) return 0;
  DBSQLite::IDBHelperAsyncMgr* writer = GetWriter();
  // The caller must hold pendingLock_. On success the writer owns the bindings, on any failure
  // they are freed here, and in both cases pending_ ends up empty; a refused batch is not tried
  // again. Status 18 means a closed database or no writer.
  const uint32_t status =
      IsOpen() && writer != nullptr ? writer->AddAsyncOperations(this, pending_.data(), size, nullptr) : 18;
  if (status == 0) {
    CX_LOG(CX::Log::kDebug, kTag, "AddAsyncOperations size({1})", size);
  } else {
    CX_LOG(CX::Log::kError, kTag, "AddAsyncOperations error({1}) size({2})", status, size);
    // Freed by the static function, since there may be no writer to give them back to.
    for (const DBSQLite::AsyncOperation& item : pending_) DBSQLite::BindParams::Free(item.params);
  }
  pending_.clear();
  return status;
}

bool CatalogDatabase::QueueDirect(uint64_t statement, DBSQLite::BindParams* params, const char* what) {
  DBSQLite::IDBHelperAsyncMgr* writer = GetWriter();
  // The operation goes past pending_ straight to the writer, so callers that need it behind the
  // gathered ones call AddAsyncOperations first.
  if (writer == nullptr || writer->AddAsyncOperation(this, statement, params, nullptr) != 0) {
    if (writer != nullptr) writer->FreeBindParams(params);
    CX_LOG(CX::Log::kError, kTag, "AddAsyncOperation error ({1})", what);
    return false;
  }
  return true;
}

void CatalogDatabase::Flush() {
  const double started = Now();
  // This reaches only what the writer already has; operations still in pending_ need
  // AddAsyncOperations beforehand.
  if (DBSQLite::IDBHelperAsyncMgr* writer = GetWriter(); writer != nullptr) writer->FlushAsyncOperations(this);
  CX_LOG(CX::Log::kDebug, kTag, "FlushAsyncOperations {1}", Now() - started);
}

uint64_t CatalogDatabase::PendingCount() {
  SRWExclusiveGuard guard(pendingLock_);
  return pending_.size();
}

uint32_t CatalogDatabase::FindCatalogInDatabase(const uint8_t* hash, uint32_t length, WString& catalogPath) {
  DBSQLite::BorrowedStatement select(*this);
  if (select.Borrow(Statement_Catalogs_SelectByHash) != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get stmt({1})", "Statement_Catalogs_SelectByHash");
    return 23;
  }
  select->ClearBindings();
  // The hash is bound as a transient copy, so the caller's buffer is not needed by the statement
  // afterwards.
  if (select->Bind(DBSQLite::BindParam::Blob(hash, length, DBSQLite::kCopyTransient)) != 0) return 23;
  const int result = select->Step();
  // Only the first row is taken. Several catalogs can list the same hash, and as the query has no
  // ORDER BY, any one of them may be returned.
  if (result == SQLITE_ROW) {
    const auto* path = static_cast<const WChar*>(sqlite3_column_text16(select->handle, 0));
    if (path == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "Failed to fetch catalog. Reason NULL value");
      return 23;
    }
    catalogPath.assign(path);
    return 0;
  }
  // 3 means the hash is in no known catalog, which callers can tell apart from the 23 of a failed
  // query.
  if (result == SQLITE_DONE) return 3;
  CX_LOG(CX::Log::kError, kTag, "Failed to step stmt({1}) error({2})", "Statement_Catalogs_SelectByHash", result);
  return 23;
}

bool CatalogDatabase::IsVacuumDue(int64_t now, int64_t last, int64_t interval, int64_t pages, int64_t freePages,
                                  double threshold) {
  // A clock that stands at or before the last run says nothing about the interval, so the vacuum
  // counts as due; otherwise a clock set back could put it off for a long time.
  if (now <= last || now - last >= interval) return true;
  if (pages <= 0) return false;
  // The threshold is a percentage and is met when equal: 250 free pages of 1000 give 25.0, which
  // is due at a threshold of 25. The check above keeps an empty count from being divided by.
  return static_cast<double>(freePages) / static_cast<double>(pages) * 100.0 >= threshold;
}

bool CatalogDatabase::IsVacuumNeeded(VacuumRecord& record) {
  record.now = Platform::_time64(nullptr);
  if (record.now < 0) {
    CX_LOG(CX::Log::kError, kTag, "time error");
    // When the time or a page count cannot be had, the answer is yes, so a failing query cannot
    // suppress the vacuum for good.
    return true;
  }
  int64_t pages = 0, freePages = 0;
  for (auto [name, out] : {std::pair{"page_count", &pages}, std::pair{"freelist_count", &freePages}}) {
    if (const uint32_t status = GetConnection().QueryPragma(name, out); status != 0) {
      CX_LOG(CX::Log::kError, kTag, "Get pragma({1}) error({2})", name, status);
      return true;
    }
  }
  CX_LOG(CX::Log::kDebug, kTag, "IsVacuumNeeded now({1}) last({2}) interval({3}) page({4}) free({5}) threshold({6})",
         record.now, record.last, record.interval, pages, freePages, record.threshold);
  return IsVacuumDue(record.now, record.last, record.interval, pages, freePages, record.threshold);
}

int CatalogDatabase::OnVacuumProgress(void* argument) {
  auto* record = static_cast<VacuumRecord*>(argument);
  int64_t count = 0, frequency = 1;
  Platform::QueryPerformanceCounter(&count);
  Platform::QueryPerformanceFrequency(&frequency);
  // Ticks are turned into milliseconds, multiplying first to keep the fraction: 25,000,000 ticks
  // at 10,000,000 a second give 2500.
  const auto elapsed = static_cast<uint64_t>((count - record->started) * 1000 / (frequency > 0 ? frequency : 1));
  if (elapsed < static_cast<uint64_t>(record->timeout)) return 0;
  // Clearing store keeps the aborted run from being recorded as the last vacuum, and the 1
  // returned below makes SQLite interrupt the statement.
  record->store = false;
  CX_LOG(CX::Log::kInformation, kTag, "VACUUM timeout time({1}) timeout({2})", elapsed, record->timeout);
  return 1;
}

void CatalogDatabase::VacuumAtStop(VacuumRecord& record, DBSQLite::RegHelper& registry) {
  if (!IsOpen()) return;
  record.last = registry.LastVacuum();
  if (!IsVacuumNeeded(record)) {
    CX_LOG(CX::Log::kDebug, kTag, "VACUUM not needed");
    return;
  }
  // The gathered writes are brought out before the timeout is looked at, so they reach the
  // database even when vacuuming is disabled.
  AddAsyncOperations();
  Flush();
  if (record.timeout == 0) {
    CX_LOG(CX::Log::kDebug, kTag, "VACUUM disabled");
    return;
  }
  DBSQLite::Connection& connection = GetConnection();
  record.store = true;
  // A timeout of -1 means no limit, 0 has already returned above, and other values are
  // milliseconds for OnVacuumProgress.
  const bool bounded = record.timeout != -1;
  if (bounded) {
    connection.progress = &OnVacuumProgress;
    connection.progressArgument = &record;
    // SQLite calls back about every 20000 steps of its virtual machine, so the limit is checked at
    // those points and may be passed by a little. The two fields above are set first because the
    // callback goes through the connection.
    sqlite3_progress_handler(connection.handle, 20000, &DBSQLite::Connection::InvokeCallback, &connection);
  } else {
    CX_LOG(CX::Log::kDebug, kTag, "VACUUM w/o timeout");
  }
  // Taken right before the statement, so that only the vacuum itself counts against the limit, not
  // the flush.
  Platform::QueryPerformanceCounter(&record.started);
  const double started = Now();
  const uint32_t status = connection.Exec(kStatements[Statement_Vacuum]);
  CX_LOG(CX::Log::kDebug, kTag, "VACUUM error({1}) time({2}) timeout({3})", status,
         static_cast<int64_t>((Now() - started) * 1000), record.timeout);
  if (bounded) {
    // The handler is removed before the fields are cleared, so SQLite has no callback left that
    // could find them null.
    sqlite3_progress_handler(connection.handle, 0, nullptr, nullptr);
    // The record lives on the caller's stack.
    connection.progress = nullptr;
    connection.progressArgument = nullptr;
  }
  // Within the run only OnVacuumProgress clears store, so the time is recorded unless the limit
  // was reached; after a timeout the old time stays and the interval goes on counting from there.
  if (record.store) registry.SetLastVacuum(Platform::_time64(nullptr));
}

}  // namespace Z::PropsProvider
