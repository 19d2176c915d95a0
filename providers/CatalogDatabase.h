#pragma once
// zcerts.db: a mirror of the system's catalog folder, so that finding the catalog that lists an
// image hash is one indexed query. The certificate provider owns one; its update pass (at start
// or on the catalog task) re-parses only catalogs whose NTFS identity changed, and skips the whole
// folder while its last-write time is the one of the last complete pass.
//
// Writes go through a pending list handed to the batched writer in lists of up to 50000 items;
// the change check and the searches run on the caller's thread with pooled statements.
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "cx/WideString.h"
#include "platform/Handle.h"
#include "platform/Synchronization.h"
#include "sdk/STLAlloc.h"
#include "storage/DBHelper.h"
#include "storage/IDBHelperAsyncMgr.h"
#include "storage/RegHelper.h"

namespace Z::PropsProvider {

class CatalogDatabase final : public DBSQLite::DBHelper {
 public:
  static constexpr const char* kTag = "Z.PropsProvider.Certificate";
  static constexpr const char* kDefaultName = "zcerts.db";
  static constexpr const char16_t* kCatalogFolder = u"{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
  static constexpr uint64_t kHandOverSize = 50000;

  enum StatementIndex : uint64_t {
    Statement_Catalogs_BeginProcess = 0,
    Statement_Catalogs_EndProcess = 1,
    Statement_Catalogs_SetProcessed = 2,
    Statement_Catalogs_Delete = 3,
    Statement_Catalogs_Insert = 4,
    Statement_Catalogs_Select = 5,
    Statement_Catalogs_SelectId = 6,
    Statement_Catalogs_SelectByHash = 7,
    Statement_Hashes_Insert = 8,
    Statement_Hashes_DeleteOrphan = 9,
    Statement_CatalogsHashes_Insert = 10,
    Statement_CatalogsHashes_DeleteOrphan = 11,
    Statement_Vacuum = 12,
    Statement_LwtsFolders_BeginProcess = 13,
    Statement_LwtsFolders_EndProcess = 14,
    Statement_LwtsFolders_SetProcessed = 15,
    Statement_LwtsFolders_Select = 16,
    Statement_LwtsFolders_Insert_Update = 17,
    kStatementCount = 18,
  };

  // Answers of the register function besides 0 (parse the catalog) and errors.
  static constexpr uint32_t kUnchanged = 33;

  // (catalog path, file id, USN, volume GUID text, journal id): records the catalog; 0 when it
  // must be parsed, kUnchanged when its row is current.
  using RegisterFunction =
      std::function<uint32_t(const WChar* path, int64_t fileId, int64_t usn, const WChar* volumeGuid, int64_t journalId)>;
  // (catalog path, member hash, length): records one member.
  using HashFunction = std::function<uint32_t(const WChar* path, const uint8_t* hash, uint32_t length)>;
  using Buffer = std::vector<uint8_t, ZMem::STLAlloc<uint8_t, ZMem::kStl>>;

  CatalogDatabase() = default;
  ~CatalogDatabase();

  const char* GetSchema() override;
  const char* const* GetStatements() override;
  uint64_t GetStatementCount() override { return kStatementCount; }
  // Hands what is still pending to the writer, so that Close's flush writes it.
  uint32_t OnBeforeClose() override;

  // The update of the system catalog folder. 0; 29 stopped; 3 no system directory; the
  // status of the folder pass.
  uint32_t UpdateCatalogs();
  uint32_t UpdateCATDB(const WChar* folder, const RegisterFunction& registerFn, const HashFunction& hashFn);
  uint32_t ParseFolderEx(const WChar* folder, Platform::HANDLE handle, Buffer& readBuffer, Buffer& parseBuffer,
                         const RegisterFunction& registerFn, const HashFunction& hashFn);
  uint32_t ProcessCatalogPathEx(const WChar* path, const WChar* volumeGuid, int64_t journalId, Buffer& readBuffer,
                                Buffer& parseBuffer, const RegisterFunction& registerFn, const HashFunction& hashFn);
  // A catalog whose bytes are in memory (a section the driver made over a closed file).
  uint32_t ProcessCatalogData(const WChar* path, const uint8_t* bytes, uint64_t size, const WChar* volumeGuid,
                              int64_t journalId, int64_t fileId, int64_t usn, const RegisterFunction& registerFn,
                              const HashFunction& hashFn);
  // The same with the database's own register and hash functions.
  uint32_t ProcessCatalogData(const WChar* path, const uint8_t* bytes, uint64_t size, const WChar* volumeGuid,
                              int64_t journalId, int64_t fileId, int64_t usn) {
    return ProcessCatalogData(path, bytes, size, volumeGuid, journalId, fileId, usn, OwnRegister(), OwnHash());
  }
  // Every member hash of the catalog's trust list to `hashFn`. 0; 23 not a trust list; 16 a
  // subject algorithm of another kind; the hash function's failure.
  uint32_t ParseBuffer(const WChar* path, const uint8_t* bytes, uint64_t size, Buffer& parseBuffer,
                       const HashFunction& hashFn);
  uint32_t UpdateCatalogRecord(const WChar* path, int64_t fileId, int64_t usn, const WChar* volumeGuid,
                               int64_t journalId);
  uint32_t AddCatalogHash(const WChar* path, const uint8_t* hash, uint32_t length);
  bool IsCatalogFolderChanged(const WChar* folder, int64_t lastWriteTime);

  // Volume and file identity of examined paths (DOS, "\\?\", "\??\" and "\Device\" forms).
  uint32_t GetNTFSJournalID(const WChar* path, WString& volumeGuid, int64_t& journalId);
  uint32_t GetVolumeGUID(const WChar* path, WString& volumeGuid);
  static uint32_t GetFileDrive(const WChar* path, WString& drive);
  Platform::HANDLE OpenDriveFromPath(const WChar* path);
  Platform::HANDLE OpenFileUM(const WChar* path, uint32_t access);
  Platform::HANDLE OpenFileNT(const WChar* path, uint32_t options);
  uint32_t GetNTFSFileIDUSN(const WChar* path, Platform::HANDLE handle, int64_t& fileId, int64_t& usn);

  // Hands the pending list to the writer and empties it. 0; 18 not open; the writer's refusal.
  uint32_t AddAsyncOperations();
  // The path of a catalog that lists the hash: 0; 3 none; 23 failure.
  uint32_t FindCatalogInDatabase(const uint8_t* hash, uint32_t length, WString& catalogPath);

  // The compaction at stop: its settings, and what one run measures.
  struct VacuumRecord {
    int64_t timeout = 90000;     // ms; 0 disabled, -1 without a limit
    double threshold = 20.0;     // percent of free pages
    int64_t interval = 1209600;  // s between vacuums
    int64_t started = 0;         // performance counter at the VACUUM's start
    bool store = false;          // still set after the VACUUM: record its time
    int64_t last = 0;            // s since 1970 of the last vacuum
    int64_t now = 0;
  };
  // Whether a vacuum is due: the clock went back, the interval passed, or the free pages reach
  // the threshold.
  static bool IsVacuumDue(int64_t now, int64_t last, int64_t interval, int64_t pages, int64_t freePages,
                          double threshold);
  bool IsVacuumNeeded(VacuumRecord& record);
  // The progress check of a bounded VACUUM: 1 (interrupt) once the timeout has passed.
  static int OnVacuumProgress(void* record);
  // Compacts the open database when it needs it, before Close; the time of a VACUUM that was
  // not interrupted goes to `registry` ("zclv").
  void VacuumAtStop(VacuumRecord& record, DBSQLite::RegHelper& registry);

  // A new start: the database is not known to be current, and no stop is asked.
  void ResetState() {
    stopRequested_.store(false, std::memory_order_relaxed);
    ready_.store(false, std::memory_order_release);
  }
  // Asks a running update to end after its current catalog.
  void StopUpdate() { stopRequested_.store(true, std::memory_order_relaxed); }
  bool IsStopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }
  // True after a complete pass, or a folder check that found nothing changed.
  bool IsReady() const { return ready_.load(std::memory_order_acquire); }
  uint64_t PendingCount();

 private:
  // Accumulated seconds of the update's stages since the database was made.
  struct Timings {
    std::atomic<double> enumeration{0}, query{0}, read{0}, parse{0}, database{0};
  };

  RegisterFunction OwnRegister();
  HashFunction OwnHash();
  // Appends one item (taking the list) and hands the list over at kHandOverSize. 22 without a
  // list; `what` names the statement in the log.
  uint32_t Append(uint64_t statement, DBSQLite::BindParams* params, const char* what);
  uint32_t HandOverLocked();
  // A new bind list from the attached writer, or null.
  DBSQLite::BindParams* NewParams();
  // Queues one statement directly on the writer; false when it could not.
  bool QueueDirect(uint64_t statement, DBSQLite::BindParams* params, const char* what);
  void Flush();

  Platform::SRWLOCK pendingLock_{};
  std::vector<DBSQLite::AsyncOperation, ZMem::STLAlloc<DBSQLite::AsyncOperation, ZMem::kStl>> pending_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> ready_{false};
  Timings timings_;
};

}  // namespace Z::PropsProvider
