#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "cx/WideString.h"
#include "platform/Synchronization.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"
#include "storage/DBHelper.h"
#include "storage/INonPEFilesCache.h"
#include "storage/IPropsCache.h"
#include "values/IIDs.h"

namespace Z::DBSQLite {
class IDBAsyncMgr;
}  // namespace Z::DBSQLite

namespace Z::PropsCache {

// The property cache "Z.PropsCache.KVSQLite": file properties by volume GUID, change-journal id
// and file id in zcache.db, the dictionary of 16-bit property ids their blobs are written with,
// and the list of files known not to be PE images.
//
// Reads run on the caller's thread with pooled statements; every write of properties is queued
// on the shared batched writer, so Save never waits for the disk and a Load sees a Save only
// after the writer's next pass (FlushAsyncOperations waits for it). The dictionary lives in
// memory under its own lock; new names are written at once, so that no blob is ever queued with
// an id the file does not hold.
class KVSQLite final : public Object<KVSQLite, Props::IPropsCache, Props::INonPEFilesCache, Props::IIDs, IPlugin>,
                       public DBSQLite::DBHelper {
 public:
  static constexpr const char* kClassId = "Z.PropsCache.KVSQLite";
  static constexpr const char* kFileName = "zcache.db";
  static constexpr const char* kLegacyFileName = "zpids.db";
  static constexpr uint64_t kStatementCount = 22;

  // One name of the dictionary; the name map owns the name, the id map points at it.
  struct DictionaryEntry {
    uint64_t id = 0;
    uint64_t version = 0;
  };

  // The registered factory's form: a new cache with one reference, or null without memory.
  static KVSQLite* Create(IObject* outer = nullptr) { return Make(outer); }

  KVSQLite();
  ~KVSQLite() override;

  // A value kept for the host; the cache never reads it. 2 after construction.
  virtual void SetOption(uint32_t value) { option_ = value; }
  virtual uint32_t GetOption() { return option_; }

  // DBHelper
  const char* GetSchema() override;
  const char* const* GetStatements() override;
  uint64_t GetStatementCount() override { return kStatementCount; }
  // Registers "NOCASE" and "wildmat" on the connection; always 0.
  uint32_t OnAfterOpen() override;

  // IPropsCache
  uint32_t Load(IObject* owner) override;
  uint32_t Save(IObject* owner) override;
  uint32_t BeginVolumeEnumeration(void** cursor) override;
  uint32_t EndEnumeration(void* cursor) override;
  uint32_t NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, char* guidText, char* letter,
                      uint32_t* fileSystem, uint32_t* volumeType) override;
  uint32_t NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, WChar* guidText, WChar* letter,
                      uint32_t* fileSystem, uint32_t* volumeType) override;
  uint32_t BeginFileEnumeration(void** cursor, const WChar* pattern) override;
  uint32_t BeginFileEnumeration(void** cursor, const char* pattern) override;
  uint32_t BeginFileEnumeration(void** cursor, const uint8_t* guid) override;
  uint32_t EndFileEnumeration(void* cursor) override;
  uint32_t NextFile(void* cursor, Props::IProps* target) override;
  uint32_t Clean() override;
  uint32_t FlushAsyncOperations() override;
  uint32_t LoadByPath(const WChar* volume, const WChar* path, Props::IProps* target) override;
  uint32_t LoadByFileID(const WChar* volume, uint64_t fileId, Props::IProps* target) override;

  // INonPEFilesCache
  uint32_t Add(uint64_t journalId, uint64_t fileId) override;
  uint32_t Remove(uint64_t journalId, uint64_t fileId) override;
  uint32_t RemoveJournal(uint64_t journalId) override;
  uint32_t Clear() override;
  uint32_t Contains(uint64_t journalId, uint64_t fileId, bool* found) override;

  // IIDs. Ids are never reused; once 65535 is taken a new name is refused with 10.
  uint32_t GetID(const char* name, uint16_t* id) override;
  uint32_t GetName(uint16_t id, const char** name) override;

  // IPlugin. Start opens zcache.db in the SDK's data folder, imports and deletes a legacy
  // zpids.db beside it, drops outdated dictionary rows and loads the dictionary; PostStart adds
  // the daily clean to the task executor; PreStop cleans; Stop closes and empties the
  // dictionary, after which the cache may start again.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override;
  uint32_t PreStop() override;
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;

  // Reads zpids.db of the data folder into the dictionary and [props], then deletes it. Runs
  // only while the dictionary is empty. 0 also when there is no such file.
  uint32_t ImportLegacyIDs();
  // Names held by the dictionary.
  uint64_t DictionarySize();
  // The ids it holds, in order, so that a check can walk them instead of all 65535.
  std::vector<uint16_t> DictionaryIDs();

 private:
  struct NameLess {
    bool operator()(const String& a, const String& b) const;
  };
  using NameMap = std::map<String, DictionaryEntry, NameLess,
                           ZMem::STLAlloc<std::pair<const String, DictionaryEntry>, ZMem::kStl>>;
  using IdMap = std::map<uint16_t, const String*, std::less<uint16_t>,
                         ZMem::STLAlloc<std::pair<const uint16_t, const String*>, ZMem::kStl>>;

  // Under the dictionary lock, exclusively.
  uint32_t PutEntry(const char* name, uint64_t length, uint64_t id, uint64_t version);
  void ClearIDs();
  uint32_t InsertPropID(const char* name, uint64_t id, uint64_t version);
  uint32_t ResetPropVersions();
  uint32_t LoadIDs();

  // The queued form of a statement: 0 queued; 22 no connection or no parameter list (nothing
  // queued, the list freed).
  uint32_t Queue(uint64_t statement, DBSQLite::BindParams* params);
  DBSQLite::BindParams* NewParams();
  // A non-PE statement run at once: 0 when it ends with SQLITE_DONE, else 23.
  uint32_t RunNonPE(uint64_t statement, const uint64_t* values, uint64_t count);

  uint32_t option_ = 2;
  NameMap names_;
  IdMap ids_;
  Platform::SRWLOCK dictionaryLock_;
  DBSQLite::IDBAsyncMgr* writerService_ = nullptr;
};

}  // namespace Z::PropsCache
