/*
 * Works out whether a file carries a valid Authenticode signature and who signed it, and publishes
 * the answer as cached signature properties. GetProps drives the main path: it opens the image,
 * checks the embedded signatures, then looks for the image's digest in a catalog, and both steps
 * add to one SignatureInfo that is stored at the end. GetCertificates answers the same question
 * for a plain path with a stricter idea of valid. Catalog lookups use a database that Start opens
 * and updates and OnFilter refreshes from driver reports, with a system search until it is ready.
 * The expected order is PreStart, Start, PostStart, Stop; settings are shared under a lock.
 */
#include "providers/Certificate.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cx/FSHelper.h"
#include "cx/Logger.h"
#include "cx/SHA1Hash.h"
#include "cx/SHA256Hash.h"
#include "cx/Utf8Conversion.h"
#include "cx/WideToUtf8.h"
#include "cx/ZHexBinStr.h"
#include "hub/DriverRecord.h"
#include "hub/IOperation.h"
#include "hub/IQB.h"
#include "hub/NanoEnvironment.h"
#include "paths/IVolumeDesignators.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Modules.h"
#include "platform/Native.h"
#include "platform/WinTrust.h"
#include "policy/ILayerRules.h"
#include "policy/RuleMode.h"
#include "process/IImage.h"
#include "providers/Held.h"
#include "providers/PEImageHash.h"
#include "providers/RouteSettings.h"
#include "cx/ScopeTimer.h"
#include "providers/TaskCAT.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDKInternal.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/SRWLockGuard.h"
#include "storage/DataFolder.h"
#include "storage/IDBAsyncMgr.h"
#include "storage/RegHelper.h"
#include "values/IProps.h"
#include "values/IValue.h"
#include "values/Value.h"

namespace Z::PropsProvider {
namespace {

const SDK::ClassRegistration kRegistration{Certificate::kClassId, &Certificate::Factory};

constexpr const char* kTag = Certificate::kClassId;
// Flag set on a signature property once its value has been stored successfully.
constexpr uint8_t kCached = 1;
constexpr uint64_t kOpenFlags = Image::OpenFlags::KM | Image::OpenFlags::UM | Image::OpenFlags::KeepOpen;
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
constexpr uint32_t kEncodings = Platform::kX509AsnEncoding | Platform::kPkcs7AsnEncoding;

using Props::IProps;
using Props::View;

// An expired certificate still counts as a signature on the GetProps path, which then reports the
// expiry in signature.cert_expired. GetCertificates does not use this helper and accepts
// kTrustValid alone.
bool IsValidOrExpired(int32_t result) { return result == Platform::kTrustValid || result == Platform::kCertExpired; }

// Tells native device paths, which CreateFileW cannot open as they stand, from Win32 paths. Case
// is folded for ASCII letters only, so "\DEVICE\x" matches, while "C:\x" fails at its first
// character and a path shorter than the eight-character prefix fails at once.
bool StartsWithDevice(WStringView path) {
  static constexpr WStringView kDevice = u"\\Device\\";
  if (path.size() < kDevice.size()) return false;
  for (size_t i = 0; i < kDevice.size(); ++i) {
    WChar c = path[i];
    WChar d = kDevice[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WChar>(c - u'A' + u'a');
    if (d >= u'A' && d <= u'Z') d = static_cast<WChar>(d - u'A' + u'a');
    if (c != d) return false;
  }
  return true;
}

// One trust check's record and its state, closed when the scope ends.
class TrustCheck {
 public:
  // Sets what both kinds of check share. The union choice and its pointer are still empty, so
  // FileChoice or VerifyMember must fill them in before Verify.
  TrustCheck() {
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = Platform::kWtdUiNone;
    data_.fdwRevocationChecks = Platform::kWtdRevokeNone;
    data_.dwStateAction = Platform::kWtdStateActionVerify;
  }
  ~TrustCheck() { (void)Close(); }
  TrustCheck(const TrustCheck&) = delete;
  TrustCheck& operator=(const TrustCheck&) = delete;

  Platform::WINTRUST_DATA& Data() { return data_; }
  int32_t Verify() {
    data_.dwStateAction = Platform::kWtdStateActionVerify;
    // Set before the call and whatever its result, because a failed verification can also leave a
    // state that needs its own close. Two calls of Verify need a Close between them, as in the
    // loop over secondary signatures.
    open_ = true;
    return Platform::WinVerifyTrust(nullptr, &Platform::kWintrustActionGenericVerifyV2, &data_);
  }
  // The state's close; its result.
  int32_t Close() {
    // A repeated close, such as the destructor's after an explicit one, makes no call and reports
    // 0.
    if (!open_) return 0;
    open_ = false;
    data_.dwStateAction = Platform::kWtdStateActionClose;
    const int32_t result = Platform::WinVerifyTrust(nullptr, &Platform::kWintrustActionGenericVerifyV2, &data_);
    // The handle is dead after the close. Clearing it lets the same record start a new state with
    // the next Verify.
    data_.hWVTStateData = nullptr;
    return result;
  }
  Platform::HANDLE State() const { return data_.hWVTStateData; }

 private:
  Platform::WINTRUST_DATA data_{};
  bool open_ = false;
};

// The embedded check's file choice.
struct FileChoice {
  Platform::WINTRUST_FILE_INFO file{};
  Platform::WINTRUST_SIGNATURE_SETTINGS settings{};

  // The trust record receives pointers to this object's members, not copies. With settings,
  // dwIndex selects one signature, starting at 0 for the primary one, and the call reports the
  // number of further signatures in cSecondarySigs. Without them, WinVerifyTrust makes its default
  // choice.
  FileChoice(const WChar* path, Platform::HANDLE handle, TrustCheck& check, bool withSettings) {
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path;
    file.hFile = handle;
    settings.cbStruct = sizeof settings;
    settings.dwFlags = Platform::kWssVerifySpecific | Platform::kWssGetSecondarySigCount;
    Platform::WINTRUST_DATA& data = check.Data();
    data.dwUnionChoice = Platform::kWtdChoiceFile;
    data.pInfo = &file;
    // Limits URL retrieval to the local cache, so a check does not wait on the network.
    data.dwProvFlags = Platform::kWtdCacheOnlyUrlRetrieval;
    data.pSignatureSettings = withSettings ? &settings : nullptr;
  }
};

// A catalog membership check of a digest; the result.
int32_t VerifyMember(const WString& catalogPath, const uint8_t* digest, uint32_t length, Platform::HANDLE member,
                     Platform::HCATADMIN admin, TrustCheck& check) {
  // The member tag is the digest as upper-case hex text, so 20 bytes give 40 characters. A failed
  // conversion returns -1, which callers treat as an invalid signature, and leaves the check
  // unopened.
  String hex;
  if (Str::HexBinStr(Str::HexBinStr::kUpperCase).AppendEncoded(digest, length, hex) != 0) return -1;
  WString tag;
  if (Str::UTF8ToWString(hex.c_str(), tag) != 0) return -1;
  Platform::WINTRUST_CATALOG_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszCatalogFilePath = catalogPath.c_str();
  info.pcwszMemberTag = tag.c_str();
  info.hMemberFile = member;
  // The digest is passed ready-made, which is why VerifyCatalogSignature can leave the member
  // handle null. The cast is there because the structure's field is not const.
  info.pbCalculatedFileHash = const_cast<uint8_t*>(digest);
  info.cbCalculatedFileHash = length;
  info.hCatAdmin = admin;
  Platform::WINTRUST_DATA& data = check.Data();
  data.dwUnionChoice = Platform::kWtdChoiceCatalog;
  data.pInfo = &info;
  data.dwProvFlags = Platform::kWtdSaferFlag | Platform::kWtdCacheOnlyUrlRetrieval;
  return check.Verify();
}

// N has to equal the digest size of Hash, since Final gets a bare pointer: 20 for SHA-1 and 32 for
// SHA-256. When the result is false, out may hold old or partial bytes and must not be used.
template <size_t N, typename Hash>
bool Digest(const uint8_t* data, uint32_t size, std::array<uint8_t, N>& out) {
  Hash hash;
  return hash.Update(data, size).IsOk() && hash.Final(out.data()).IsOk();
}

// A set as a blob or text array property, in the set's order; nothing for an empty set.
template <typename Set>
void StoreArray(IProps& props, const char* name, const Set& set, bool text) {
  if (set.empty()) return;
  // The views point into the set's own elements, so the set has to stay unchanged until the
  // property call returns.
  std::vector<View> items;
  items.reserve(set.size());
  for (const auto& item : set) items.push_back({static_cast<uint16_t>(item.size()), item.data()});
  const auto count = static_cast<uint16_t>(items.size());
  const uint32_t status = text ? props.SetStringArray(name, items.data(), count) : props.SetBlobArray(name, items.data(), count);
  if (status == 0) (void)props.SetFlag(name, kCached);
}

// GetProps takes this as the sign that a signed file has already been done. StoreArray skips empty
// sets, so a signed file for which no issued_to name was found fails the test and is computed
// again.
bool HasAllArrays(const IProps& props) {
  return props.IsType(Props::kTypeBlobArray, "signature.sha1") &&
         props.IsType(Props::kTypeBlobArray, "signature.recursive_sha1") &&
         props.IsType(Props::kTypeBlobArray, "signature.sha256") &&
         props.IsType(Props::kTypeBlobArray, "signature.recursive_sha256") &&
         props.IsType(Props::kTypeStringArray, "signature.issued_to");
}

// The 64-bit value of a record value of either signedness.
uint64_t Value64(QB::IOperation& operation, uint64_t index) {
  // The accessor must match the stored type. A signed value keeps its bit pattern through the
  // cast, so -1 becomes 0xFFFFFFFFFFFFFFFF, and OnFilter casts file ids and USNs back to signed.
  return operation.ValueType(index) == QB::kTypeInt64 ? static_cast<uint64_t>(operation.GetValueInt64(index))
                                                      : operation.GetValueUInt64(index);
}

uint32_t Value32(QB::IOperation& operation, uint64_t index) {
  return operation.ValueType(index) == QB::kTypeInt32 ? static_cast<uint32_t>(operation.GetValueInt32(index))
                                                      : operation.GetValueUInt32(index);
}

// Clearing the pointer makes repeated releases possible, as when Stop runs and the destructor
// follows.
template <typename I>
void ReleaseHeld(I*& held) {
  if (held != nullptr) held->Release();
  held = nullptr;
}

// The value must not be null; UpdateConfig passes members it has found. A member of another type
// gives the fallback rather than an error.
int64_t IntOr(const IValue* value, int64_t fallback) { return value->IsInt() ? value->GetInt(fallback) : fallback; }

}  // namespace

// The hash pool lives as long as the object and serves each image hash context made in
// VerifyCatalogSignature.
Certificate::Certificate() : hashPool_(Nano::Environment::Create()) {
  CX_LOG(CX::Log::kDebug, kTag, "Certificate::Certificate");
}

Certificate::~Certificate() {
  ReleaseInterfaces();
  // The database is closed before its manager is released, because Open was given the manager's
  // helper. Stop keeps the same order, and after a Stop the pointers released here are already
  // null.
  database_.Close();
  ReleaseHeld(dbManager_);
  Nano::Environment::Destroy(hashPool_);
  CX_LOG(CX::Log::kDebug, kTag, "Certificate::~Certificate");
}

uint32_t Certificate::SetProviderValue(uint32_t value) {
  // Relaxed order is enough because the value stands alone and no other data is published through
  // it.
  providerValue_.store(value, std::memory_order_relaxed);
  return 0;
}

uint32_t Certificate::GetProviderValue() const { return providerValue_.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Plug-in phases

uint32_t Certificate::PreStart() {
  SRWExclusiveGuard guard(settingsLock_);
  // Back to defaults, so settings from an earlier run do not leak into the next. Start(config)
  // then overrides just the members that are present.
  settings_ = Settings();
  return 0;
}

uint32_t Certificate::Start(IValue* config) {
  if (config != nullptr) {
    // A refused configuration ends the start before the database is touched. A null one is
    // accepted and leaves the settings as they are.
    if (const uint32_t status = UpdateConfig(config); status != 0) return status;
  }
  return Start();
}

uint32_t Certificate::Start() {
  // Comes first because the flags it sets decide whether SHA-256 catalog searches are possible and
  // whether GetCertificates can open device paths.
  ResolveProcedures();
  database_.ResetState();
  if (dbManager_ == nullptr) dbManager_ = DBSQLite::GetDBAsyncMgr(GetOwner());
  String path;
  // SetDBName has to be called before Start to have an effect; an empty name selects the default
  // one.
  const char* name = dbName_.empty() ? CatalogDatabase::kDefaultName : dbName_.c_str();
  // A missing manager is tolerated and passed on as null. A path that cannot be built or a
  // database that cannot be opened both end the start with 13.
  if (DBSQLite::DataFolderFile(GetOwner(), name, kTag, path) != 0 ||
      database_.Open(path.c_str(), dbManager_ != nullptr ? dbManager_->GetHelperAsyncMgr() : nullptr) != 0) {
    return 13;
  }
  return StartUpdate();
}

// The update runs on the task executor when the configuration asks for it, else here.
uint32_t Certificate::StartUpdate() {
  const Settings settings = ReadSettings();
  // In the synchronous case the start waits for the whole update and returns its status. In the
  // asynchronous case the status tells only whether the task was accepted.
  if (!settings.asyncUpdate) return database_.UpdateCatalogs();
  auto* executor = Z::GetInterface<TaskExecutor::ITaskExecutor>(GetOwner());
  if (executor == nullptr) return 23;
  TaskCAT* task = TaskCAT::Make(nullptr);
  if (task == nullptr) {
    executor->Release();
    return 22;
  }
  // Both callbacks capture this object, so it has to outlive the task. The first does the update
  // and the second is the way to stop it.
  task->Setup(settings.asyncPriority, settings.asyncDueTime, [this] { return database_.UpdateCatalogs(); },
              [this] { StopUpdate(); });
  const uint32_t status = executor->AddTask(task);
  if (status != 0) CX_LOG(CX::Log::kError, kTag, "Add task({1}) error({2})", TaskCAT::kClassId, status);
  // Gives up this function's own reference, whether or not the executor accepted the task.
  task->Release();
  executor->Release();
  return status;
}

uint32_t Certificate::PostStart() {
  // Drops interfaces from an earlier PostStart, so that a repeated call does not lose references.
  ReleaseInterfaces();
  IObjectManager* owner = GetOwner();
  designators_ = Z::GetInterface<Paths::IVolumeDesignators>(owner);
  if (designators_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Paths::IVolumeDesignators::kInterfaceId);
    return 3;
  }
  driver_ = Z::GetInterface<QB::IQB>(owner);
  // The driver is optional: without it the phase still succeeds, but no rule is added and OnFilter
  // cannot read files. The other two interfaces are required and their absence returns 3.
  if (driver_ == nullptr) CX_LOG(CX::Log::kWarning, kTag, "Failed to get interface '{1}'", QB::IQB::kInterfaceId);
  sdkInternal_ = Z::GetInterface<SDK::ISDKInternal>(owner);
  if (sdkInternal_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", SDK::ISDKInternal::kInterfaceId);
    return 3;
  }
  return AddCatalogRule();
}

// The rule stays in the policy store after Stop; it is added only while a driver can report.
uint32_t Certificate::AddCatalogRule() {
  auto* rules = Z::GetInterface<Policy::ISDKRules>(GetOwner());
  if (rules == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Policy::ISDKRules::kInterfaceId);
    return 3;
  }
  IValue* data = Value::New();
  if (data == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get create value");
    rules->Release();
    return 22;
  }
  // Stays 0 when there is no driver, so having no rule is not an error. Both exits below this
  // point release the value and the rules interface through the same two calls.
  uint32_t status = 0;
  if (driver_ != nullptr) {
    status = FillRuleData(data) ? rules->AddRule("Z.QB.OperationManager", kRuleCategory, kClassId, kRuleName,
                                                 Policy::kModeProduction, "true", data, kHighest, false, kHighest)
                                : 22;
    if (status != 0) CX_LOG(CX::Log::kError, kTag, "Failed to add internal rule 'catalogs_change'");
  }
  data->Release();
  rules->Release();
  return status;
}

// Builds a filter object with one condition that describes the operation to report and one action.
// It stops at the first member that cannot be set, and the caller then discards the half-built
// value and reports 22.
bool Certificate::FillRuleData(IValue* data) {
  if (data->SetObject() != 0 || data->AddMember("type", true)->SetString("filter") != 0) return false;
  IValue* condition = data->AddMember("conditions", true)->AddElement(-1);
  if (condition->SetObject() != 0) return false;
  const std::pair<const char*, const char*> texts[] = {
      {"name", kRuleName}, {"description", kRuleName}, {"status", "production"}};
  for (const auto& [key, text] : texts) {
    if (condition->AddMember(key, true)->SetString(text) != 0) return false;
  }
  // Class 1 and operation 4 are the same numbers OnFilter checks, and kRuleName is the name it
  // compares. A change here needs the same change there, or OnFilter will refuse the reports.
  if (condition->AddMember("operationclass_id", true)->SetInt(1) != 0 ||
      condition->AddMember("operation_id", true)->SetInt(4) != 0 ||
      condition->AddMember("operation_type", true)->SetString("pre") != 0 ||
      condition->AddMember("filter_name", true)->SetString(kRuleFilter) != 0 ||
      condition->AddMember("expr", true)->SetString(kRuleExpression) != 0) {
    return false;
  }
  IValue* actions = condition->AddMember("actions", true);
  return actions->SetArray() == 0 && actions->AddElement(-1)->SetInt(1) == 0;
}

uint32_t Certificate::Stop() {
  // The vacuum needs an open database, so it comes before Close. A Stop without a successful
  // Start, or a second Stop, skips it and merely repeats releases that have no further effect.
  if (database_.IsOpen()) {
    const Settings settings = ReadSettings();
    CatalogDatabase::VacuumRecord record;
    record.timeout = settings.vacuumTimeout;
    record.threshold = settings.vacuumThreshold;
    record.interval = settings.vacuumInterval;
    database_.VacuumAtStop(record, DBSQLite::RegHelper::Instance());
  }
  database_.Close();
  ReleaseHeld(dbManager_);
  ReleaseInterfaces();
  return 0;
}

uint32_t Certificate::Abort(uint32_t, const char*, uint32_t) {
  // Takes the same way down as a normal shutdown and ignores the reason passed in.
  PreStop();
  Stop();
  return 0;
}

void Certificate::ReleaseInterfaces() {
  ReleaseHeld(sdkInternal_);
  ReleaseHeld(driver_);
  ReleaseHeld(designators_);
}

void Certificate::ResolveProcedures() {
  // GetModuleHandleW finds modules that are already loaded and adds no reference, so there is
  // nothing to free. A missing module leaves its functions marked as absent instead of failing the
  // start.
  Platform::HMODULE ntdll = Platform::GetModuleHandleW(u"ntdll.dll");
  if (ntdll == nullptr) CX_LOG(CX::Log::kError, kTag, "Error GetModuleHandleW ntdll.dll");
  Platform::HMODULE wintrust = Platform::GetModuleHandleW(u"wintrust.dll");
  if (wintrust == nullptr) CX_LOG(CX::Log::kError, kTag, "Error GetModuleHandleW wintrust.dll");
  bool present[4] = {};
  const char* const names[4] = {"RtlInitUnicodeString", "NtOpenFile", "NtQueryInformationFile", "NtQueryDirectoryFile"};
  for (size_t i = 0; i < 4; ++i) {
    present[i] = ntdll != nullptr && Platform::GetProcAddress(ntdll, names[i]) != nullptr;
    if (!present[i]) CX_LOG(CX::Log::kError, kTag, "Error GetProcAddress {1}", names[i]);
  }
  // The first two names decide this flag, as both are needed to open a device path. The other two
  // are looked up and logged but do not influence it.
  haveNtOpenFile_ = present[0] && present[1];
  // Guards the SHA-256 catalog search in VerifyCatalogSignature; without this function, SHA-1
  // catalogs still work.
  haveAcquireContext2_ =
      wintrust != nullptr && Platform::GetProcAddress(wintrust, "CryptCATAdminAcquireContext2") != nullptr;
  if (!haveAcquireContext2_) CX_LOG(CX::Log::kError, kTag, "Error GetProcAddress {1}", "CryptCATAdminAcquireContext2");
}

// ---------------------------------------------------------------------------------------------
// Settings

uint32_t Certificate::UpdateConfig(const IValue* config) {
  if (config == nullptr || !config->IsObject()) return 16;
  SRWExclusiveGuard guard(settingsLock_);
  // An absent member gives null and keeps the current setting, so a partial update is possible. A
  // member that is present but has the wrong type or range falls back to the default instead.
  auto member = [config](const char* name) { return config->HasMember(name) ? config->Member(name) : nullptr; };
  if (const IValue* v = member("status")) settings_.status = IntOr(v, 1) != 0;
  // Bit 0 is cleared whatever the configuration says, so the fallback of 3 is stored as 2.
  if (const IValue* v = member("flags")) settings_.flags = static_cast<uint64_t>(IntOr(v, 3)) & ~uint64_t{1};
  if (const IValue* v = member("vacuum_timeout")) {
    const int64_t timeout = IntOr(v, 90000);
    // -1 is the lowest value let through: -1 is kept, while -2 becomes 90000.
    settings_.vacuumTimeout = timeout < -1 ? 90000 : timeout;
  }
  if (const IValue* v = member("vacuum_threshold")) {
    // Integers are accepted too, by offering the integer as the fallback of GetDouble. The limits
    // 0 and 100 are both allowed, so 100 is kept and 100.5 becomes 20.
    const double threshold = v->IsDouble() || v->IsInt() ? v->GetDouble(static_cast<double>(v->GetInt(20))) : 20.0;
    settings_.vacuumThreshold = threshold > 100.0 || threshold < 0.0 ? 20.0 : threshold;
  }
  if (const IValue* v = member("vacuum_interval")) {
    const int64_t interval = IntOr(v, 1209600);
    settings_.vacuumInterval = interval < 0 ? 1209600 : interval;
  }
  if (const IValue* v = member("async_cat_status")) settings_.asyncUpdate = IntOr(v, 0) != 0;
  if (const IValue* v = member("async_cat_priority")) {
    const int64_t priority = IntOr(v, 0);
    // Priorities 0 and 1 are kept, and everything else becomes 0. The range is tested on the
    // 64-bit value, before narrowing could turn a large number into a small one.
    settings_.asyncPriority = priority >= 2 || priority < 0 ? 0 : static_cast<uint32_t>(priority);
  }
  if (const IValue* v = member("async_cat_due_time")) settings_.asyncDueTime = static_cast<uint32_t>(IntOr(v, 0));
  return 0;
}

// Returns a copy, so callers work with one consistent set of values and do not hold the lock
// during trust checks or database work.
Certificate::Settings Certificate::ReadSettings() const {
  SRWSharedGuard guard(settingsLock_);
  return settings_;
}

uint32_t Certificate::SetDBName(const char* fileName) {
  dbName_ = fileName != nullptr ? fileName : "";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Properties

uint32_t Certificate::GetProps(IObject* owner, void* context) {
  const Held<IProps> held = Held<IProps>::From(owner);
  const Held<Image::IImage> image = Held<Image::IImage>::From(owner);
  // Copied: the collection moves its texts as properties are added.
  const std::string path = held ? std::string(TextOf(*held.get(), "file.path")) : std::string();
  const Util::ScopeTimer timer(path, " : CERTIFICATE PROPS");
  if (!held || !image) return 16;
  IProps& props = *held.get();

  if (!props.IsType(Props::kTypeString, "file.path")) return 19;
  uint32_t typeStatus = 0;
  const uint32_t type = props.GetUInt32("file.type", &typeStatus, 0);
  // A missing type or size does not stop the work; the limits apply when the property could be
  // read. A type outside 1 to 3 or a file above kMaxFileSize returns 19.
  if (typeStatus == 0 && (type < 1 || type > 3)) return 19;
  uint32_t sizeStatus = 0;
  const uint64_t size = props.GetUInt64("file.size", &sizeStatus, 0);
  if (sizeStatus == 0 && size > kMaxFileSize) return 19;

  uint32_t availableStatus = 0;
  const bool known = props.GetBool("signature.available", &availableStatus, false);
  // A stored false is a final answer, as an unsigned file has no arrays to wait for. A stored true
  // is not enough, and the arrays are tested next.
  if (availableStatus == 0 && !known) return 0;
  if (HasAllArrays(props)) return 0;

  const Settings settings = ReadSettings();
  // Switched off, nothing is computed unless a supervisor asks for the group.
  uint32_t word = settings.status ? 0 : 1;
  if (sdkInternal_ != nullptr && sdkInternal_->GetPropInfo(owner, "signature.*", &word, context) != 0) word = 0;
  if ((word & 1) != 0) {
    CX_LOG(CX::Log::kVerbose, kTag, "GetPropInfo do not retrieve {1} {2}", "signature.*", path.c_str());
    return 0;
  }

  // Remains 18 when the user-mode route is not enabled in the flags. Any nonzero status returns
  // before a property is written, so a failed attempt is not cached and can be repeated.
  uint32_t status = 18;
  bool available = false;
  SignatureInfo info;
  if ((settings.flags & kRouteUserMode) != 0) status = GetFileSignaturesEx(owner, path.c_str(), available, info);
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "GetFileSignaturesEx error {1}", status);
    return status;
  }
  if (props.SetBool("signature.available", available) == 0) (void)props.SetFlag("signature.available", kCached);
  // Set when at least one check ended as expired and none as valid. With one expired and one valid
  // signature, the valid one wins and the property is not written.
  if (info.results.count(Platform::kTrustValid) == 0 && info.results.count(Platform::kCertExpired) != 0 &&
      props.SetBool("signature.cert_expired", true) == 0) {
    (void)props.SetFlag("signature.cert_expired", kCached);
  }
  StoreArray(props, "signature.sha1", info.sha1Thumbprints, false);
  StoreArray(props, "signature.recursive_sha1", info.recursiveSha1, false);
  StoreArray(props, "signature.sha256", info.sha256Thumbprints, false);
  StoreArray(props, "signature.recursive_sha256", info.recursiveSha256, false);
  StoreArray(props, "signature.issued_to", info.issuedTo, true);
  return 0;
}

uint32_t Certificate::GetFileSignaturesEx(IObject* owner, const char* path, bool& available, SignatureInfo& info) {
  WString wide;
  if (const uint32_t status = Str::UTF8ToWString(path, wide); status != 0) return status;
  const Held<Image::IImage> image = Held<Image::IImage>::From(owner);
  if (!image || image->Open(kOpenFlags) != 0) return 16;
  uint32_t status = 0;
  // Allocations in the sets and strings can throw. Catching here turns that into status 12 and
  // lets the image be closed, which matters because it was opened successfully above.
  try {
    const uint8_t* view = static_cast<const uint8_t*>(image->GetData());
    const uint64_t size = image->GetSize();
    bool embedded = false, catalog = false;
    status = VerifyEmbeddedSignatures(wide.c_str(), image->GetHandle(), embedded, info);
    // The catalog is consulted even when an embedded signature was found, so the signers of both
    // end up in info. The available flag is written only if both steps finish without an error
    // status.
    if (status == 0) status = VerifyCatalogSignature(wide.c_str(), view, size, catalog, info);
    if (status == 0) available = embedded || catalog;
  } catch (...) {
    status = 12;
  }
  (void)image->Close();
  return status;
}

// Checks the primary signature, then each secondary one by its index. The file counts as signed if
// at least one passes, and every result goes into info.results. An invalid signature is not an
// error, so the status is 0 either way.
uint32_t Certificate::VerifyEmbeddedSignatures(const WChar* path, Platform::HANDLE file, bool& embedded,
                                               SignatureInfo& info) {
  embedded = false;
  TrustCheck check;
  FileChoice choice(path, file, check, true);
  int32_t result = check.Verify();
  // Taken from the first call, which fills it in, and kept as the limit of the loop. With a count
  // of 2, three checks run in total: index 0 here, then 1 and 2.
  const uint32_t count = choice.settings.cSecondarySigs;
  embedded = IsValidOrExpired(result);
  info.results.insert(result);
  CX_LOG(CX::Log::kVerbose, kTag, "{1:X} EMBEDDED 0/{2} {3}", static_cast<uint32_t>(result), count, path);
  // The certificates are read from the open state, so this has to happen before the next Close.
  if (embedded && CollectSigners(check.State(), info) != 0) {
    CX_LOG(CX::Log::kError, kTag, "{1:X} GetCertificates(0) {2}", static_cast<uint32_t>(result), path);
  }
  for (uint32_t index = 1; index <= count; ++index) {
    // The previous state must be closed before the record is used again. If that fails, the
    // remaining signatures are skipped, but what has been found so far is kept and still reported.
    if (check.Close() != 0) {
      CX_LOG(CX::Log::kError, kTag, "WinVerifyTrust {1}", Platform::GetLastError());
      return 0;
    }
    choice.settings.dwIndex = index;
    result = check.Verify();
    const bool valid = IsValidOrExpired(result);
    embedded = embedded || valid;
    info.results.insert(result);
    CX_LOG(CX::Log::kVerbose, kTag, "{1:X} EMBEDDED {2}/{3} {4}", static_cast<uint32_t>(result), index, count, path);
    if (valid && CollectSigners(check.State(), info) != 0) {
      CX_LOG(CX::Log::kError, kTag, "{1:X} GetCertificates({2}) {3}", static_cast<uint32_t>(result), index, path);
    }
  }
  if (check.Close() != 0) CX_LOG(CX::Log::kError, kTag, "WinVerifyTrust {1}", Platform::GetLastError());
  return 0;
}

// Hashes the image in memory and looks for a catalog that lists the digest, SHA-1 first and
// SHA-256 only if no SHA-1 catalog is found. Failing to make the digests returns 23, while finding
// no catalog is a normal result with status 0.
uint32_t Certificate::VerifyCatalogSignature(const WChar* path, const uint8_t* view, uint64_t size, bool& catalog,
                                             SignatureInfo& info) {
  catalog = false;
  PEImageHash* context = nullptr;
  if (const uint32_t status = PEImageHash::Create(&context, hashPool_); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Error creating image hash {1}", status);
    return 23;
  }
  // Destroys the context on each return below, the early error exits included.
  struct Destroyer {
    PEImageHash* context;
    ~Destroyer() { context->destroy(context); }
  } destroyer{context};
  if (const uint32_t status = context->hash(context, view, static_cast<uint32_t>(size)); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Error hashing image {1}", status);
    return 23;
  }
  const uint8_t* digests[2] = {};
  uint32_t lengths[2] = {};
  for (uint64_t i = 0; i < 2; ++i) {
    if (const uint32_t status = context->getDigest(context, i, &digests[i], &lengths[i]); status != 0) {
      CX_LOG(CX::Log::kError, kTag, i == 0 ? "Error getting SHA1 {1}" : "Error getting SHA256 {1}", status);
      return 23;
    }
  }

  // Each call has its own TrustCheck, whose state is closed when the lambda ends, after the
  // signers have been read from it.
  auto verify = [&](const WString& catalogPath, const uint8_t* digest, uint32_t length, Platform::HCATADMIN admin) {
    TrustCheck check;
    const int32_t result = VerifyMember(catalogPath, digest, length, nullptr, admin, check);
    const bool valid = IsValidOrExpired(result);
    catalog = catalog || valid;
    info.results.insert(result);
    CX_LOG(CX::Log::kVerbose, kTag, "{1:X} CATALOGS {2} : {3}", static_cast<uint32_t>(result), path, catalogPath);
    if (valid && CollectSigners(check.State(), info) != 0) {
      CX_LOG(CX::Log::kError, kTag, "{1:X} GetCertificates {2}", static_cast<uint32_t>(result), path);
    }
  };

  WString catalogPath;
  if (FindCatalog(path, digests[0], lengths[0], catalogPath) == 0) {
    // A SHA-1 catalog settles the matter even if its verification fails; SHA-256 is not tried
    // after it. The null context leaves the provider to its default algorithm.
    verify(catalogPath, digests[0], lengths[0], nullptr);
    return 0;
  }
  // The order matters: the flag is tested first because a system search for a 32-byte hash calls
  // CryptCATAdminAcquireContext2 itself.
  if (!haveAcquireContext2_ || FindCatalog(path, digests[1], lengths[1], catalogPath) != 0) return 0;
  Platform::HCATADMIN admin = nullptr;
  if (!Platform::CryptCATAdminAcquireContext2(&admin, nullptr, u"SHA256", nullptr, 0)) return 0;
  // The context names SHA256 so that the provider treats the 32-byte digest as that algorithm. It
  // is released only after the verification that uses it.
  verify(catalogPath, digests[1], lengths[1], admin);
  Platform::CryptCATAdminReleaseContext(admin, 0);
  return 0;
}

// Reads each signer's certificate chain from an open trust state. The recursive sets receive the
// whole chain, while the plain sets and issuedTo receive just the signing certificate. Sets are
// added to, never cleared, so results of several checks merge and a shared certificate is stored
// once.
uint32_t Certificate::CollectSigners(Platform::HANDLE state, SignatureInfo& info) {
  Platform::CRYPT_PROVIDER_DATA* data = Platform::WTHelperProvDataFromStateData(state);
  if (data == nullptr) return 0;
  // The number of signers is not known beforehand; the helper returns null after the last one. The
  // false argument selects the signers themselves rather than countersigners.
  for (uint32_t index = 0;; ++index) {
    Platform::CRYPT_PROVIDER_SGNR* signer = Platform::WTHelperGetProvSignerFromChain(data, index, false, 0);
    if (signer == nullptr) break;
    uint32_t count = 0;
    while (Platform::WTHelperGetProvCertFromChain(signer, count) != nullptr) ++count;
    SignatureInfo::Sha1 sha1{};
    SignatureInfo::Sha256 sha256{};
    const Platform::CERT_CONTEXT* signing = nullptr;
    // Runs from the root end down to 0, where the signing certificate is. With three certificates
    // the positions are 2, 1 and 0; with none the body does not run, because the test comes before
    // the decrement takes effect on an index.
    for (uint32_t position = count; position-- > 0;) {
      const Platform::CRYPT_PROVIDER_CERT* cert = Platform::WTHelperGetProvCertFromChain(signer, position);
      if (cert == nullptr || cert->pCert == nullptr) continue;
      const uint8_t* der = cert->pCert->pbCertEncoded;
      const uint32_t size = cert->pCert->cbCertEncoded;
      // A digest that could not be made is left out rather than recorded as zeros.
      const bool have256 = Digest<32, CX::Hash::SHA256Hash>(der, size, sha256);
      const bool have1 = Digest<20, CX::Hash::SHA1Hash>(der, size, sha1);
      if (have256) info.recursiveSha256.insert(sha256);
      if (have1) info.recursiveSha1.insert(sha1);
      if (position == 0) {
        if (have256) info.sha256Thumbprints.insert(sha256);
        if (have1) info.sha1Thumbprints.insert(sha1);
        signing = cert->pCert;
      }
    }
    // Without a certificate at position 0 there is no name to take, and the loop moves on to the
    // next signer.
    if (signing == nullptr) continue;
    const Platform::CERT_CONTEXT* context =
        Platform::CertCreateCertificateContext(kEncodings, signing->pbCertEncoded, signing->cbCertEncoded);
    if (context == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "Create cert context {1}", Platform::GetLastError());
      continue;
    }
    // With no buffer the call returns the needed length including the terminator, so 1 stands for
    // an empty name. For "Abc" it returns 4, the buffer gets four characters, and the resize to 3
    // drops the terminator.
    const uint32_t length =
        Platform::CertGetNameStringW(context, Platform::kCertNameSimpleDisplayType, 0, nullptr, nullptr, 0);
    if (length >= 2) {
      WString name(length, u'\0');
      Platform::CertGetNameStringW(context, Platform::kCertNameSimpleDisplayType, 0, nullptr, name.data(), length);
      name.resize(length - 1);
      String utf8;
      if (Str::WideToUtf8(name.c_str(), utf8) == 0) info.issuedTo.insert(std::move(utf8));
    }
    // The context was created here from the encoded bytes, so it is freed here; the certificate
    // inside the trust state belongs to that state.
    Platform::CertFreeCertificateContext(context);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Catalog searches

uint32_t Certificate::FindCatalog(const WChar* path, const uint8_t* hash, uint32_t length, WString& catalogPath) {
  // Once the database is ready its answer is final, and a miss there does not lead to a system
  // search. The path serves only the log messages of the system search.
  if (database_.IsReady()) return database_.FindCatalogInDatabase(hash, length, catalogPath);
  return FindCatalogInSystem(path, hash, length, catalogPath);
}

uint32_t Certificate::FindCatalogInSystem(const WChar* path, const uint8_t* hash, uint32_t length,
                                          WString& catalogPath) {
  Platform::HCATADMIN admin = nullptr;
  // The digest length selects the algorithm: 20 bytes use the default SHA-1 context and 32 bytes
  // need one opened for SHA256. Other lengths return 16 before anything is acquired.
  if (length == 20) {
    if (!Platform::CryptCATAdminAcquireContext(&admin, nullptr, 0)) {
      CX_LOG(CX::Log::kError, kTag, "CryptCATAdminAcquireContext error({1}) path({2})", Platform::GetLastError(), path);
      return 23;
    }
  } else if (length == 32) {
    if (!Platform::CryptCATAdminAcquireContext2(&admin, nullptr, u"SHA256", nullptr, 0)) {
      CX_LOG(CX::Log::kError, kTag, "CryptCATAdminAcquireContext2 error({1}) path({2})", Platform::GetLastError(),
             path);
      return 23;
    }
  } else {
    CX_LOG(CX::Log::kError, kTag, "Invalid hash size({1}) path({2})", length, path);
    return 16;
  }
  uint32_t status = 23;
  // The null last argument asks for the first catalog that contains the hash. Further matches are
  // not looked at.
  Platform::HCATINFO catalog = Platform::CryptCATAdminEnumCatalogFromHash(admin, hash, length, 0, nullptr);
  if (catalog == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "CryptCATAdminEnumCatalogFromHash error({1}) size({2}) path({3})",
           Platform::GetLastError(), length, path);
  } else {
    Platform::CATALOG_INFO info{};
    info.cbStruct = sizeof info;
    if (Platform::CryptCATCatalogInfoFromContext(catalog, &info, 0)) {
      // Ends the text at the last element of the 260-character array, so the assign cannot run
      // past it.
      info.wszCatalogFile[259] = u'\0';
      catalogPath.assign(info.wszCatalogFile);
      status = 0;
    } else {
      CX_LOG(CX::Log::kError, kTag, "CryptCATCatalogInfoFromContext error({1}) path({2})", Platform::GetLastError(),
             path);
    }
    // The catalog context is released before the administrator context it came from. Both releases
    // are reached whether or not the catalog's path could be read.
    Platform::CryptCATAdminReleaseCatalogContext(admin, catalog, 0);
  }
  Platform::CryptCATAdminReleaseContext(admin, 0);
  return status;
}

// ---------------------------------------------------------------------------------------------
// The SDK's certificate information

uint32_t Certificate::GetCertificates(const WChar* path, bool* isSigned, SignatureInfo* info) {
  // Output pointers are tested before any of them is written. Signers are added to what info
  // already holds, so a caller who wants this file's alone passes an empty one.
  if (isSigned == nullptr || info == nullptr || path == nullptr) return 16;
  *isSigned = false;
  Platform::HANDLE file = nullptr;
  bool native = false;
  if (StartsWithDevice(path)) {
    // Remembered even if the open fails or the function is missing, in which case the handle stays
    // null and 13 is returned below.
    native = true;
    if (haveNtOpenFile_) {
      Platform::UNICODE_STRING name{};
      Platform::RtlInitUnicodeString(&name, path);
      Platform::OBJECT_ATTRIBUTES attributes{};
      attributes.Length = sizeof attributes;
      attributes.ObjectName = &name;
      attributes.Attributes = Platform::kObjCaseInsensitive;
      Platform::IO_STATUS_BLOCK io{};
      const Platform::NTSTATUS opened =
          Platform::NtOpenFile(&file, 0x100081, &attributes, &io, 7, 0x64);  // read data and attributes
      if (!Platform::NtSuccess(opened)) file = nullptr;
    }
  } else {
    file = Platform::CreateFileW(path, Platform::kGenericRead,
                                 Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete,
                                 nullptr, Platform::kOpenExisting, Platform::kFileFlagSequentialScan, nullptr);
  }
  // Both tests are needed: the native open leaves null on failure, while CreateFileW returns the
  // invalid handle value.
  if (file == nullptr || file == Platform::kInvalidHandleValue) {
    CX_LOG(CX::Log::kError, kTag, "Open {1} failed with error {2}", path, Platform::GetLastError());
    return 13;
  }
  // Closes the handle with the call that matches the way it was opened, on every return from here
  // on.
  struct Closer {
    Platform::HANDLE file;
    bool native;
    ~Closer() { native ? (void)Platform::NtClose(file) : (void)Platform::CloseHandle(file); }
  } closer{file, native};

  uint32_t status = 0;
  // The lambda gives the steps early exits while the error log after it stays in one place.
  // Returning with status 0 means the question was answered, possibly with not signed.
  [&] {
    int64_t size = 0;
    if (!Platform::GetFileSizeEx(file, &size)) {
      CX_LOG(CX::Log::kError, kTag, "GetSize {1} failed with error {2}", path, Platform::GetLastError());
      status = 27;
      return;
    }
    // A file above the limit is reported as unsigned with status 0, without being checked.
    if (static_cast<uint64_t>(size) > kMaxFileSize) return;
    {
      TrustCheck check;
      FileChoice choice(path, file, check, false);
      // Only a fully valid result counts here, so a file whose certificate has expired is reported
      // as unsigned, unlike on the GetProps path.
      const int32_t result = check.Verify();
      if (result == Platform::kTrustValid) {
        *isSigned = true;
        if (CollectSigners(check.State(), *info) != 0) {
          CX_LOG(CX::Log::kError, kTag, "{1:X} GetCertificates {2}", static_cast<uint32_t>(result), path);
        }
      }
      CX_LOG(CX::Log::kVerbose, kTag, "{1:X} EMBEDDED {2}", static_cast<uint32_t>(result), path);
    }
    uint8_t hash[20] = {};
    uint32_t length = sizeof hash;
    if (!Platform::CryptCATAdminCalcHashFromFileHandle(file, &length, hash, 0)) {
      // If the embedded signature was already accepted, a failed hash costs only the catalog's
      // signers and the call still succeeds. Otherwise there is no answer and 13 is returned.
      if (!*isSigned) {
        CX_LOG(CX::Log::kError, kTag, "CryptCATAdminCalcHashFromFileHandle for {1} failed with error {2}", path,
               Platform::GetLastError());
        status = 13;
      }
      return;
    }
    WString catalogPath;
    // Not being in a catalog is no error; the result of the embedded check stands.
    if (FindCatalog(path, hash, length, catalogPath) != 0) return;
    TrustCheck check;
    const int32_t result = VerifyMember(catalogPath, hash, length, file, nullptr, check);
    CX_LOG(CX::Log::kVerbose, kTag, "{1:X} CATALOGS {2} : {3}", static_cast<uint32_t>(result), path, catalogPath);
    if (result == Platform::kTrustValid) {
      *isSigned = true;
      if (CollectSigners(check.State(), *info) != 0) {
        CX_LOG(CX::Log::kError, kTag, "{1:X} GetCertificates {2}", static_cast<uint32_t>(result), path);
      }
    }
  }();
  if (status != 0) CX_LOG(CX::Log::kError, kTag, "{1} failed with error code {2}", path, status);
  return status;
}

// ---------------------------------------------------------------------------------------------
// The catalog-change filter

uint32_t Certificate::OnFilter(const char* customName, const char*, QB::IOperation* operation, bool,
                               uint32_t threadIndex, bool lowPriority, uint64_t, uint64_t, uint32_t, uint32_t*,
                               uint32_t*, uint64_t*) {
  // Handles the one rule that AddCatalogRule registers. The class and operation are checked again
  // before values are read, since the indexes below fit only that kind of record.
  if (customName == nullptr || std::strcmp(customName, kRuleName) != 0) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter error {1} name {2}", 17, customName != nullptr ? customName : "");
    return 17;
  }
  if (operation == nullptr) return 16;
  if (const uint64_t classId = operation->GetOperationClassId(); classId != 1) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter not a FileSystem operation {1}", classId);
    return 16;
  }
  if (const uint64_t id = operation->GetOperationId(); id != 4) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter not a NtClose operation {1}", id);
    return 16;
  }
  // Values are read by fixed position, up to index 22, so a record of another layout has to be
  // refused before the first read.
  if (const uint32_t count = operation->GetValueCount(); count != kNtCloseValueCount) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter invalid args count expected {1} was {2}", kNtCloseValueCount, count);
    return 16;
  }
  const uint64_t identity[2] = {Value64(*operation, 22), Value32(*operation, 21)};
  const WChar* ntText = operation->GetValueWString(9);
  const WString ntPath(ntText != nullptr ? ntText : u"", operation->GetValueWStringLength(9));
  const WChar* volumeText = operation->GetValueWString(7);
  WString volume(volumeText != nullptr ? volumeText : u"", operation->GetValueWStringLength(7));
  // A name too short to hold the "\??\" prefix is no volume name.
  if (volume.size() < 2) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter invalid volume name {1}", volume);
    return 16;
  }
  volume[1] = u'\\';
  const auto fileId = static_cast<int64_t>(Value64(*operation, 13));
  const auto usn = static_cast<int64_t>(Value64(*operation, 14));

  WString dosPath;
  const uint32_t converted = designators_ != nullptr ? designators_->GetDosPathFromNTPath(ntPath.c_str(), dosPath) : 18;
  if (converted != 0) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter GetDosPathFromNTPath {1} error {2}", ntPath, converted);
    return converted;
  }
  uint64_t journalId = 0;
  // File id and USN have meaning only within one volume journal, so the journal's id is stored
  // with them. Without it the report is dropped with 23.
  if (const ErrorResult journal = Util::FSHelper::Get().GetVolumeJournalId(ntPath.c_str(), journalId);
      !journal.IsOk()) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter GetNTFSJournalID {1} error {2} {3}", dosPath, journal.Status(),
           journal.Message());
    return 23;
  }
  if (driver_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter CreateSection {1} error {2}", dosPath, 23);
    return 23;
  }
  uint8_t answer[32] = {};
  // The driver identifies the file by the two identity values and returns a section for it, so the
  // content is read through a mapping instead of a new open by path.
  if (const uint32_t status = driver_->GetScanObjectHandle(identity, threadIndex, lowPriority ? 1 : 0, answer)) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter CreateSection {1} error {2}", dosPath, status);
    return status;
  }
  Platform::HANDLE section = nullptr;
  // The handle sits 8 bytes into the answer. Copying it out avoids reading a byte array through a
  // handle pointer.
  std::memcpy(&section, answer + 8, sizeof section);
  void* base = nullptr;
  size_t viewSize = 0;
  if (const ErrorResult mapped = Util::FSHelper::Get().MapSection(section, base, viewSize); !mapped.IsOk()) {
    CX_LOG(CX::Log::kError, kTag, "OnFilter MapSection {1} error {2} {3}", dosPath, mapped.Status(), mapped.Message());
    return 23;
  }
  // The catalog connection belongs to the writer's batches and to other filter calls alike, so
  // no transaction of this call's own is opened on it: its only synchronous statement is the
  // change check's SELECT, and its rows go with the writer's next batch.
  const uint32_t status =
      database_.ProcessCatalogData(dosPath.c_str(), static_cast<const uint8_t*>(base), viewSize, volume.c_str(),
                                   static_cast<int64_t>(journalId), fileId, usn);
  if (status != 0) CX_LOG(CX::Log::kError, kTag, "OnFilter ProcessCatalogData error({1}) file({2})", status, dosPath);
  // Runs even after a failed ProcessCatalogData, so operations already queued are still handed
  // over. The view stays mapped until both database calls have returned.
  database_.AddAsyncOperations();
  (void)Util::FSHelper::Get().UnmapSection(base);
  return status;
}

}  // namespace Z::PropsProvider
