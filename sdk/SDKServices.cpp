// The SDK's services to a running kit: external plug-ins, forwards to the operation hub and the
// client identity, file facts through the property providers, and the supervisors' say.
#include <cstring>

#include "cx/Logger.h"
#include "cx/MD5Hash.h"
#include "cx/MultiHash.h"
#include "cx/SHA256Hash.h"
#include "cx/Utf8Conversion.h"
#include "cx/WideToUtf8.h"
#include "cx/Wpp.h"
#include "sdk/HandlerLists.h"
#include "sdk/IExternalPlugin.h"
#include "sdk/IObjectManager.h"
#include "sdk/IPropsSupervisor.h"
#include "sdk/QueryInterface.h"
#include "sdk/SDK.h"

// The subsystems above sdk/, which the SDK host starts and serves.
#include "values/IProps.h"
#include "hub/IOperationManager.h"
#include "process/IInternalManager.h"
#include "storage/IClientID.h"
#include "providers/ICertificateQuery.h"
#include "providers/IFileHashing.h"

namespace Z::SDK {
namespace {

constexpr const char* kTag = "Z.SDK.SDK";
// What the text getters answer while no client identity is cached, so that case gives the host a
// readable address and not null.
const char kEmptyText[1] = {0};
// Pairs with a size getter that answers 0 in the same state: the address is readable, but none of
// its content counts as an identifier.
const uint8_t kEmptyBytes[1] = {0};

// ForEach gets no count with this list, so the null entry has to stay last.
const char* const kExternalPluginInterfaces[] = {IExternalPlugin::kInterfaceId, nullptr};
const char* const kSupervisorInterfaces[] = {Props::IPropsSupervisor::kInterfaceId, nullptr};

// The notice to the other external plug-ins about one that came or went.
struct Notice {
  // Borrowed for the walk; compared by address to leave this plug-in out of its own notice.
  IObject* plugin;
  bool added;
};

// Answers 0 on each path, and the results of the plug-ins' own handlers are dropped, so one
// plug-in that fails its notice does not keep the rest from hearing it.
uint32_t NotifyOther(void* context, IObject* object) {
  const auto& notice = *static_cast<const Notice*>(context);
  if (object == notice.plugin) return 0;
  if (IExternalPlugin* other = Z::QueryInterface<IExternalPlugin>(object)) {
    if (notice.added) {
      (void)other->OnExternalPluginAdded(notice.plugin);
    } else {
      (void)other->OnExternalPluginRemoved(notice.plugin);
    }
    other->Release();
  }
  return 0;
}

// The notice lives in this stack frame, so the walk must be over when ForEach returns. Both
// callers pass the same pointer that the manager hands out for the name, which is what makes the
// address comparison in NotifyOther work.
void NotifyExternalPlugins(IObjectManager* manager, IObject* plugin, bool added) {
  Notice notice{plugin, added};
  (void)manager->ForEach(&NotifyOther, &notice, false, false, nullptr, kExternalPluginInterfaces);
}

// The provider object of that name as the class the SDK calls directly, or null; `object`
// keeps the reference that the caller releases.
template <typename Provider>
Provider* FindProvider(IObjectManager* manager, IObject*& object) {
  // Sets `object` on both branches, so a caller can test it after any outcome, a missing manager
  // included.
  object = manager != nullptr ? manager->GetObject(Provider::kClassId) : nullptr;
  if (object == nullptr) return nullptr;
  const char* classId = object->GetClassId();
  // From here a null result can come with a non-null `object`. Callers therefore release by
  // testing `object` and not the returned provider.
  if (classId == nullptr || std::strcmp(classId, Provider::kClassId) != 0) return nullptr;
  return dynamic_cast<Provider*>(object);
}

// Copies a thumbprint set into a host list, as much as it has room for.
template <typename Set>
void CopyThumbprints(const Set& set, ThumbprintList& list, uint64_t* total) {
  // The total is the size of the whole set, whatever the list can hold. With 3 thumbprints and a
  // capacity of 2, the total is 3 and list.count becomes 2, which tells the host to come back with
  // more room.
  if (total != nullptr) *total = set.size();
  uint64_t copied = 0;
  uint8_t* to = list.Entries();
  for (const auto& print : set) {
    // The capacity counts thumbprints, not bytes. Testing it before the copy also makes a capacity
    // of 0 write nothing.
    if (copied == list.capacity) break;
    std::memcpy(to, print.data(), print.size());
    to += print.size();
    ++copied;
  }
  list.count = copied;
}

// The walk over the property supervisors.
struct SupervisorWalk {
  IObject* properties;
  const char* group;
  // Shared by the whole walk: each supervisor asked rewrites bit 0 here, and the other bits stay
  // as the caller set them.
  uint32_t* flags;
  void* context;
};

// The property collection's "file.path" for the supervisor lines; null when the object is no
// collection or holds no such text. The collection outlives the walk, so its text does too.
const char* FilePathOf(IObject* properties) {
  if (properties == nullptr) return nullptr;
  Props::IProps* props = Z::QueryInterface<Props::IProps>(properties);
  if (props == nullptr) return nullptr;
  uint32_t status = 0;
  const Props::View* path = props->GetString("file.path", &status, nullptr);
  props->Release();
  // Needs both a zero status and a view. A null answer only silences the log lines in
  // AskSupervisor and does not change the supervisor's verdict.
  return status == 0 && path != nullptr ? path->Chars() : nullptr;
}

// Turns one supervisor's answer into bit 0 of the caller's flags and into the walk's next step.
// Bit 0 set means "not wanted" and goes on to the next supervisor; bit 0 clear, or a failure,
// clears the caller's bit and ends the walk. Starting from flags 4, a first supervisor answering 1
// makes them 5, and a second answering 0 makes them 4 again and stops.
uint32_t AskSupervisor(void* context, IObject* object) {
  auto& walk = *static_cast<SupervisorWalk*>(context);
  Props::IPropsSupervisor* supervisor = Z::QueryInterface<Props::IPropsSupervisor>(object);
  if (supervisor == nullptr) return 0;
  // A fresh word for each supervisor, so that it sees neither the caller's flags nor the answer of
  // the one before it.
  uint32_t own = 0;
  const uint32_t status = supervisor->GetPropInfo(walk.properties, walk.group, &own, walk.context);
  supervisor->Release();
  const char* path = FilePathOf(walk.properties);
  // Replaces null for the log lines only; the supervisor has already been given the group as the
  // caller passed it.
  const char* group = walk.group != nullptr ? walk.group : "";
  if (status == 0 && (own & 1) != 0) {
    *walk.flags |= 1;
    if (path != nullptr) {
      CX_LOG(CX::Log::kVerbose, kTag, "GetPropInfo do NOT retrieve {1} {2} {3}", group, object->GetClassId(), path);
    }
    return 0;
  }
  *walk.flags &= ~1u;
  if (status == 0) {
    if (path != nullptr) {
      CX_LOG(CX::Log::kDebug, kTag, "GetPropInfo retrieve {1} {2} {3}", group, object->GetClassId(), path);
    }
    return 1;  // ends the walk; GetPropInfo answers 0 whatever
  }
  if (path != nullptr) {
    CX_LOG(CX::Log::kError, kTag, "GetPropInfo error {1} {2} {3} {4}", status, group, object->GetClassId(), path);
  }
  // A failure counts as "wanted", since bit 0 was cleared above. The status ends the walk but goes
  // no further than the log, because GetPropInfo drops the result of ForEach.
  return status;
}

}  // namespace

// Registers the plug-in, starts it, then tells the others. Answers 17 when the SDK is not started,
// 16 when the object is no external plug-in, 33 when another object holds its class id, and
// otherwise the status of AddObject or of the plug-in's Start.
uint32_t SDK::AddExternalPlugin(IObject* plugin) {
  Z_WPP_SCOPE("Z::SDK::SDK::AddExternalPlugin");
  CX_LOG(CX::Log::kInformation, kTag, "Adding extplg {1}", plugin != nullptr ? plugin->GetClassId() : nullptr);
  IObjectManager* manager = Manager();
  if (manager == nullptr || GetState() != kStarted) return 17;
  // This reference is held across the registration and Start, so each exit below has to release
  // it.
  IExternalPlugin* external = Z::QueryInterface<IExternalPlugin>(plugin);
  if (external == nullptr) return 16;
  uint32_t status = manager->AddObject(plugin);
  if (status == 0) {
    // A name already held refuses the object without a failing status: this plug-in is then
    // nobody's, and the holder of the name must not be started or removed for it.
    IObject* held = manager->GetObject(plugin->GetClassId());
    // Compares addresses, not names: the lookup succeeds in the refused case too, but with the
    // other object.
    if (held != plugin) status = 33;
    if (held != nullptr) held->Release();
  }
  if (status != 0) {
    external->Release();
    return status;
  }
  // Runs with the plug-in already in the manager, so it can be looked up by name during its own
  // Start. That is why a failed Start has to take it out again.
  status = external->Start();
  if (status != 0) {
    (void)manager->RemoveObject(plugin->GetClassId());
    external->Release();
    return status;
  }
  // Comes after a successful Start, so the others do not hear of a plug-in that failed and was
  // withdrawn.
  NotifyExternalPlugins(manager, plugin, true);
  external->Release();
  return 0;
}

// Takes a plug-in out in a fixed order: purge its lists, tell the others, remove it from the
// manager, drop its process data, and stop it last. Answers 17 when the SDK is not started, 3 for
// an unknown name and 16 for an object that is no external plug-in.
uint32_t SDK::RemoveExternalPlugin(const char* name) {
  Z_WPP_SCOPE("Z::SDK::SDK::RemoveExternalPlugin");
  CX_LOG(CX::Log::kInformation, kTag, "Removing extplg {1}", name);
  IObjectManager* manager = Manager();
  if (manager == nullptr || GetState() != kStarted) return 17;
  // This reference keeps the object alive after RemoveObject, for the Stop call near the end.
  IObject* object = manager->GetObject(name);
  if (object == nullptr) return 3;
  IExternalPlugin* external = Z::QueryInterface<IExternalPlugin>(object);
  if (external == nullptr) {
    object->Release();
    return 16;
  }
  Callbacks::PurgeNamedLists(object);
  // Sent while the plug-in is still registered and not yet stopped, so the others can let go of it
  // while it still works.
  NotifyExternalPlugins(manager, object, false);
  // The notices run plug-in code without the SDK lock, so the state is read again. If the SDK has
  // left kStarted meanwhile, the method gives up with 17 and neither removes nor stops the plug-in
  // itself.
  if (GetState() != kStarted) {
    external->Release();
    object->Release();
    return 17;
  }
  if (const uint32_t status = manager->RemoveObject(name); status != 0) {
    external->Release();
    object->Release();
    return status;
  }
  // Its Stop may still reach the other components.
  object->SetOwner(manager);
  // Optional: without a cached process manager this step is skipped and the removal goes on.
  if (Process::IInternalManager* processes = internalManager_.load(std::memory_order_acquire)) {
    (void)processes->RemoveCustomDataOfOwner(name);
  }
  (void)external->Stop();
  external->Release();
  object->Release();
  return 0;
}

// Slots 13 to 16 go to the hub without the SDK lock.
uint32_t SDK::RegisterProcessInterceptorHandler(const char* objectName) {
  Z_WPP_SCOPE("Z::SDK::SDK::RegisterProcessInterceptorHandler");
  QB::IOperationManager* hub = operationManager_.load(std::memory_order_acquire);
  // Without a hub these four answer 17, the same code as for an SDK that is not started; the four
  // filter and notification calls below answer 18.
  return hub != nullptr ? hub->RegisterProcessInterceptor(objectName) : 17;
}

uint32_t SDK::UnregisterProcessInterceptorHandler(const char* objectName) {
  Z_WPP_SCOPE("Z::SDK::SDK::UnregisterProcessInterceptorHandler");
  QB::IOperationManager* hub = operationManager_.load(std::memory_order_acquire);
  return hub != nullptr ? hub->UnregisterProcessInterceptor(objectName) : 17;
}

uint32_t SDK::RegisterDLLInterceptorHandler(const char* objectName) {
  Z_WPP_SCOPE("Z::SDK::SDK::RegisterDLLInterceptorHandler");
  QB::IOperationManager* hub = operationManager_.load(std::memory_order_acquire);
  return hub != nullptr ? hub->RegisterDLLInterceptorHandler(objectName) : 17;
}

uint32_t SDK::UnregisterDLLInterceptorHandler(const char* objectName) {
  Z_WPP_SCOPE("Z::SDK::SDK::UnregisterDLLInterceptorHandler");
  QB::IOperationManager* hub = operationManager_.load(std::memory_order_acquire);
  return hub != nullptr ? hub->UnregisterDLLInterceptorHandler(objectName) : 17;
}

// Slots 28 to 31 wait for a start or stop in progress.
uint32_t SDK::RegisterFilterHandler(const char* objectName, const char* filterName) {
  Z_WPP_SCOPE("Z::SDK::SDK::RegisterFilterHandler");
  // Taken before the hub pointer is read, so the pointer tested is the one left by a finished
  // start or stop. The lock is recursive, so a thread that already holds it can call in here.
  Locked locked(*this);
  QB::IOperationManager* hub = operationManager_.load(std::memory_order_acquire);
  return hub != nullptr ? hub->RegisterFilterHandler(objectName, filterName) : 18;
}

uint32_t SDK::UnregisterFilterHandler(const char* objectName, const char* filterName) {
  Z_WPP_SCOPE("Z::SDK::SDK::UnregisterFilterHandler");
  Locked locked(*this);
  QB::IOperationManager* hub = operationManager_.load(std::memory_order_acquire);
  return hub != nullptr ? hub->UnregisterFilterHandler(objectName, filterName) : 18;
}

uint32_t SDK::RegisterNotificationHandler(const char* objectName, const char* filterName) {
  Z_WPP_SCOPE("Z::SDK::SDK::RegisterNotificationHandler");
  Locked locked(*this);
  QB::IOperationManager* hub = operationManager_.load(std::memory_order_acquire);
  return hub != nullptr ? hub->RegisterNotificationHandler(objectName, filterName) : 18;
}

uint32_t SDK::UnregisterNotificationHandler(const char* objectName, const char* filterName) {
  Z_WPP_SCOPE("Z::SDK::SDK::UnregisterNotificationHandler");
  Locked locked(*this);
  QB::IOperationManager* hub = operationManager_.load(std::memory_order_acquire);
  return hub != nullptr ? hub->UnregisterNotificationHandler(objectName, filterName) : 18;
}

const char* SDK::GetSessionIDString() {
  // The identity getters take no lock, so they do not wait for a start or stop in progress; until
  // a client is cached they give the fallback value.
  Util::IClientID* client = clientId_.load(std::memory_order_acquire);
  return client != nullptr ? client->GetSessionIDString() : kEmptyText;
}

const uint8_t* SDK::GetSessionID() {
  Util::IClientID* client = clientId_.load(std::memory_order_acquire);
  return client != nullptr ? client->GetSessionID() : kEmptyBytes;
}

uint64_t SDK::GetSessionIDSize() {
  Util::IClientID* client = clientId_.load(std::memory_order_acquire);
  return client != nullptr ? client->GetSessionIDSize() : 0;
}

uint64_t SDK::GetBootTime() {
  Util::IClientID* client = clientId_.load(std::memory_order_acquire);
  return client != nullptr ? client->GetBootTime() : 0;
}

const char* SDK::GetMachineIDString() {
  Util::IClientID* client = clientId_.load(std::memory_order_acquire);
  return client != nullptr ? client->GetMachineIDString() : kEmptyText;
}

const uint8_t* SDK::GetMachineID() {
  Util::IClientID* client = clientId_.load(std::memory_order_acquire);
  return client != nullptr ? client->GetMachineID() : kEmptyBytes;
}

uint64_t SDK::GetMachineIDSize() {
  Util::IClientID* client = clientId_.load(std::memory_order_acquire);
  return client != nullptr ? client->GetMachineIDSize() : 0;
}

uint32_t SDK::GetFileHash(const char* path, uint32_t algorithms, uint8_t* md5, uint8_t* sha256) {
  WString wide;
  // Converted before the lock is taken; 21 means the path could not be converted, and no output
  // has been touched.
  if (Str::UTF8ToWString(path, wide) != 0) return 21;
  return GetFileHash(wide.c_str(), algorithms, md5, sha256);
}

uint32_t SDK::GetFileHash(const WChar* path, uint32_t algorithms, uint8_t* md5, uint8_t* sha256) {
  // HashFile takes no lock itself and relies on this one, which is held while the file is hashed.
  Locked locked(*this);
  return HashFile(path, algorithms, md5, sha256);
}

// Checks the request, hashes through the provider, then copies the digests out. Answers 16 for a
// bad request and 23 when an algorithm, the provider, the path or a digest is not usable; a
// failure of the provider keeps its own status. `md5` needs room for 16 bytes and `sha256` for 32,
// each only when its bit is set.
uint32_t SDK::HashFile(const WChar* path, uint32_t algorithms, uint8_t* md5, uint8_t* sha256) {
  // Both algorithms go into one object, so asking for both still makes a single call to the
  // provider.
  CX::Hash::MultiHash hashes;
  bool any = false;
  if ((algorithms & kHashMD5) != 0) {
    if (md5 == nullptr) return 16;
    if (!hashes.Add<CX::Hash::MD5Hash>().IsOk()) return 23;
    any = true;
  }
  if ((algorithms & kHashSHA256) != 0) {
    if (sha256 == nullptr) return 16;
    if (!hashes.Add<CX::Hash::SHA256Hash>().IsOk()) return 23;
    any = true;
  }
  // Reached with no known bit set: unknown bits alone are refused, while unknown bits beside a
  // known one are ignored.
  if (!any) return 16;

  // The checks that return early all stand above this line, so from here there is one exit, which
  // releases the provider object.
  IObject* object = nullptr;
  PropsProvider::IFileHashing* provider = FindProvider<PropsProvider::IFileHashing>(Manager(), object);
  // Stays the answer when there is no provider, the path is null or its conversion to UTF-8 fails.
  uint32_t status = 23;
  Z::String narrow;
  if (provider != nullptr && path != nullptr && Str::WideToUtf8(path, narrow) == 0) {
    status = provider->HashFile(hashes, narrow.c_str());
    if (status == 0) {
      if ((algorithms & kHashMD5) != 0) {
        // The size is checked before the fixed-length copy, so a digest of another length gives 23
        // and leaves the host's buffer alone.
        if (hashes.GetDigest("MD5") == nullptr || hashes.GetDigestSize("MD5") != 16) status = 23;
        else std::memcpy(md5, hashes.GetDigest("MD5"), 16);
      }
      // Skipped once the MD5 step has failed. In the other order, a SHA-256 failure answers 23
      // with the MD5 already written, so outputs count only when the status is 0.
      if (status == 0 && (algorithms & kHashSHA256) != 0) {
        if (hashes.GetDigest("SHA256") == nullptr || hashes.GetDigestSize("SHA256") != 32) status = 23;
        else std::memcpy(sha256, hashes.GetDigest("SHA256"), 32);
      }
    }
  }
  if (object != nullptr) object->Release();
  return status;
}

uint32_t SDK::GetFileCertificateInfo(const char* path, uint32_t parts, ThumbprintList* sha1, uint64_t* sha1Total,
                                     ThumbprintList* sha256, uint64_t* sha256Total) {
  WString wide;
  if (Str::UTF8ToWString(path, wide) != 0) return 21;
  return GetFileCertificateInfo(wide.c_str(), parts, sha1, sha1Total, sha256, sha256Total);
}

uint32_t SDK::GetFileCertificateInfo(const WChar* path, uint32_t parts, ThumbprintList* sha1, uint64_t* sha1Total,
                                     ThumbprintList* sha256, uint64_t* sha256Total) {
  Locked locked(*this);
  return ReadCertificates(path, parts, sha1, sha1Total, sha256, sha256Total);
}

uint32_t SDK::ReadCertificates(const WChar* path, uint32_t parts, ThumbprintList* sha1, uint64_t* sha1Total,
                               ThumbprintList* sha256, uint64_t* sha256Total) {
  IObject* object = nullptr;
  PropsProvider::ICertificateQuery* provider = FindProvider<PropsProvider::ICertificateQuery>(Manager(), object);
  if (provider == nullptr) {
    // The lookup can find an object of the wrong class, which still carries a reference to give
    // back.
    if (object != nullptr) object->Release();
    return 23;
  }
  bool isSigned = false;
  PropsProvider::SignatureInfo info;
  const uint32_t status = provider->GetCertificates(path, &isSigned, &info);
  // Released before the status is looked at, so none of the returns below has to do it.
  object->Release();
  if (status != 0) return status;
  // An unsigned file is a success with empty results. Both lists and both totals are cleared
  // whatever `parts` asks for, and null ones are passed over, unlike in the signed case below.
  if (!isSigned) {
    for (ThumbprintList* list : {sha1, sha256}) {
      if (list != nullptr) list->count = 0;
    }
    for (uint64_t* total : {sha1Total, sha256Total}) {
      if (total != nullptr) *total = 0;
    }
    return 0;
  }
  // Bit 0 asks for SHA-1 and bit 1 for SHA-256, so 3 gives both. A part not asked for leaves its
  // list and total untouched.
  if ((parts & 1) != 0) {
    if (sha1 == nullptr) return 16;
    CopyThumbprints(info.sha1Thumbprints, *sha1, sha1Total);
  }
  if ((parts & 2) != 0) {
    // With `parts` 3 the SHA-1 list is already filled when this answers 16.
    if (sha256 == nullptr) return 16;
    CopyThumbprints(info.sha256Thumbprints, *sha256, sha256Total);
  }
  return 0;
}

// Stops at the first supervisor that wants the group, or fails; the caller reads bit 0.
uint32_t SDK::GetPropInfo(IObject* properties, const char* group, uint32_t* flags, void* context) {
  IObjectManager* manager = Manager();
  // Answers 0 with the flags unchanged, as it also does when the walk meets no supervisor. The
  // caller must therefore set bit 0 beforehand to what "nobody was asked" should mean.
  if (manager == nullptr || flags == nullptr) return 0;
  SupervisorWalk walk{properties, group, flags, context};
  (void)manager->ForEach(&AskSupervisor, &walk, true, false, nullptr, kSupervisorInterfaces);
  return 0;
}

}  // namespace Z::SDK
