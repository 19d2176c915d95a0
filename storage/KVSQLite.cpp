/*
 * Caches file properties in an SQLite database, keyed by volume GUID, journal id, NTFS file id and
 * USN, so that a file that has not changed gets its properties back from a stored blob. Reads step
 * statements borrowed from the connection at once, while Save, Load and Clean hand their writes to
 * a batched writer, so a read may miss a write still waiting there until FlushAsyncOperations.
 * Blobs name properties by 16-bit ids, which two maps under dictionaryLock_ turn into names and
 * back. Start takes the writer service, opens the file, imports old ids, drops an outdated one and
 * loads the dictionary, in that order; Stop undoes this.
 */
#include "storage/KVSQLite.h"

#include <sqlite3.h>

#include <cstring>
#include <new>
#include <vector>

#include "cx/FSHelper.h"
#include "cx/Logger.h"
#include "cx/ProcessHeap.h"
#include "cx/WideToUtf8.h"
#include "cx/xxHash64.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Time.h"
#include "paths/IVolumeDesignators.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "storage/DBMem.h"
#include "storage/DataFolder.h"
#include "storage/IDBAsyncMgr.h"
#include "storage/PropsCacheTask.h"
#include "storage/SQLTextFunctions.h"
#include "storage/Settings.h"
#include "values/IProps.h"

namespace Z::PropsCache {
namespace {

constexpr const char* kTag = KVSQLite::kClassId;

const SDK::ClassRegistration kRegistration{KVSQLite::kClassId, &KVSQLite::Factory};

// The tables and indexes are made only when missing, so the script can run again on an existing
// file. The page size comes before WAL because SQLite cannot change it once a database is in WAL
// mode. Foreign keys are off in SQLite unless a connection turns them on, and the cascades need
// them: deleting a volume takes its files and their paths along. Objects have no parent, so they
// stay until kDeleteUnusedObjects runs.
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
    "CREATE TABLE IF NOT EXISTS [volumes] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [guid] BLOB NOT NULL,\n"
    "  [ntfs_journal_id] INTEGER NOT NULL,\n"
    "  [filesystem] INTEGER NOT NULL,\n"
    "  [letter] CHAR NOT NULL COLLATE NOCASE,\n"
    "  [type] INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [objects] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [datahash] BLOB NOT NULL UNIQUE,\n"
    "  [data] BLOB NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [files] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [volume_id] INTEGER NOT NULL REFERENCES [volumes] ([id]) ON DELETE CASCADE,\n"
    "  [ntfs_id] INTEGER NOT NULL,\n"
    "  [ntfs_usn] INTEGER NOT NULL,\n"
    "  [object_id] INTEGER REFERENCES [objects] ([id]) ON DELETE CASCADE,\n"
    "  [filetype] INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [paths] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [file_id] INTEGER NOT NULL REFERENCES [files] ([id]) ON DELETE CASCADE,\n"
    "  [path] TEXT NOT NULL COLLATE NOCASE\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [nonpefiles] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [ntfs_journal_id] INT64,\n"
    "  [ntfs_id] INT64\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [props] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [prop_name] TEXT NOT NULL UNIQUE COLLATE NOCASE,\n"
    "  [prop_id] INTEGER NOT NULL UNIQUE,\n"
    "  [prop_version] INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [guid_ntfs_journal_id] ON [volumes] ([guid], [ntfs_journal_id]);\n"
    "\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [files_ntfs_id_volume_id_idx] ON [files] ([ntfs_id], [volume_id]);\n"
    "\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [paths_file_id_path_idx] ON [paths] ([file_id],\t[path]);\n"
    "\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [nonpefiles_ntfs_journal_id_ntfs_id_idx] ON [nonpefiles] "
    "([ntfs_journal_id], [ntfs_id]);\n"
    "\n";

// Each number is the index of its text in kStatements, so the two lists must keep the same order,
// and a new statement also needs a larger kStatementCount.
enum Statement : uint64_t {
  // A volume already known by GUID and journal id is left as it is, its stored letter included.
  kInsertVolume = 0,
  kDeleteVolume = 1,
  // The hash is the identity of an object: saving the same blob twice keeps one row, which several
  // files may share.
  kUpsertObject = 2,
  // The volume and the object are looked up by subselects, so their rows must be written first. A
  // missing volume gives a null volume_id, which the NOT NULL column refuses.
  kUpsertFile = 3,
  // A path already stored for the file is ignored, and another path is added beside it, so one
  // file can have several. When the file row is missing, the null file_id makes OR IGNORE skip the
  // row without an error.
  kInsertPath = 4,
  kSelectFile = 5,
  // The new USN is bound first, then file id, GUID and journal id; the other statements on one
  // file do not start with it.
  kUpdateUsn = 6,
  kDeleteFile = 7,
  // The left join gives a null file id for an object no file points to, and those rows are
  // deleted.
  kDeleteUnusedObjects = 8,
  kSelectVolumes = 9,
  kSelectVolumeFiles = 10,
  // The pattern is tested against the letter, ":\" and the stored path joined: "C" and "dir\a.exe"
  // are tested as "C:\dir\a.exe".
  kSelectMatchingFiles = 11,
  // The volume is found by GUID without its journal id, and the row with the highest USN is taken.
  // Unlike kSelectFile this is an inner join, so a file without an object gives no row.
  kSelectByFileId = 12,
  kSelectByPath = 13,
  kInsertNonPE = 14,
  kDeleteNonPE = 15,
  kDeleteNonPEJournal = 16,
  kDeleteAllNonPE = 17,
  kSelectNonPE = 18,
  kSelectProps = 19,
  kInsertProp = 20,
  // A row that already has the wanted version does not match, so it survives each Start.
  kDeleteOldProp = 21,
};

// A parameter used twice in a text is bound once: kUpsertFile repeats ?4, ?5 and ?6 in its update
// part but takes six values.
const char* const kStatements[KVSQLite::kStatementCount] = {
    "INSERT OR IGNORE INTO [volumes] ([guid], [ntfs_journal_id], [filesystem], [letter], [type]) VALUES (?1, ?2, "
    "?3, ?4, ?5);",
    "DELETE FROM [volumes] WHERE [guid] = ?1 AND [ntfs_journal_id] = ?2;",
    "INSERT INTO [objects] ([datahash], [data]) VALUES (?1, ?2) ON CONFLICT ([datahash]) DO UPDATE SET [data] = "
    "?2;",
    "INSERT INTO [files] ([volume_id], [ntfs_id], [ntfs_usn], [object_id], [filetype]) VALUES ((SELECT [id] FROM "
    "[volumes] WHERE [guid] = ?1 AND [ntfs_journal_id] = ?2), ?3, ?4, (SELECT [id] FROM [objects] WHERE "
    "[datahash] = ?5), ?6) ON CONFLICT ([ntfs_id], [volume_id]) DO UPDATE SET [ntfs_usn] = ?4, [object_id] = "
    "(SELECT [id] FROM [objects] WHERE [datahash] = ?5), [filetype] = ?6;",
    "INSERT OR IGNORE INTO [paths] ([file_id], [path]) VALUES ((SELECT [id] FROM [files] WHERE [volume_id] = "
    "(SELECT [id] FROM [volumes] WHERE [guid] = ?1 AND [ntfs_journal_id] = ?2) AND [ntfs_id] = ?3), ?4);",
    "SELECT [files].[ntfs_usn], [files].[filetype], [objects].[datahash], [objects].[data], [volumes].[letter] "
    "FROM [files] LEFT JOIN [volumes] ON [files].[volume_id] = [volumes].[id] LEFT JOIN [objects] ON "
    "[files].[object_id] = [objects].[id] WHERE [volumes].[guid] = ?1 AND [volumes].[ntfs_journal_id] = ?2 AND "
    "[files].[ntfs_id] = ?3;",
    "UPDATE [files] SET [ntfs_usn] = ?1 WHERE [ntfs_id] = ?2 AND [volume_id] = (SELECT [id] FROM [volumes] WHERE "
    "[guid] = ?3 AND [ntfs_journal_id] = ?4);",
    "DELETE FROM [files] WHERE [ntfs_id] = ?1 AND [volume_id] = (SELECT [id] FROM [volumes] WHERE [guid] = ?2 AND "
    "[ntfs_journal_id] = ?3);",
    "DELETE FROM [objects] WHERE [id] IN (SELECT [objects].[id] FROM [objects] LEFT JOIN [files] ON "
    "[objects].[id] = [files].[object_id] WHERE [files].[id] IS NULL)",
    "SELECT [guid], [ntfs_journal_id], [letter], [filesystem], [type] FROM [volumes];",
    "SELECT [files].[ntfs_id], [files].[ntfs_usn], [objects].[data], [volumes].[guid], [volumes].[ntfs_journal_id], "
    "[volumes].[filesystem], [volumes].[type], [paths].[path] FROM [files] LEFT JOIN [volumes] ON "
    "[files].[volume_id] = [volumes].[id] LEFT JOIN [objects] ON [files].[object_id] = [objects].[id] LEFT JOIN "
    "[paths] ON [files].[id] = [paths].[file_id] WHERE [volumes].[guid] = ?1",
    "SELECT [files].[ntfs_id], [files].[ntfs_usn], [objects].[data], [volumes].[guid], [volumes].[ntfs_journal_id], "
    "[volumes].[filesystem], [volumes].[type], [paths].[path] FROM [objects] LEFT JOIN [files] ON "
    "[files].[object_id] = [objects].[id] LEFT JOIN [volumes] ON [files].[volume_id] = [volumes].[id] LEFT JOIN "
    "[paths] ON [files].[id] = [paths].[file_id] WHERE wildmat([volumes].[letter] || ':\\' || [paths].[path], ?1, "
    "1) = 1",
    "SELECT [files].[ntfs_usn], [files].[filetype], [objects].[datahash], [objects].[data] FROM [files], [objects] "
    "WHERE [files].[ntfs_id] = ?1 AND [files].[volume_id] = (SELECT [id] FROM [volumes] WHERE [guid] = ?2) AND "
    "[files].[object_id] = [objects].[id] ORDER BY [files].[ntfs_usn] DESC LIMIT 1;",
    "SELECT [files].[ntfs_usn], [files].[filetype], [objects].[datahash], [objects].[data] FROM [files], [objects] "
    "WHERE [files].[id] = (SELECT [file_id] FROM [paths] WHERE [path] = ?1) AND [files].[volume_id] = (SELECT "
    "[id] FROM [volumes] WHERE [guid] = ?2) AND [files].[object_id] = [objects].[id] ORDER BY [files].[ntfs_usn] "
    "DESC LIMIT 1;",
    "INSERT INTO [nonpefiles] ([ntfs_journal_id], [ntfs_id]) VALUES (?1, ?2);",
    "DELETE FROM [nonpefiles] WHERE [ntfs_journal_id] = ?1 AND [ntfs_id] = ?2;",
    "DELETE FROM [nonpefiles] WHERE [ntfs_journal_id] = ?1;",
    "DELETE FROM [nonpefiles];",
    "SELECT [id] FROM [nonpefiles] WHERE [ntfs_journal_id] = ?1 AND [ntfs_id] = ?2;",
    "SELECT [prop_name], [prop_id], [prop_version] FROM [props];",
    "INSERT INTO [props] ([prop_name], [prop_id], [prop_version]) VALUES (?1, ?2, ?3);",
    "DELETE FROM [props] WHERE [prop_name] = ?1 AND [prop_version] <> ?2;",
};

// The one name whose dictionary version is not 1: its meaning changed, so blobs written under
// its old id must no longer yield it.
constexpr const char* kVersionedName = "signature.issued_to";
// Raising this number makes the next Start delete the stored row of the name, after which GetID
// enters the name again with the new version.
constexpr uint64_t kVersionedNameVersion = 2;
// Ids are handled as uint16_t in the dictionary calls, so 65535 is the last one that survives the
// cast.
constexpr uint64_t kMaxId = 0xFFFF;

constexpr uint32_t kNtfs = 2;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint64_t kDatahashSize = 16;
// Changing a seed changes the hash of each blob, so stored objects would no longer be matched and
// equal data would be stored again beside them.
constexpr uint64_t kDatahashSeeds[2] = {0xFFFFFFFFFFFFFFC5, 0x0FFFFFFFFFFFFFA3};

constexpr const char* kFileType = "file.type";
constexpr const char* kFilePath = "file.path";

using DBSQLite::BindParam;
using DBSQLite::BindParams;
using DBSQLite::BorrowedStatement;
using Props::IProps;

// Holds one reference for a scope.
template <typename T>
class Held {
 public:
  // Takes over a reference the caller already has and adds none, so the caller must not release it
  // as well. Null is allowed and is then not released.
  explicit Held(T* object) : object_(object) {}
  ~Held() {
    if (object_ != nullptr) object_->Release();
  }
  // A copy would release the same reference a second time.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* operator->() const { return object_; }
  T* Get() const { return object_; }

 private:
  T* object_;
};

// GetID stores this number with a new name; ResetPropVersions later compares the stored number
// with kVersionedNameVersion.
uint64_t VersionOf(const char* name) {
  return std::strcmp(name, kVersionedName) == 0 ? kVersionedNameVersion : 1;
}

// Gives -1, 0 or 1 and folds only A-Z; other bytes compare as unsigned values, so UTF-8 bytes
// above 127 sort after ASCII. When the common part is equal the shorter text comes first: "ab"
// against "ABC" matches for two characters and gives -1.
int AsciiCompareNoCase(const char* a, uint64_t aLength, const char* b, uint64_t bLength) {
  const uint64_t common = aLength < bLength ? aLength : bLength;
  for (uint64_t i = 0; i < common; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

// Borrows a statement, resets it and clears its bindings.
uint32_t Prepare(BorrowedStatement& statement, uint64_t number) {
  // The statement comes from a pool and may carry the state of an earlier use. It is reset first,
  // because SQLite refuses new values on a statement still part-way through its rows; a reset
  // keeps the old bindings, so they are cleared separately.
  if (const uint32_t status = statement.Borrow(number); status != 0) return status;
  if (sqlite3_reset(statement->handle) != SQLITE_OK) return 23;
  return statement->ClearBindings() == 0 ? 0 : 23;
}

// No position is passed, so the order of the calls must follow ?1, ?2 and so on in the statement's
// text.
bool BindInt(BorrowedStatement& statement, int64_t value) { return statement->Bind(BindParam::Int64(value)) == 0; }
bool BindBlob(BorrowedStatement& statement, const void* bytes, uint64_t size) {
  return statement->Bind(BindParam::Blob(bytes, size, DBSQLite::kCopyStatic)) == 0;
}

// Queued values outlive the caller's buffers: each text and blob is the list's own copy.
uint32_t AddBlobCopy(BindParams* params, const void* bytes, uint64_t size) {
  // An empty blob still gets a one-byte block, so a null pointer here means that memory ran out,
  // and the value is added with a real address and size 0.
  void* copy = DBSQLite::MemAlloc(size == 0 ? 1 : size);
  if (copy == nullptr) return 22;
  if (size != 0) std::memcpy(copy, bytes, size);
  const uint32_t status = params->Add(BindParam::Blob(copy, size, DBSQLite::kCopyOwned, &DBSQLite::MemFree));
  // A failed Add leaves the block with the caller; after a successful one the list frees it
  // through MemFree.
  if (status != 0) DBSQLite::MemFree(copy);
  return status;
}

// Matches the allocator of the blob that ToBinary makes. Save hands that blob over without copying
// it, so it must not be given MemFree, which belongs to the blocks of AddBlobCopy.
void FreeProcessHeapBlock(void* block) { CX::ProcessHeap::Free(block); }

// The cache key of a collection; false when any part is missing, of another type, or the
// volume is not NTFS.
struct Key {
  // This pointer and the path come from the collection and are not freed here, so a Key must be
  // used while the collection is held and unchanged.
  const Props::View* guid = nullptr;
  int64_t journalId = 0;
  int64_t fileId = 0;
  int64_t usn = 0;
  const char* path = nullptr;
  uint32_t fileSystem = 0;
};

// A key property of the expected type, found once, or null.
const Props::IProp* KeyProp(const IProps& props, const Props::View& name, uint32_t type) {
  // A property of another type counts as missing; no conversion is tried, so a wrong type turns
  // the whole collection into one without a key.
  const Props::IProp* prop = props.GetProp(&name, nullptr);
  return prop != nullptr && prop->GetType() == type ? prop : nullptr;
}

template <size_t N>
constexpr Props::View KeyName(const char (&text)[N]) {
  // The array size counts the terminator and the view must not: "volume.guid" has N = 12 and gets
  // length 11.
  return Props::View{static_cast<uint16_t>(N - 1), text};
}

// Each key property is looked up once and read from where it was found.
bool ReadKey(const IProps& props, Key& key) {
  static constexpr Props::View kFileSystemName = KeyName("volume.filesystem");
  static constexpr Props::View kGuidName = KeyName("volume.guid");
  static constexpr Props::View kJournalName = KeyName("volume.ntfs_journal_id");
  static constexpr Props::View kPathName = KeyName("file.path");
  static constexpr Props::View kFileIdName = KeyName("file.ntfs_id");
  static constexpr Props::View kUsnName = KeyName("file.ntfs_usn");
  const Props::IProp* fileSystem = KeyProp(props, kFileSystemName, Props::kTypeUInt32);
  const Props::IProp* guid = KeyProp(props, kGuidName, Props::kTypeBlob);
  const Props::IProp* journal = KeyProp(props, kJournalName, Props::kTypeInt64);
  const Props::IProp* path = KeyProp(props, kPathName, Props::kTypeString);
  const Props::IProp* fileId = KeyProp(props, kFileIdName, Props::kTypeInt64);
  const Props::IProp* usn = KeyProp(props, kUsnName, Props::kTypeInt64);
  // All six are required: a row found without one of them could belong to another volume or to an
  // older state of the file.
  if (fileSystem == nullptr || guid == nullptr || journal == nullptr || path == nullptr || fileId == nullptr ||
      usn == nullptr) {
    return false;
  }
  key.fileSystem = fileSystem->GetUInt32(nullptr, 0);
  if (key.fileSystem != kNtfs) return false;
  key.guid = guid->GetBlob(nullptr, nullptr);
  key.journalId = journal->GetInt64(nullptr, 0);
  key.fileId = fileId->GetInt64(nullptr, 0);
  key.usn = usn->GetInt64(nullptr, 0);
  const Props::View* text = path->GetString(nullptr, nullptr);
  key.path = text != nullptr ? text->Chars() : nullptr;
  // A property can have the right type and still give no value, so both pointers are checked once
  // more.
  return key.guid != nullptr && key.path != nullptr;
}

// The part of a path within its volume, or the whole path when its prefix is of no known form.
const char* WithinVolume(const char* path) {
  const char* relative = nullptr;
  const ErrorResult split = Util::FSHelper::Get().ClassifyDevicePathA(path, relative);
  return split.IsOk() && relative != nullptr ? relative : path;
}

// "{...}" of 16 bytes, upper case, in stored order; 38 characters and a NUL.
template <typename C>
void GuidText(const uint8_t* guid, C (&text)[39]) {
  // Bytes are printed in the order they are stored, without swapping the first groups as the usual
  // text of a GUID structure does: 01 02 03 04 becomes "{01020304-". Two braces, 32 digits and 4
  // dashes make 38 characters, and the NUL fills the 39th place.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  uint32_t at = 0;
  text[at++] = '{';
  for (uint32_t i = 0; i < 16; ++i) {
    text[at++] = static_cast<C>(kDigits[guid[i] >> 4]);
    text[at++] = static_cast<C>(kDigits[guid[i] & 15]);
    if (i == 3 || i == 5 || i == 7 || i == 9) text[at++] = '-';
  }
  text[at++] = '}';
  text[at] = 0;
}

// The volume's drive letter from its mount points: the letter of the first "X:\", an empty text
// when it has none, "?" when the look-up fails.
String DriveLetter(const Props::View& guid) {
  if (guid.length != 16) return "?";
  char text[39];
  GuidText(guid.Bytes(), text);
  String name = "\\\\?\\Volume";
  name += text;
  // Windows expects a volume name with its closing backslash in this call.
  name += '\\';
  uint32_t needed = 0;
  // The first call has no buffer and is expected to fail with "more data" while giving the size
  // needed. Success, another error or a zero size leaves nothing to read.
  if (Platform::GetVolumePathNamesForVolumeNameA(name.c_str(), nullptr, 0, &needed) ||
      Platform::GetLastError() != kErrorMoreData || needed == 0) {
    return "?";
  }
  std::vector<char> names;
  try {
    names.resize(needed);
  } catch (const std::bad_alloc&) {
    return "?";
  }
  // The mount points may have changed since the size was asked; if they no longer fit, the call
  // fails and the letter is "?".
  if (!Platform::GetVolumePathNamesForVolumeNameA(name.c_str(), names.data(), needed, &needed)) return "?";
  // The buffer holds texts one after another, each with its own NUL, and an empty text ends the
  // list, so a step is the length plus one.
  for (const char* point = names.data(); point < names.data() + names.size() && *point != 0;
       point += std::strlen(point) + 1) {
    const bool alpha = (point[0] >= 'A' && point[0] <= 'Z') || (point[0] >= 'a' && point[0] <= 'z');
    // A volume can also be mounted in a folder: "D:\mnt\" has 7 characters and is passed over,
    // while "D:\" has 3 and gives "D".
    if (std::strlen(point) == 3 && alpha && point[1] == ':' && point[2] == '\\') return String(1, point[0]);
  }
  return "";
}

// XXH64 of the blob under two seeds, each 8 bytes little-endian. A collection without flagged
// properties has an empty blob, which hashes like any other.
bool Datahash(const void* blob, uint64_t size, uint8_t (&hash)[kDatahashSize]) {
  static const uint8_t kNothing = 0;
  // Gives Update a real address to go with the size of zero.
  if (blob == nullptr) blob = &kNothing;
  for (uint32_t i = 0; i < 2; ++i) {
    CX::Hash::xxHash64 hasher;
    // The first seed fills bytes 0-7 and the second bytes 8-15. Together they are the unique key
    // of an object, so two blobs with equal hashes are treated as the same data.
    if (!hasher.Init(&kDatahashSeeds[i]).IsOk() || !hasher.Update(blob, size).IsOk() ||
        !hasher.Final(hash + 8 * i).IsOk()) {
      return false;
    }
  }
  return true;
}

// The 16 bytes of the "{GUID}" inside a volume text.
bool VolumeGuid(const WChar* volume, uint8_t (&guid)[16]) {
  if (volume == nullptr) return false;
  const Util::FSHelper& helper = Util::FSHelper::Get();
  WString text;
  if (!helper.ParseGUID(volume, text).IsOk()) return false;
  return helper.ParseGUIDText(text.c_str(), text.size(), guid).IsOk();
}

// Reads a row's blob into the target, keeping what it holds; 0 for an empty blob.
uint32_t ApplyBlob(IProps* target, Props::IIDs* dictionary, sqlite3_stmt* row, int column) {
  // The blob is fetched before its size, the order SQLite advises, since fetching can convert the
  // value. The bytes belong to the row, so this must run before the statement is stepped or reset.
  const void* blob = sqlite3_column_blob(row, column);
  const int size = sqlite3_column_bytes(row, column);
  if (blob == nullptr || size <= 0) return 0;
  return target->FromBinary(dictionary, blob, static_cast<uint64_t>(size), true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

bool KVSQLite::NameLess::operator()(const String& a, const String& b) const {
  // Names that differ only in ASCII case are one key, so "File.Type" finds the entry of
  // "file.type". The prop_name column is unique without regard to case as well, and the map has to
  // agree with it.
  return AsciiCompareNoCase(a.data(), a.size(), b.data(), b.size()) < 0;
}

KVSQLite::KVSQLite() { CX_LOG(CX::Log::kDebug, kTag, "KVSQLite::KVSQLite"); }

// Repeats what Stop does, for an object that is destroyed without one. After a Stop the service
// pointer is already null, so it is not released twice. The store is closed before the service
// goes, because it was opened with that service's writer.
KVSQLite::~KVSQLite() {
  Close();
  {
    SRWExclusiveGuard guard(dictionaryLock_);
    ClearIDs();
  }
  if (writerService_ != nullptr) writerService_->Release();
  writerService_ = nullptr;
  CX_LOG(CX::Log::kDebug, kTag, "KVSQLite::~KVSQLite");
}

const char* KVSQLite::GetSchema() { return kSchema; }
const char* const* KVSQLite::GetStatements() { return kStatements; }

// Collations and functions belong to a connection and not to the file, so each newly opened
// connection needs them again. SQLite has no wildmat of its own, and kSelectMatchingFiles cannot
// be prepared without it.
uint32_t KVSQLite::OnAfterOpen() {
  DBSQLite::RegisterNoCaseCollation(GetConnection().handle);
  DBSQLite::RegisterWildmatFunction(GetConnection().handle);
  return 0;
}

// Without the writer service or the SDK the cache cannot work at all: Start fails with 3.
uint32_t KVSQLite::Start() {
  IObjectManager* owner = GetOwner();
  // A service still held from before is kept, so a repeated Start does not take a second
  // reference.
  if (writerService_ == nullptr) writerService_ = DBSQLite::GetDBAsyncMgr(owner);
  if (writerService_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", DBSQLite::IDBAsyncMgr::kInterfaceId);
    return 3;
  }
  String path;
  if (const uint32_t status = DBSQLite::DataFolderFile(owner, kFileName, kTag, path); status != 0) return status;
  if (const uint32_t status = Open(path.c_str(), writerService_->GetHelperAsyncMgr()); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to open {1} {2}", path.c_str(), status);
    return status;
  }
  // Runs before the two steps below, so that imported names pass through the version check and the
  // final load like stored ones. It takes dictionaryLock_ itself, and that lock cannot be taken
  // twice by one thread, so it must not be held here. Its status does not stop Start.
  ImportLegacyIDs();
  {
    // ResetPropVersions and LoadIDs do not lock; the caller must hold the lock exclusively.
    SRWExclusiveGuard guard(dictionaryLock_);
    ResetPropVersions();
  }
  {
    SRWExclusiveGuard guard(dictionaryLock_);
    LoadIDs();
  }
  return 0;
}

// Closes the store while the writer service is still held, then lets the service go. Clearing the
// dictionary also ends the life of the names that GetName has given out.
uint32_t KVSQLite::Stop() {
  Close();
  if (writerService_ != nullptr) writerService_->Release();
  writerService_ = nullptr;
  SRWExclusiveGuard guard(dictionaryLock_);
  ClearIDs();
  return 0;
}

uint32_t KVSQLite::Abort(uint32_t, const char*, uint32_t) {
  Stop();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The id dictionary

uint64_t KVSQLite::DictionarySize() {
  SRWSharedGuard guard(dictionaryLock_);
  return names_.size();
}

// Gives a copy, in rising order because the map is ordered by id, so the caller can use it after
// the lock is gone.
std::vector<uint16_t> KVSQLite::DictionaryIDs() {
  SRWSharedGuard guard(dictionaryLock_);
  std::vector<uint16_t> held;
  held.reserve(ids_.size());
  for (const auto& entry : ids_) held.push_back(entry.first);
  return held;
}

// The caller holds the lock exclusively. The values of ids_ point at the keys inside names_, so
// ids_ is emptied first and does not point at freed keys.
void KVSQLite::ClearIDs() {
  ids_.clear();
  names_.clear();
}

// A name already held keeps its entry; the maps never disagree.
uint32_t KVSQLite::PutEntry(const char* name, uint64_t length, uint64_t id, uint64_t version) {
  try {
    String copy(name, length);
    auto [entry, added] = names_.try_emplace(std::move(copy), DictionaryEntry{id, version});
    if (!added) return 33;
    // The id map keeps the address of the key inside names_ and not a second copy, so a name must
    // not be erased while its id is still listed.
    const auto [slot, fresh] = ids_.try_emplace(static_cast<uint16_t>(id), &entry->first);
    // An id already in use undoes the name just added: with "a" at 5, putting "b" at 5 adds "b",
    // finds the id taken, erases "b" again and gives 33.
    if (!fresh) {
      names_.erase(entry);
      return 33;
    }
    (void)slot;
  } catch (const std::bad_alloc&) {
    return 22;
  }
  return 0;
}

// Runs at once on this connection instead of going through the writer, so the id is stored before
// a blob that uses it is queued. A name or an id already in the table breaks a unique column and
// gives 23.
uint32_t KVSQLite::InsertPropID(const char* name, uint64_t id, uint64_t version) {
  BorrowedStatement insert(*this);
  if (Prepare(insert, kInsertProp) != 0) return 23;
  if (insert->Bind(BindParam::Text(name, std::strlen(name), DBSQLite::kCopyStatic)) != 0 ||
      !BindInt(insert, static_cast<int64_t>(id)) || !BindInt(insert, static_cast<int64_t>(version))) {
    return 23;
  }
  return insert->Step() == SQLITE_DONE ? 0 : 23;
}

// Drops the versioned name from the maps and its row from the table when the stored version
// differs: a row with version 1 goes, one with version 2 stays. A failed delete is not reported,
// and LoadIDs then reads whatever the table holds.
uint32_t KVSQLite::ResetPropVersions() {
  const auto held = names_.find(String(kVersionedName));
  if (held != names_.end()) {
    // The id is read from the entry, so it has to be erased before the entry itself.
    ids_.erase(static_cast<uint16_t>(held->second.id));
    names_.erase(held);
  }
  BorrowedStatement remove(*this);
  if (Prepare(remove, kDeleteOldProp) != 0) return 0;
  if (remove->Bind(BindParam::Text(kVersionedName, std::strlen(kVersionedName), DBSQLite::kCopyStatic)) == 0 &&
      BindInt(remove, static_cast<int64_t>(kVersionedNameVersion))) {
    remove->Step();
  }
  return 0;
}

// Rebuilds both maps from the table, which is the authority once Start is done. Rows without a
// name or with an id out of range are passed over; a failed step ends the load with 23 and keeps
// the rows read so far.
uint32_t KVSQLite::LoadIDs() {
  ClearIDs();
  BorrowedStatement select(*this);
  if (const uint32_t status = select.Borrow(kSelectProps); status != 0) return status;
  if (sqlite3_reset(select->handle) != SQLITE_OK) return 23;
  select->ClearBindings();
  for (;;) {
    const int step = select->Step();
    if (step == SQLITE_DONE) return 0;
    if (step != SQLITE_ROW) return 23;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select->handle, 0));
    if (name == nullptr) continue;
    // Asked after the text, so that it counts the bytes of the UTF-8 form just fetched.
    const uint64_t length = static_cast<uint64_t>(sqlite3_column_bytes(select->handle, 0));
    const int64_t id = sqlite3_column_int64(select->handle, 1);
    // An id beyond 16 bits would alias another in every blob.
    if (id < 0 || static_cast<uint64_t>(id) > kMaxId) continue;
    const uint64_t version = static_cast<uint64_t>(sqlite3_column_int64(select->handle, 2));
    // A duplicate (33) keeps the earlier row and the load goes on; running out of memory ends it.
    if (PutEntry(name, length, static_cast<uint64_t>(id), version) == 22) return 22;
  }
}

// Gives the id of a name and makes one when the name is new. The exclusive lock covers the search
// and the insert together, as two threads could otherwise both miss the name and choose the same
// next id.
uint32_t KVSQLite::GetID(const char* name, uint16_t* id) {
  if (name == nullptr || id == nullptr) return 16;
  SRWExclusiveGuard guard(dictionaryLock_);
  try {
    const auto held = names_.find(String(name));
    if (held != names_.end()) {
      *id = static_cast<uint16_t>(held->second.id);
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return 22;
  }
  // Gaps are not filled: with ids 1, 2 and 9 the next is 10. An empty dictionary starts at 1, so 0
  // is not handed out here.
  const uint64_t largest = ids_.empty() ? 0 : ids_.rbegin()->first;
  // A 17th bit would make stored blobs misread: the dictionary is full.
  if (largest >= kMaxId) return 10;
  const uint64_t next = largest + 1;
  const uint64_t version = VersionOf(name);
  // The row is written before the maps change. An id whose insert failed is not handed out, since
  // after a restart blobs that use it could not be read back to names.
  if (const uint32_t status = InsertPropID(name, next, version); status != 0) return status;
  if (const uint32_t status = PutEntry(name, std::strlen(name), next, version); status != 0) return status;
  *id = static_cast<uint16_t>(next);
  return 0;
}

// The pointer given is the dictionary's own text and outlives the lock. The caller must not free
// it, nor use it after a Stop or another Start, which clear the maps.
uint32_t KVSQLite::GetName(uint16_t id, const char** name) {
  if (name == nullptr) return 16;
  SRWSharedGuard guard(dictionaryLock_);
  const auto found = ids_.find(id);
  if (found == ids_.end()) return 3;
  *name = found->second->c_str();
  return 0;
}

namespace {

struct LegacyEntry {
  std::vector<char> key;  // as the store keeps it, a terminator counted when it has one
};

// Copies the key, because the store's bytes live only during the call; the values are read after
// the walk. The result is true for each entry, a skipped one included, since false would end the
// walk.
bool CollectUInt16Entry(const void* key, int32_t keyLength, uint32_t type, uint32_t, void* context) {
  if (type != Settings::kUInt16 || key == nullptr || keyLength <= 0) return true;
  auto* entries = static_cast<std::vector<LegacyEntry>*>(context);
  try {
    const auto* bytes = static_cast<const char*>(key);
    entries->push_back(LegacyEntry{std::vector<char>(bytes, bytes + keyLength)});
  } catch (const std::bad_alloc&) {
    // The entry is skipped.
  }
  return true;
}

// Used with length -1, so the terminator is part of the name and the store sees 6 bytes. Passing 5
// would ask for another group.
constexpr char kLegacyGroup[] = "props";

}  // namespace

// The legacy file is outside input: its names and ids are taken only when they fit the
// dictionary (a name once, an id once, ids 1-65535).
uint32_t KVSQLite::ImportLegacyIDs() {
  SRWExclusiveGuard guard(dictionaryLock_);
  // Names already in memory mean the dictionary has been filled, and the old file is left alone.
  if (!names_.empty()) return 0;
  if (writerService_ == nullptr) return 23;
  SDK::ISDK* sdk = Z::GetInterface<SDK::ISDK>(GetOwner());
  if (sdk == nullptr) return 23;
  WString legacy = sdk->GetDataFolder();
  sdk->Release();
  legacy += u'/';
  for (const char* c = kLegacyFileName; *c != 0; ++c) legacy += static_cast<WChar>(*c);

  Platform::WIN32_FIND_DATAW found{};
  const Platform::HANDLE search = Platform::FindFirstFileW(legacy.c_str(), &found);
  // Having no old file is a normal state and is answered with 0 before a store is made.
  if (search == Platform::kInvalidHandleValue) return 0;
  Platform::FindClose(search);

  String path;
  if (const uint32_t status = Str::WideToUtf8(legacy.c_str(), path); status != 0) return status;
  Settings::Settings* store = Settings::Settings::Create(nullptr);
  if (store == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create zpids db");
    return 22;
  }
  if (store->OpenWithWriter(path.c_str(), writerService_, true) == 0) {
    std::vector<LegacyEntry> entries;
    store->EnumEntries(kLegacyGroup, -1, &CollectUInt16Entry, &entries);
    for (const LegacyEntry& entry : entries) {
      uint32_t error = 0;
      // The key goes back with its exact stored length. Passing -1 would count a terminator and
      // miss a key stored without one.
      const uint16_t id = store->Get(kLegacyGroup, -1, entry.key.data(), static_cast<int64_t>(entry.key.size()),
                                     uint16_t{0}, &error);
      if (error != 0) continue;
      // The dictionary keeps names without a terminator: "file.type" stored as 10 bytes gives
      // length 9.
      const uint64_t length = strnlen(entry.key.data(), entry.key.size());
      if (length == 0) continue;
      // The status is not needed: a name or an id seen before is refused, and the first one stays.
      PutEntry(entry.key.data(), length, id, 1);
    }
    // The rows are written after the maps have sorted out the duplicates. A row that the table
    // already holds makes the insert fail, and LoadIDs then takes the stored one.
    for (const auto& [name, entry] : names_) {
      if (InsertPropID(name.c_str(), entry.id, entry.version) != 0) {
        CX_LOG(CX::Log::kDebug, kTag, "Failed to import {1}", name.c_str());
      }
    }
  }
  // The store must be closed before the delete below, since Windows does not delete a file that
  // SQLite still has open.
  store->Close();
  store->Release();
  // The file goes even when some entries were refused, so the import is not repeated at the next
  // Start.
  Platform::DeleteFileW(legacy.c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Writes on the batched writer

BindParams* KVSQLite::NewParams() {
  // Null means that there is no writer, that the store is closed or that no list could be made.
  // The list belongs to the caller until it is passed to Queue.
  DBSQLite::IDBHelperAsyncMgr* writer = GetWriter();
  if (writer == nullptr || !IsOpen()) return nullptr;
  return writer->NewBindParams();
}

// Owns the list from the moment it is called: on both failure paths it is freed here, so the
// caller must not free it again. A 0 means that the write is waiting, not that it is stored.
uint32_t KVSQLite::Queue(uint64_t statement, BindParams* params) {
  DBSQLite::IDBHelperAsyncMgr* writer = GetWriter();
  if (writer == nullptr) {
    BindParams::Free(params);
    return 22;
  }
  if (writer->AddAsyncOperation(this, statement, params, nullptr) != 0) {
    writer->FreeBindParams(params);
    return 22;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Load and save

uint32_t KVSQLite::Load(IObject* owner) {
  // Looks up the row by GUID, journal id and file id, then compares USNs. Equal numbers make the
  // row usable; otherwise the journal decides whether the file has changed between them. A miss
  // also gives 0, so the status does not tell the caller whether anything was filled in.
  Held<IProps> props(Z::QueryInterface<IProps>(owner));
  if (props.Get() == nullptr) return 16;
  Key key;
  if (!ReadKey(*props.Get(), key)) return 16;
  BorrowedStatement select(*this);
  if (select.Borrow(kSelectFile) != 0) return 23;
  const char* messagePath = WithinVolume(key.path);

  sqlite3_reset(select->handle);
  select->ClearBindings();
  if (!BindBlob(select, key.guid->data, key.guid->length) || !BindInt(select, key.journalId) ||
      !BindInt(select, key.fileId)) {
    return 0;
  }
  if (select->Step() != SQLITE_ROW) return 0;
  sqlite3_stmt* row = select->handle;
  if (row == nullptr) return 18;
  const int64_t cachedUsn = sqlite3_column_int64(row, 0);
  const uint32_t cachedType = static_cast<uint32_t>(sqlite3_column_int64(row, 1));
  const auto* letter = reinterpret_cast<const char*>(sqlite3_column_text(row, 4));
  if (letter == nullptr) return 0;

  if (cachedUsn != key.usn) {
    bool changed = true;
    // With 100 stored and 250 now, the question is whether the file changed between USN 100 and
    // USN 250; a higher number alone does not prove it.
    const ErrorResult check = Util::FSHelper::Get().EnumVolumeUSN(
        static_cast<char16_t>(static_cast<unsigned char>(letter[0])), static_cast<uint64_t>(key.fileId),
        static_cast<uint64_t>(cachedUsn), static_cast<uint64_t>(key.usn), changed);
    if (!check.IsOk()) {
      CX_LOG(CX::Log::kError, kTag, "Error checking file changed {1} {2} {3} {4}:\\{5} {6} {7}", key.fileId,
             cachedUsn, key.usn, letter, messagePath, check.Status(), check.Message());
      // Without an answer the row can neither be used nor be called outdated, so it stays and this
      // load counts as a miss.
      return 0;
    }
    BindParams* params = NewParams();
    if (changed) {
      // The exchange empties params before Queue runs, because Queue takes the list over even when
      // it fails. The free below thus gets the list when an Add failed and null when Queue did.
      if (params == nullptr || params->Add(BindParam::Int64(key.fileId)) != 0 ||
          AddBlobCopy(params, key.guid->data, key.guid->length) != 0 ||
          params->Add(BindParam::Int64(key.journalId)) != 0 ||
          Queue(kDeleteFile, std::exchange(params, nullptr)) != 0) {
        BindParams::Free(params);
        CX_LOG(CX::Log::kError, kTag, "Error creating bindings (delete file) {1}:\\{2}", letter, messagePath);
      }
      return 0;
    }
    CX_LOG(CX::Log::kVerbose, kTag, "NOT CHANGED {1} {2} {3} {4}:\\{5}", key.fileId, cachedUsn, key.usn, letter,
           messagePath);
    // The row stays usable, and the queued update stores the current USN so that the next Load can
    // skip the journal check. The values follow the order of kUpdateUsn, with the USN first.
    if (params == nullptr || params->Add(BindParam::Int64(key.usn)) != 0 ||
        params->Add(BindParam::Int64(key.fileId)) != 0 || AddBlobCopy(params, key.guid->data, key.guid->length) != 0 ||
        params->Add(BindParam::Int64(key.journalId)) != 0 || Queue(kUpdateUsn, std::exchange(params, nullptr)) != 0) {
      BindParams::Free(params);
      CX_LOG(CX::Log::kError, kTag, "Error creating bindings (update USN) {1}:\\{2}", letter, messagePath);
      return 0;
    }
  }

  // The select is still on its row here, as the update went to the writer and did not touch it. A
  // file without an object, or with an empty one, has 0 bytes and gets just its type from the
  // column.
  if (sqlite3_column_bytes(row, 3) > 0) return ApplyBlob(props.Get(), this, row, 3);
  props->SetUInt32(kFileType, cachedType);
  props->SetFlag(kFileType, 1);
  return 0;
}

// Turns the collection into a blob and queues four writes: volume, object, file and path. The
// order matters because the file row looks up the first two and the path row looks up the file.
// They are separate operations, so a failure part-way leaves the earlier ones queued.
uint32_t KVSQLite::Save(IObject* owner) {
  Held<IProps> props(Z::QueryInterface<IProps>(owner));
  if (props.Get() == nullptr) return 16;
  Key key;
  if (!ReadKey(*props.Get(), key)) return 16;
  const char* storedPath = WithinVolume(key.path);
  const uint32_t fileType = props->GetUInt32(kFileType, nullptr, 0);
  const uint32_t volumeType = props->GetUInt32("volume.type", nullptr, 0);

  // The path has a table of its own. Left in the blob, it would give two files with otherwise
  // equal properties different hashes, and they could not share one object.
  static const char* const kSkipped[] = {kFilePath};
  uint8_t* blob = nullptr;
  uint64_t blobSize = 0;
  // This store is passed as the dictionary, so the call can come back into GetID, which takes
  // dictionaryLock_; that lock must not be held here.
  if (const uint32_t status = props->ToBinary(this, &blob, &blobSize, true, kSkipped, 1); status != 0) {
    return status;
  }
  uint8_t datahash[kDatahashSize] = {};
  if (!Datahash(blob, blobSize, datahash)) {
    props->FreeBinary(blob);
    return 23;
  }
  const String letter = DriveLetter(*key.guid);

  BindParams* volume = NewParams();
  if (volume == nullptr) {
    props->FreeBinary(blob);
    return 22;
  }
  const bool volumeBound = AddBlobCopy(volume, key.guid->data, key.guid->length) == 0 &&
                           volume->Add(BindParam::Int64(key.journalId)) == 0 &&
                           volume->Add(BindParam::Int64(key.fileSystem)) == 0 && volume->AddText(letter.c_str()) == 0 &&
                           volume->Add(BindParam::Int64(volumeType)) == 0;
  if (!volumeBound) {
    BindParams::Free(volume);
    props->FreeBinary(blob);
    return 22;
  }
  if (Queue(kInsertVolume, volume) != 0) {
    // The volume list is already gone with Queue; the blob still belongs to this method and has to
    // be freed on each early return up to the Add that takes it.
    props->FreeBinary(blob);
    return 22;
  }

  BindParams* object = NewParams();
  if (object == nullptr || AddBlobCopy(object, datahash, kDatahashSize) != 0) {
    BindParams::Free(object);
    props->FreeBinary(blob);
    return 22;
  }
  // From a successful Add on, the blob belongs to the list, which is why the failures after it no
  // longer call FreeBinary.
  if (object->Add(BindParam::Blob(blob, blobSize, DBSQLite::kCopyOwned, &FreeProcessHeapBlock)) != 0) {
    BindParams::Free(object);
    props->FreeBinary(blob);
    return 22;
  }
  if (Queue(kUpsertObject, object) != 0) return 22;

  BindParams* file = NewParams();
  // The hash is copied again, as each list owns its values and may be used after this method has
  // returned.
  if (file == nullptr || AddBlobCopy(file, key.guid->data, key.guid->length) != 0 ||
      file->Add(BindParam::Int64(key.journalId)) != 0 || file->Add(BindParam::Int64(key.fileId)) != 0 ||
      file->Add(BindParam::Int64(key.usn)) != 0 || AddBlobCopy(file, datahash, kDatahashSize) != 0 ||
      file->Add(BindParam::Int64(fileType)) != 0) {
    BindParams::Free(file);
    return 22;
  }
  if (Queue(kUpsertFile, file) != 0) return 22;

  BindParams* path = NewParams();
  if (path == nullptr || AddBlobCopy(path, key.guid->data, key.guid->length) != 0 ||
      path->Add(BindParam::Int64(key.journalId)) != 0 || path->Add(BindParam::Int64(key.fileId)) != 0 ||
      path->AddText(storedPath) != 0) {
    BindParams::Free(path);
    return 22;
  }
  return Queue(kInsertPath, path);
}

// Finds a file by its path within a volume, without its journal id or USN, so the properties may
// describe an earlier state of the file. It gives 3 when there is no such row. Unlike
// WithinVolume, it refuses a path whose prefix is not known.
uint32_t KVSQLite::LoadByPath(const WChar* volume, const WChar* path, IProps* target) {
  if (target == nullptr || path == nullptr) return 16;
  WString guidText;
  if (volume == nullptr || !Util::FSHelper::Get().ParseGUID(volume, guidText).IsOk()) return 16;
  const WChar* relative = nullptr;
  if (!Util::FSHelper::Get().ClassifyDevicePath(path, relative).IsOk() || relative == nullptr) return 16;
  uint8_t guid[16];
  if (!Util::FSHelper::Get().ParseGUIDText(guidText.c_str(), guidText.size(), guid).IsOk()) return 16;

  BorrowedStatement select(*this);
  if (select.Borrow(kSelectByPath) != 0) return 23;
  sqlite3_reset(select->handle);
  select->ClearBindings();
  if (select->Bind(BindParam::Text16(relative, DBSQLite::kToTerminator, DBSQLite::kCopyStatic)) != 0 ||
      !BindBlob(select, guid, sizeof guid)) {
    return 23;
  }
  const int step = select->Step();
  if (step == SQLITE_DONE) return 3;
  if (step != SQLITE_ROW) return 23;
  return ApplyBlob(target, this, select->handle, 3);
}

// Answers 16 for a volume text without a readable GUID and 0 for the rest, a missing row and a
// failed read included, so the caller has to look into the target. As in LoadByPath, the USN is
// not compared.
uint32_t KVSQLite::LoadByFileID(const WChar* volume, uint64_t fileId, IProps* target) {
  uint8_t guid[16];
  if (!VolumeGuid(volume, guid)) return 16;
  if (target == nullptr) return 0;
  BorrowedStatement select(*this);
  if (Prepare(select, kSelectByFileId) != 0) return 0;
  if (!BindInt(select, static_cast<int64_t>(fileId)) || !BindBlob(select, guid, sizeof guid)) return 0;
  if (select->Step() == SQLITE_ROW) ApplyBlob(target, this, select->handle, 3);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Enumerations, cleaning and the non-PE list

// A cursor is the borrowed statement itself; it goes back to the pool only through the End call.
namespace {

// The pointer must come from one of the Begin calls of this store and must not have been ended;
// the cast itself checks nothing.
DBSQLite::Statement* CursorOf(void* cursor) { return static_cast<DBSQLite::Statement*>(cursor); }

// A step of a cursor: 0 on a row, 31 at the end, 23 otherwise (a corrupt file is reported by
// the step itself). A cursor at its end stays there: SQLite would start the statement again.
uint32_t StepCursor(DBSQLite::Statement* statement) {
  if (statement->lastResult == SQLITE_DONE) return 31;
  const int step = statement->Step();
  if (step == SQLITE_ROW) return 0;
  return step == SQLITE_DONE ? 31 : 23;
}

}  // namespace

// Detaching takes the statement out of its scope guard, so it is not given back on return. It
// stays borrowed until EndEnumeration, which the caller owes after each success; on failure the
// cursor place is not written.
uint32_t KVSQLite::BeginVolumeEnumeration(void** cursor) {
  if (cursor == nullptr) return 16;
  BorrowedStatement select(*this);
  if (Prepare(select, kSelectVolumes) != 0) return 23;
  *cursor = select.Detach();
  return 0;
}

uint32_t KVSQLite::EndEnumeration(void* cursor) {
  if (cursor == nullptr) return 16;
  return ReleaseStatement(CursorOf(cursor)) == 0 ? 0 : 16;
}

uint32_t KVSQLite::EndFileEnumeration(void* cursor) { return EndEnumeration(cursor); }

// Each out pointer may be null and is then left out; guidText needs room for 39 characters.
uint32_t KVSQLite::NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, char* guidText, char* letter,
                              uint32_t* fileSystem, uint32_t* volumeType) {
  if (cursor == nullptr) return 16;
  DBSQLite::Statement* statement = CursorOf(cursor);
  if (statement->handle == nullptr) return 23;
  for (;;) {
    if (const uint32_t status = StepCursor(statement); status != 0) return status;
    sqlite3_stmt* row = statement->handle;
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(row, 0));
    // A row whose GUID is not 16 bytes long is passed over and does not end the walk.
    if (bytes == nullptr || sqlite3_column_bytes(row, 0) != 16) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
    if (text == nullptr) return 23;
    if (journalId != nullptr) *journalId = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
    // A volume stored with an empty letter gives 0 here.
    if (letter != nullptr) *letter = text[0];
    if (fileSystem != nullptr) *fileSystem = static_cast<uint32_t>(sqlite3_column_int64(row, 3));
    if (volumeType != nullptr) *volumeType = static_cast<uint32_t>(sqlite3_column_int64(row, 4));
    // Copied out, because the row's bytes are gone after the next step.
    if (guid != nullptr) std::memcpy(guid, bytes, 16);
    if (guidText != nullptr) {
      char formatted[39];
      GuidText(bytes, formatted);
      std::memcpy(guidText, formatted, sizeof formatted);
    }
    return 0;
  }
}

// Reads into buffers of its own and copies from them, so null out pointers are allowed here too.
// Characters pass through unsigned char, so a byte above 127 is not sign-extended.
uint32_t KVSQLite::NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, WChar* guidText, WChar* letter,
                              uint32_t* fileSystem, uint32_t* volumeType) {
  uint8_t bytes[16];
  char text[39];
  char narrowLetter = 0;
  if (const uint32_t status = NextVolume(cursor, journalId, bytes, text, &narrowLetter, fileSystem, volumeType);
      status != 0) {
    return status;
  }
  if (guid != nullptr) std::memcpy(guid, bytes, sizeof bytes);
  if (guidText != nullptr) {
    for (uint32_t i = 0; i < 39; ++i) guidText[i] = static_cast<WChar>(static_cast<unsigned char>(text[i]));
  }
  if (letter != nullptr) *letter = static_cast<WChar>(static_cast<unsigned char>(narrowLetter));
  return 0;
}

uint32_t KVSQLite::BeginFileEnumeration(void** cursor, const WChar* pattern) {
  if (cursor == nullptr || pattern == nullptr) return 16;
  String narrow;
  // A pattern that cannot be converted gives 21, and no statement is borrowed.
  if (Str::WideToUtf8(pattern, narrow) != 0) return 21;
  return BeginFileEnumeration(cursor, narrow.c_str());
}

uint32_t KVSQLite::BeginFileEnumeration(void** cursor, const char* pattern) {
  if (cursor == nullptr || pattern == nullptr) return 16;
  BorrowedStatement select(*this);
  if (Prepare(select, kSelectMatchingFiles) != 0) return 23;
  // Asks for a transient copy, as the cursor is stepped after this call has returned, when the
  // converted text of the wide overload no longer exists.
  if (select->Bind(BindParam::Text(pattern, std::strlen(pattern), DBSQLite::kCopyTransient)) != 0) return 23;
  *cursor = select.Detach();
  return 0;
}

// Lists the files of each volume row with this GUID, whatever its journal id.
uint32_t KVSQLite::BeginFileEnumeration(void** cursor, const uint8_t* guid) {
  if (cursor == nullptr || guid == nullptr) return 16;
  BorrowedStatement select(*this);
  if (Prepare(select, kSelectVolumeFiles) != 0 || !BindBlob(select, guid, 16)) return 23;
  *cursor = select.Detach();
  return 0;
}

// A row is one file with one path, so a file with two stored paths comes twice. The blob does not
// hold the path, so the path is set from the columns, together with the ids, the GUID and the
// volume data.
uint32_t KVSQLite::NextFile(void* cursor, IProps* target) {
  if (cursor == nullptr || target == nullptr) return 16;
  DBSQLite::Statement* statement = CursorOf(cursor);
  if (statement->handle == nullptr) return 23;
  if (const uint32_t status = StepCursor(statement); status != 0) return status;
  sqlite3_stmt* row = statement->handle;
  const int64_t fileId = sqlite3_column_int64(row, 0);
  const int64_t usn = sqlite3_column_int64(row, 1);
  const void* guid = sqlite3_column_blob(row, 3);
  if (guid == nullptr || sqlite3_column_bytes(row, 3) != 16) return 23;
  uint8_t guidBytes[16];
  std::memcpy(guidBytes, guid, sizeof guidBytes);
  const int64_t journalId = sqlite3_column_int64(row, 4);
  const auto fileSystem = static_cast<uint32_t>(sqlite3_column_int64(row, 5));
  const auto volumeType = static_cast<uint32_t>(sqlite3_column_int64(row, 6));
  const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(row, 7));
  if (path == nullptr) return 23;
  // Values that the target already holds are kept, so a target reused for the next row would still
  // carry properties of the one before.
  if (const uint32_t status = ApplyBlob(target, this, row, 2); status != 0) return status;
  target->SetInt64("file.ntfs_id", fileId);
  target->SetInt64("file.ntfs_usn", usn);
  target->SetString(kFilePath, path);
  target->SetBlob("volume.guid", guidBytes, 16);
  target->SetInt64("volume.ntfs_journal_id", journalId);
  target->SetUInt32("volume.filesystem", fileSystem);
  target->SetUInt32("volume.type", volumeType);
  return 0;
}

// Failures are logged, never answered: a clean that cannot reach the volume table still drops
// the blobs no file uses.
uint32_t KVSQLite::Clean() {
  Paths::IVolumeDesignators* volumes = Z::GetInterface<Paths::IVolumeDesignators>(GetOwner());
  if (volumes == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Paths::IVolumeDesignators::kInterfaceId);
  } else {
    void* cursor = nullptr;
    if (const uint32_t status = BeginVolumeEnumeration(&cursor); status != 0) {
      CX_LOG(CX::Log::kError, kTag, "BeginVolumeEnumeration error {1}", status);
    } else {
      uint64_t journalId = 0;
      uint8_t guid[16];
      WChar guidText[39];
      WChar letter = 0;
      uint32_t next = 0;
      while ((next = NextVolume(cursor, &journalId, guid, guidText, &letter, nullptr, nullptr)) == 0) {
        WString device = u"\\??\\Volume";
        device += guidText;
        Paths::VolumeInfo info;
        if (const uint32_t found = volumes->GetVolumeInfoByVGName(device.c_str(), info); found != 0) {
          CX_LOG(CX::Log::kWarning, kTag, "GetVolumeInfoFromVolumeGUID {1} {2}", device, found);
          // A volume that cannot be found may just be unplugged, so its rows stay.
          continue;
        }
        // A new journal makes the stored file ids and USNs worthless: with 5 stored and 9
        // reported, the volume row is deleted and its files go with it. A reported 0 gives nothing
        // to compare, so the row stays.
        if (info.journalId == 0 || info.journalId == journalId) continue;
        BindParams* params = NewParams();
        if (params == nullptr || AddBlobCopy(params, guid, sizeof guid) != 0 ||
            params->Add(BindParam::Int64(static_cast<int64_t>(journalId))) != 0) {
          BindParams::Free(params);
          continue;
        }
        // The delete is queued and not run here, while the cursor is still reading the same table.
        Queue(kDeleteVolume, params);
      }
      // 31 is the normal end of the walk; another status means that it broke off.
      if (next != 31) CX_LOG(CX::Log::kError, kTag, "GetNextVolumeW error {1}", next);
      EndEnumeration(cursor);
    }
    volumes->Release();
  }
  if (GetWriter() != nullptr && IsOpen()) {
    // Queued after the volume deletes, since their cascades are what leaves objects without a
    // file. The statement takes no values, so the list is empty.
    if (BindParams* params = NewParams(); params != nullptr) Queue(kDeleteUnusedObjects, params);
  }
  return 0;
}

// Needed before a read that must see earlier Save or Clean writes, because those return as soon as
// they are queued.
uint32_t KVSQLite::FlushAsyncOperations() {
  DBSQLite::IDBHelperAsyncMgr* writer = GetWriter();
  if (writer == nullptr || !IsOpen()) return 23;
  return writer->FlushAsyncOperations(this) == 0 ? 0 : 23;
}

// Runs at once on this connection and not through the writer, so Contains sees a change as soon as
// the call has returned.
uint32_t KVSQLite::RunNonPE(uint64_t statement, const uint64_t* values, uint64_t count) {
  BorrowedStatement run(*this);
  if (Prepare(run, statement) != 0) return 23;
  for (uint64_t i = 0; i < count; ++i) {
    // SQLite integers are signed, so the cast keeps the 64 bits: a value of 0xFFFFFFFFFFFFFFFF is
    // stored as -1 and is found again, as Contains casts the same way.
    if (!BindInt(run, static_cast<int64_t>(values[i]))) return 23;
  }
  return run->Step() == SQLITE_DONE ? 0 : 23;
}

// A pair already listed breaks the unique index and gives 23, not 0.
uint32_t KVSQLite::Add(uint64_t journalId, uint64_t fileId) {
  const uint64_t values[] = {journalId, fileId};
  return RunNonPE(kInsertNonPE, values, 2);
}

// Removing a pair that is not listed still gives 0, as a delete that matches no row ends normally.
uint32_t KVSQLite::Remove(uint64_t journalId, uint64_t fileId) {
  const uint64_t values[] = {journalId, fileId};
  return RunNonPE(kDeleteNonPE, values, 2);
}

uint32_t KVSQLite::RemoveJournal(uint64_t journalId) { return RunNonPE(kDeleteNonPEJournal, &journalId, 1); }

uint32_t KVSQLite::Clear() { return RunNonPE(kDeleteAllNonPE, nullptr, 0); }

// The answer is written when the status is 0; after a failure the caller's variable is unchanged
// and must not be read as "not listed".
uint32_t KVSQLite::Contains(uint64_t journalId, uint64_t fileId, bool* found) {
  if (found == nullptr) return 16;
  BorrowedStatement select(*this);
  if (Prepare(select, kSelectNonPE) != 0) return 23;
  if (!BindInt(select, static_cast<int64_t>(journalId)) || !BindInt(select, static_cast<int64_t>(fileId))) return 23;
  const int step = select->Step();
  if (step == SQLITE_ROW) {
    *found = true;
    return 0;
  }
  if (step != SQLITE_DONE) return 23;
  *found = false;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The daily clean and the clean at stop

uint32_t KVSQLite::PostStart() {
  // Without an executor the start still succeeds; the scheduled clean is then missing, and PreStop
  // still cleans.
  TaskExecutor::ITaskExecutor* executor = Z::GetInterface<TaskExecutor::ITaskExecutor>(GetOwner());
  if (executor == nullptr) {
    CX_LOG(CX::Log::kWarning, kTag, "Failed to get interface '{1}'", TaskExecutor::ITaskExecutor::kInterfaceId);
    return 0;
  }
  if (Task* task = Task::Make(nullptr, GetOwner(), 0); task != nullptr) {
    if (const uint32_t status = executor->AddTask(task); status != 0) {
      CX_LOG(CX::Log::kError, kTag, "Failed to add task {1}", status);
    }
    // Drops the reference made here, whether or not the executor accepted the task.
    task->Release();
  }
  executor->Release();
  return 0;
}

// Has to run before Stop, as Clean needs the open store and its writer. The time logged covers the
// walk and the queuing, not the deletes themselves.
uint32_t KVSQLite::PreStop() {
  int64_t begin = 0, end = 0, frequency = 0;
  Platform::QueryPerformanceCounter(&begin);
  if (const uint32_t status = Clean(); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Error cleaning cache on prestop {1}", status);
  } else {
    CX_LOG(CX::Log::kInformation, kTag, "Cleaning cache on prestop done");
  }
  Platform::QueryPerformanceCounter(&end);
  Platform::QueryPerformanceFrequency(&frequency);
  // Counts divided by counts per second give seconds; a frequency of 0 would mean a division by
  // zero, so 0.0 is logged instead.
  CX_LOG(CX::Log::kDebug, kTag, "Cleaning cache on prestop {1}",
         frequency > 0 ? static_cast<double>(end - begin) / static_cast<double>(frequency) : 0.0);
  return 0;
}

}  // namespace Z::PropsCache
