/*
 * Gathers the long and 8.3 forms of folder names, joins them with short names stored in a SQLite
 * database, and hands the driver one block of NUL-terminated wide strings. AddPath and AddName
 * fill a set in memory, while SetShortName, called directly or through OnNotification, queues
 * changes to the database. WriteToRegistry has BuildList merge both sources, sends the block over
 * the driver link and stores an enciphered copy. Until Start has succeeded, SetShortName has no
 * effect and WriteToRegistry answers 18, but names can already be added. Where both locks are
 * needed, lifeLock_ is taken before lock_.
 */
#include "paths/ShortNames.h"

#include <sqlite3.h>

#include <cstring>
#include <new>

#include "cx/Logger.h"
#include "cx/Utf8Conversion.h"
#include "hub/IOperation.h"
#include "hub/IQB.h"
#include "hub/NanoAes.h"
#include "hub/NanoEnvironment.h"
#include "paths/OperationText.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/SRWLockGuard.h"
#include "sdk/ZMem.h"
#include "storage/DataFolder.h"
#include "storage/IDBAsyncMgr.h"

namespace Z::Paths {
namespace {

constexpr const char* kTag = ShortNames::kClassId;

const SDK::ClassRegistration kRegistration{ShortNames::kClassId, &ShortNames::Create};

// The unique index is what makes INSERT OR REPLACE overwrite the row of a known long name instead
// of adding a second one. SQLite compares these texts exactly by default, so long names that
// differ in case are separate rows.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS [shortnames] (  [longname] CHAR NOT NULL,  [shortname] CHAR NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS [shortnames_idx] ON [shortnames] ([longname]);";

// The values are indexes into kStatements, so both lists must keep the same order.
enum Statement : uint64_t { kSetShortName = 0, kDeleteShortName = 1, kSelectShortNames = 2, kStatementCount = 3 };

const char* const kStatements[kStatementCount] = {
    "INSERT OR REPLACE INTO [shortnames]   ([longname], [shortname])   VALUES (?, ?);",
    "DELETE FROM [shortnames]   WHERE [longname]=?;",
    "SELECT [shortname] FROM [shortnames];",
};

// Values of the "Z.QB.ShortName" operation.
enum : uint64_t { kValueLongName = 2, kValueShortName = 3 };
constexpr uint64_t kShortNameOperation = 2;
constexpr uint64_t kShortNameAction = 1u << 1;

// What a name takes in the list: its units and a NUL, two bytes each.
uint64_t ListBytes(const WString& name) { return (name.size() + 1) * sizeof(WChar); }

// A forward slash also splits a pattern, though Fragment writes backslashes around the text.
bool IsSeparator(WChar c) { return c == u'\\' || c == u'/'; }

// "\" and the text, and "\" again when a separator follows in the pattern.
WString Fragment(WStringView text, bool separatorFollows) {
  // "Temp" gives "\Temp\" when a separator follows and "\Temp" when none does.
  WString name(1, u'\\');
  name.append(text);
  if (separatorFollows) name += u'\\';
  return name;
}

// The alternate (8.3) name a directory search reports for the path, empty when it reports none;
// false when the path does not exist.
bool LookUp(const WString& path, WString& alternate) {
  Platform::WIN32_FIND_DATAW found;
  Platform::HANDLE search = Platform::FindFirstFileW(path.c_str(), &found);
  // Any failed search, denied access included, counts as a path that does not exist.
  if (search == Platform::kInvalidHandleValue) return false;
  Platform::FindClose(search);
  // The field holds 14 units and an 8.3 name takes at most 12, so ending it at index 13 cuts
  // nothing and keeps the assign inside the array.
  found.cAlternateFileName[13] = 0;
  alternate.assign(found.cAlternateFileName);
  return true;
}

}  // namespace

ShortNames::ShortNames() { CX_LOG(CX::Log::kDebug, kTag, "ShortNames::ShortNames"); }

ShortNames::~ShortNames() {
  {
    // Covers an object that goes without a Stop; after a Stop the pointers are null and nothing is
    // released twice.
    SRWExclusiveGuard life(lifeLock_);
    LetGo();
  }
  CX_LOG(CX::Log::kDebug, kTag, "ShortNames::~ShortNames");
}

const char* ShortNames::GetSchema() { return kSchema; }
const char* const* ShortNames::GetStatements() { return kStatements; }
uint64_t ShortNames::GetStatementCount() { return kStatementCount; }

// ---------------------------------------------------------------------------------------------
// Plug-in phases

uint32_t ShortNames::Start() {
  // Held for the whole start, so that WriteToRegistry never meets a half-filled set of pointers.
  // Whatever a failing Start has taken stays in the members, and the null tests let a later Start
  // reuse it.
  SRWExclusiveGuard life(lifeLock_);
  if (cipherContext_ == nullptr) cipherContext_ = Nano::Environment::Create();
  if (cipherContext_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create environment");
    return 23;
  }
  IObjectManager* owner = GetOwner();
  String path;
  // A status of 3 is passed on; any other failure to get the path becomes 13, the same answer as a
  // database that does not open.
  if (const uint32_t status = DBSQLite::DataFolderFile(owner, kFileName, kTag, path); status != 0) {
    return status == 3 ? 3 : 13;
  }
  if (writerService_ == nullptr) writerService_ = DBSQLite::GetDBAsyncMgr(owner);
  if (writerService_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", DBSQLite::IDBAsyncMgr::kInterfaceId);
    return 3;
  }
  if (Open(path.c_str(), writerService_->GetHelperAsyncMgr()) != 0) return 13;
  // A missing driver link does not fail the start: the names are still collected and stored, and
  // WriteToRegistry answers 18.
  if (driverLink_ == nullptr) driverLink_ = Z::GetInterface<QB::IQB>(owner);
  return 0;
}

// The database is closed before the writer service it was opened with is released. Setting the
// pointers to null lets Start take everything anew.
void ShortNames::LetGo() {
  Close();
  if (driverLink_ != nullptr) driverLink_->Release();
  driverLink_ = nullptr;
  if (writerService_ != nullptr) writerService_->Release();
  writerService_ = nullptr;
  Nano::Environment::Destroy(cipherContext_);
  cipherContext_ = nullptr;
}

// The name set stays until the object goes.
uint32_t ShortNames::Stop() {
  SRWExclusiveGuard life(lifeLock_);
  LetGo();
  return 0;
}

uint32_t ShortNames::PostStart() {
  // A missing SDK service is no error; the driver's short names then simply do not arrive. The
  // interface is needed for the registration alone and is given back at once.
  if (SDK::ISDK* sdk = Z::GetInterface<SDK::ISDK>(GetOwner())) {
    (void)sdk->RegisterNotificationHandler(kClassId, kNotification);
    sdk->Release();
  }
  return 0;
}

uint32_t ShortNames::PreStop() {
  if (SDK::ISDK* sdk = Z::GetInterface<SDK::ISDK>(GetOwner())) {
    (void)sdk->UnregisterNotificationHandler(kClassId, kNotification);
    sdk->Release();
  }
  return 0;
}

uint32_t ShortNames::Abort(uint32_t, const char*, uint32_t) {
  // Stop takes lifeLock_ itself and the lock is not recursive, so Abort must not be called with it
  // held.
  Stop();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Names

uint32_t ShortNames::AddName(const WChar* name) {
  if (name == nullptr) return 0;
  try {
    WString entry(name);
    // Counted before the move below, which leaves the entry without its text.
    const uint64_t bytes = ListBytes(entry);
    SRWExclusiveGuard guard(lock_);
    // Only a name that is really new adds to the total, so byteTotal_ stays the exact sum of
    // ListBytes over names_, on which BuildList sizes its block. "\Temp\" adds (6 + 1) * 2 = 14
    // bytes; "\TEMP\" after it adds none.
    if (names_.insert(std::move(entry)).second) byteTotal_ += bytes;
  } catch (const std::bad_alloc&) {
    // A name that cannot be kept is simply not in the list.
  }
  return 0;
}

// Either statement queued on the writer with its texts copied into the list.
uint32_t ShortNames::Queue(uint64_t statement, const WChar* longName, const WChar* shortName) {
  DBSQLite::IDBHelperAsyncMgr* writer = GetWriter();
  if (writer == nullptr) return 0;
  DBSQLite::BindParams* params = writer->NewBindParams();
  if (params == nullptr) return 0;
  // The texts are bound in the order of the statement's question marks. The delete has one
  // parameter, so its null short name is not bound.
  if (params->AddText16(longName) != 0 || (shortName != nullptr && params->AddText16(shortName) != 0)) {
    writer->FreeBindParams(params);
    return 0;
  }
  const DBSQLite::AsyncOperation item{statement, params};
  // The parameters pass to the writer once it accepts the operation; until then they must be freed
  // here. A write that cannot be queued is dropped and still answered with 0.
  if (writer->AddAsyncOperations(this, &item, 1, nullptr) != 0) writer->FreeBindParams(params);
  return 0;
}

uint32_t ShortNames::SetShortName(const WChar* longName, const WChar* shortName) {
  if (longName == nullptr || !IsOpen()) return 0;
  if (shortName == nullptr || *shortName == 0) return Queue(kDeleteShortName, longName, nullptr);
  // A name with a tilde is one the system made up, which the driver derives itself.
  if (WStringView(shortName).find(u'~') != WStringView::npos) return 0;
  return Queue(kSetShortName, longName, shortName);
}

// The components before the first "*" are looked up one by one; the last one that exists gives
// its long form and, when the system has one, its 8.3 form. A pattern none of whose folders
// exist gives "~" and the fragments of its components instead.
uint32_t ShortNames::AddPath(const WChar* path) {
  if (path == nullptr) return 0;
  try {
    const WStringView pattern(path);
    // For "C:\Program Files\App*" the star is at 20. "C:" and "C:\Program Files" are looked up,
    // then "\App" is added and the walk stops at 17. If the folder exists, "\Program Files\"
    // follows, with its 8.3 form if there is one.
    const size_t star = pattern.find(u'*');
    WString longForm;
    WString shortForm;
    bool existed = false;
    size_t stop = pattern.size();
    for (size_t start = 0; start < pattern.size();) {
      size_t end = start;
      while (end < pattern.size() && !IsSeparator(pattern[end])) ++end;
      // A component that is just "*" has no text before the star and adds no fragment.
      if (star != WStringView::npos && star < end) {
        if (star > start) AddName(Fragment(pattern.substr(start, star - start), false).c_str());
        stop = start;
        break;
      }
      const bool separatorFollows = end < pattern.size();
      WString alternate;
      // The search needs the path from its beginning, not the component alone. Empty components,
      // as doubled separators make them, are skipped, and a failed look-up does not end the walk.
      if (end > start && LookUp(WString(pattern.substr(0, end)), alternate)) {
        existed = true;
        longForm = Fragment(pattern.substr(start, end - start), separatorFollows);
        // Emptied when this folder has no 8.3 name, so that a parent's short form is not paired
        // with it.
        shortForm = alternate.empty() ? WString() : Fragment(alternate, separatorFollows);
      }
      start = end + 1;
    }
    if (existed) {
      AddName(longForm.c_str());
      if (!shortForm.empty()) AddName(shortForm.c_str());
      return 0;
    }
    AddName(u"~");
    // Goes on from the component with the first "*". A pattern without one left stop at its end,
    // so "~" is all it adds.
    for (size_t start = stop; start < pattern.size();) {
      size_t end = start;
      while (end < pattern.size() && !IsSeparator(pattern[end])) ++end;
      const WStringView component = pattern.substr(start, end - start);
      const size_t wild = component.find(u'*');
      if (wild != WStringView::npos) {
        // The text up to the component's first star is kept: "ab*cd*" gives "\ab".
        if (wild > 0) AddName(Fragment(component.substr(0, wild), false).c_str());
      } else if (!component.empty()) {
        AddName(Fragment(component, end < pattern.size()).c_str());
      }
      start = end + 1;
    }
  } catch (const std::bad_alloc&) {
    // What was added before memory ran out stays.
  }
  return 0;
}

uint32_t ShortNames::AddPathA(const char* path) {
  WString wide;
  if (path == nullptr || Str::UTF8ToWString(path, wide) != 0) return 0;
  return AddPath(wide.c_str());
}

// Returns a copy, so the caller can walk it without the lock.
NameSet ShortNames::Names() {
  SRWSharedGuard guard(lock_);
  return names_;
}

uint64_t ShortNames::ByteTotal() {
  SRWSharedGuard guard(lock_);
  return byteTotal_;
}

// ---------------------------------------------------------------------------------------------
// The list for the driver

NameSet ShortNames::ReadStoredNames() {
  NameSet stored;
  try {
    DBSQLite::BorrowedStatement select(*this);
    if (select.Borrow(kSelectShortNames) != 0) return stored;
    // An error ends the loop just as the last row does.
    while (select->Step() == SQLITE_ROW) {
      // SQLite keeps this text only until the next step, so it is copied into the set at once.
      const WChar* name = select->ColumnText16(0, nullptr);
      if (name != nullptr) stored.emplace(name);
    }
  } catch (const std::bad_alloc&) {
    // The names read so far are used.
  }
  return stored;
}

uint32_t ShortNames::BuildList(bool inMemoryOnly, uint8_t** out, uint64_t* size) {
  *out = nullptr;
  *size = 0;
  // Read before lock_ is taken, so that a slow database does not hold up AddName.
  const NameSet stored = inMemoryOnly ? NameSet() : ReadStoredNames();
  SRWSharedGuard guard(lock_);
  // The lock is held from here to the last copy, because a name added in between would overrun the
  // block. "\Temp\" and "~" make 14 + 4 bytes, and the closing NUL brings the length to 20.
  uint64_t length = byteTotal_ + sizeof(WChar);
  for (const WString& name : stored) length += ListBytes(name);
  auto* list = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kPaths, length));
  if (list == nullptr) return 22;
  uint8_t* at = list;
  // The two sets are written one after the other; a name found in both appears twice.
  for (const NameSet* names : {static_cast<const NameSet*>(&names_), &stored}) {
    for (const WString& name : *names) {
      std::memcpy(at, name.c_str(), ListBytes(name));
      at += ListBytes(name);
    }
  }
  std::memset(at, 0, sizeof(WChar));
  *out = list;
  *size = length;
  return 0;
}

// Registry failures are logged and answered with 0: the callers go on whatever the driver
// keeps.
uint32_t ShortNames::WriteToRegistry(bool inMemoryOnly) {
  // Shared, so that calls can run side by side while Stop waits for them before it lets the link
  // and the cipher context go.
  SRWSharedGuard life(lifeLock_);
  if (driverLink_ == nullptr) return 18;
  uint8_t* list = nullptr;
  uint64_t size = 0;
  if (const uint32_t status = BuildList(inMemoryOnly, &list, &size); status != 0) return status;
  (void)driverLink_->SendData(QB::kCommandSendData, list, static_cast<uint32_t>(size));
  Platform::HKEY key = nullptr;
  const uint32_t opened = Platform::RegCreateKeyExW(Platform::kHKeyLocalMachine, kParametersKey, 0, nullptr,
                                                    Platform::kRegOptionNonVolatile, Platform::kKeySetValue, nullptr,
                                                    &key, nullptr);
  // The driver has been sent the list by now; what is lost is the stored copy.
  if (opened != 0) {
    CX_LOG(CX::Log::kError, kTag, "Error RegCreateKeyExW {1}", opened);
    ZMem::Free(ZMem::kPaths, list);
    return 0;
  }
  void* sealed = nullptr;
  uint64_t sealedSize = 0;
  // If enciphering fails, nothing is written and the earlier registry value stays. The sealed
  // buffer goes back through Nano::Free, the list through ZMem::Free.
  if (Nano::AesEncryptBuffer(cipherContext_, list, size, &sealed, &sealedSize) == 0) {
    const uint32_t written = Platform::RegSetKeyValueW(key, nullptr, kValueName, Platform::kRegBinary, sealed,
                                                       static_cast<uint32_t>(sealedSize));
    if (written != 0) CX_LOG(CX::Log::kError, kTag, "Error RegSetKeyValueW {1}", written);
    Nano::Free(cipherContext_, sealed);
  }
  Platform::RegCloseKey(key);
  ZMem::Free(ZMem::kPaths, list);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Notifications

uint32_t ShortNames::OnNotification(const char*, const char* name, QB::IOperation* operation, uint32_t) {
  if (name == nullptr || std::strcmp(name, kNotification) != 0) return 0;
  // The action is tested as a bit, so others may be set beside it, while the operation id must
  // match exactly.
  if (operation == nullptr || operation->GetOperationId() != kShortNameOperation ||
      (operation->GetActions() & kShortNameAction) == 0) {
    return 16;
  }
  try {
    const WString longName = WideValue(operation, kValueLongName);
    const WString shortName = WideValue(operation, kValueShortName);
    // An empty long name becomes null, which SetShortName ignores; an empty short name becomes
    // null, which deletes the row.
    return SetShortName(longName.empty() ? nullptr : longName.c_str(), shortName.empty() ? nullptr : shortName.c_str());
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

}  // namespace Z::Paths
