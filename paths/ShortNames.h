#pragma once
#include <cstdint>
#include <functional>
#include <set>

#include "cx/WideString.h"
#include "hub/INotificationHandler.h"
#include "paths/IShortNames.h"
#include "paths/PathText.h"
#include "platform/Synchronization.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"
#include "storage/DBHelper.h"

namespace Z::DBSQLite {
class IDBAsyncMgr;
}  // namespace Z::DBSQLite
namespace Z::Nano {
class Environment;
}  // namespace Z::Nano
namespace Z::QB {
class IQB;
}  // namespace Z::QB

namespace Z::Paths {

// Names compared without case, as the C library's wide comparison does it.
using NameSet = std::set<WString, PathText::NoCaseLess, ZMem::STLAlloc<WString, ZMem::kStl>>;

// The short-name list "Z.Paths.ShortNames" hands the driver: folder names that the rules' paths
// reach in their long and 8.3 forms and fragments of their wildcard paths, kept in memory for
// the run, and the explicit short names of files that the driver or the discovery report, kept
// in zsnames.db. WriteToRegistry sends the list as control command 8220 and stores it,
// enciphered, as the driver's registry value "sxsn".
//
// One reader/writer lock guards the name set and its byte total. A second one keeps the driver
// link and the cipher context alive for the WriteToRegistry calls in flight: Stop takes it
// exclusively before it lets them go. The database writes go through the batched writer; the
// read of the list runs on the caller's thread. Any thread.
class ShortNames final : public Object<ShortNames, IPlugin, IShortNames, QB::INotificationHandler>,
                         public DBSQLite::DBHelper {
 public:
  static constexpr const char* kClassId = "Z.Paths.ShortNames";
  static constexpr const char* kFileName = "zsnames.db";
  static constexpr const char* kNotification = "Z.QB.ShortName";
  static constexpr const char16_t* kParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\sxflt\\Parameters";
  static constexpr const char16_t* kValueName = u"sxsn";

  static IObject* Create(IObject* outer) { return Make(outer); }

  ShortNames();
  ~ShortNames() override;

  // DBHelper
  const char* GetSchema() override;
  const char* const* GetStatements() override;
  uint64_t GetStatementCount() override;

  // IPlugin
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override;
  uint32_t PreStop() override;
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;

  // IShortNames
  uint32_t AddName(const WChar* name) override;
  uint32_t SetShortName(const WChar* longName, const WChar* shortName) override;
  uint32_t AddPath(const WChar* path) override;
  uint32_t AddPathA(const char* path) override;
  uint32_t WriteToRegistry(bool inMemoryOnly) override;

  // INotificationHandler: "Z.QB.ShortName", by the second argument.
  uint32_t OnNotification(const char* customName, const char* name, QB::IOperation* operation,
                          uint32_t threadIndex) override;

  // The serialised list (REG_MULTI_SZ layout) as WriteToRegistry builds it: the name set, then,
  // unless `inMemoryOnly`, the database's short names. Its bytes go to `out`, a block of the
  // paths heap that the caller frees with ZMem::Free(ZMem::kPaths, ...). 0, or 22.
  uint32_t BuildList(bool inMemoryOnly, uint8_t** out, uint64_t* size);
  // The names gathered in memory and the bytes they take in the list.
  NameSet Names();
  uint64_t ByteTotal();

 private:
  // The database's short names, each once; what was read before a failure is kept.
  NameSet ReadStoredNames();
  uint32_t Queue(uint64_t statement, const WChar* longName, const WChar* shortName);
  // Gives back what Start took; under the life lock.
  void LetGo();

  Platform::SRWLOCK lock_;
  NameSet names_;
  uint64_t byteTotal_ = 0;
  DBSQLite::IDBAsyncMgr* writerService_ = nullptr;
  QB::IQB* driverLink_ = nullptr;
  Nano::Environment* cipherContext_ = nullptr;
  Platform::SRWLOCK lifeLock_;
};

}  // namespace Z::Paths
