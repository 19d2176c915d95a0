#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "hub/IFilterHandler.h"
#include "platform/Handle.h"
#include "platform/Synchronization.h"
#include "policy/IConfigUpdater.h"
#include "providers/CatalogDatabase.h"
#include "providers/ICertificateQuery.h"
#include "providers/IPropsProvider.h"
#include "sdk/IPlugin.h"
#include "sdk/IPluginStartWithConfig.h"
#include "sdk/Object.h"
#include "storage/IDBConfig.h"

namespace Z::Nano {
class Environment;
}  // namespace Z::Nano
namespace Z::Paths {
class IVolumeDesignators;
}  // namespace Z::Paths
namespace Z::QB {
class IOperation;
class IQB;
}  // namespace Z::QB
namespace Z::SDK {
class ISDKInternal;
}  // namespace Z::SDK
namespace Z::DBSQLite {
class IDBAsyncMgr;
}  // namespace Z::DBSQLite

namespace Z::PropsProvider {

// The "signature.*" facts of a file: whether an embedded Authenticode signature, or a system
// catalog that lists the file's image hash, is valid (an expired certificate still counts), and
// the thumbprints and names of the signers. Catalog look-ups go to zcerts.db once its update has
// mirrored the catalog folder, to the system's catalog service before that. The internal filter
// rule "catalogs_change" keeps the database current while the kit runs: the hub calls OnFilter
// when a catalog file is closed. GetProps, GetCertificates and OnFilter may run on many threads
// at once; off until a configuration's "status" turns it on.
class Certificate final : public Object<Certificate, IPlugin, Props::IPropsProvider, QB::IFilterHandler,
                                        DBSQLite::IDBConfig, Policy::IConfigUpdater, IPluginStartWithConfig>,
                          public ICertificateQuery {
 public:
  static constexpr const char* kClassId = ICertificateQuery::kClassId;
  static constexpr uint64_t kMaxFileSize = 0x10000000;
  static constexpr const char* kRuleName = "catalogs_change";
  static constexpr const char* kRuleCategory = "internal_filters_cert";
  static constexpr const char* kRuleFilter = "Z.PropsProvider.Certificate#catalogs_change";
  static constexpr const char* kRuleExpression =
      "oprval(10) === L\"cat\" && oprval(9) ### dos2nt(path(senv(L\"%SYSTEMROOT%\\\\System32\\\\catroot\\\\*\\\\*\")))";
  static constexpr uint32_t kNtCloseValueCount = 29;

  enum : uint64_t { kRouteUserMode = 2 };

  struct Settings {
    bool status = false;
    uint64_t flags = kRouteUserMode;
    int64_t vacuumTimeout = 90000;
    double vacuumThreshold = 20.0;
    int64_t vacuumInterval = 1209600;
    bool asyncUpdate = false;
    uint32_t asyncPriority = 0;
    uint32_t asyncDueTime = 0;
  };

  static Certificate* Create(IObject* outer = nullptr) { return Make(outer); }

  // IPlugin
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override;
  uint32_t PostStart() override;
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;
  // IPluginStartWithConfig
  uint32_t Start(IValue* config) override;

  // 0 done, declined or nothing to do; 16 no image or properties; 19 a file not examined; 18
  // no route; else the signature route's failure.
  uint32_t GetProps(IObject* owner, void* context) override;
  uint32_t UpdateConfig(const IValue* config) override;
  uint32_t SetDBName(const char* fileName) override;
  // The catalog-change filter: brings the closed catalog's rows up to date. Never sets a verdict.
  uint32_t OnFilter(const char* customName, const char* name, QB::IOperation* operation, bool blocking,
                    uint32_t threadIndex, bool lowPriority, uint64_t conditionId, uint64_t conditionActions,
                    uint32_t conditionMode, uint32_t* verdictResult, uint32_t* verdictState,
                    uint64_t* filterFlags) override;
  uint32_t GetCertificates(const WChar* path, bool* isSigned, SignatureInfo* info) override;

  // The kit never reads it.
  uint32_t SetProviderValue(uint32_t value);
  uint32_t GetProviderValue() const;

  // The checks of GetProps, over a file the caller opened and mapped.
  uint32_t GetFileSignaturesEx(IObject* owner, const char* path, bool& available, SignatureInfo& info);
  uint32_t VerifyEmbeddedSignatures(const WChar* path, Platform::HANDLE file, bool& embedded, SignatureInfo& info);
  uint32_t VerifyCatalogSignature(const WChar* path, const uint8_t* view, uint64_t size, bool& catalog,
                                  SignatureInfo& info);
  // The thumbprints and names of a verified state's signers.
  static uint32_t CollectSigners(Platform::HANDLE state, SignatureInfo& info);
  // A catalog of the system's that lists the hash: 0; 16 a hash that is neither 20 nor 32
  // bytes; 23 none, or the service failed.
  uint32_t FindCatalogInSystem(const WChar* path, const uint8_t* hash, uint32_t length, WString& catalogPath);
  // The database once it is ready, else the system.
  uint32_t FindCatalog(const WChar* path, const uint8_t* hash, uint32_t length, WString& catalogPath);
  // Asks a running catalog update to end after its current catalog.
  void StopUpdate() { database_.StopUpdate(); }

  Settings ReadSettings() const;
  CatalogDatabase& Database() { return database_; }
  // The rule data of "catalogs_change" into a new value; false when a member cannot be set.
  static bool FillRuleData(IValue* data);

 private:
  friend class Object<Certificate, IPlugin, Props::IPropsProvider, QB::IFilterHandler, DBSQLite::IDBConfig,
                      Policy::IConfigUpdater, IPluginStartWithConfig>;
  Certificate();
  ~Certificate() override;

  void ResolveProcedures();
  uint32_t StartUpdate();
  uint32_t AddCatalogRule();
  void ReleaseInterfaces();

  std::atomic<uint32_t> providerValue_{2};
  Paths::IVolumeDesignators* designators_ = nullptr;
  SDK::ISDKInternal* sdkInternal_ = nullptr;
  QB::IQB* driver_ = nullptr;
  DBSQLite::IDBAsyncMgr* dbManager_ = nullptr;
  Nano::Environment* hashPool_ = nullptr;
  String dbName_;
  mutable Platform::SRWLOCK settingsLock_{};
  Settings settings_;
  CatalogDatabase database_;
  bool haveNtOpenFile_ = false;
  bool haveAcquireContext2_ = false;
};

}  // namespace Z::PropsProvider
