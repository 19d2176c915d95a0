#include "sdk/Exports.h"

#include <cstdint>
#include <cstring>

#include "cx/Logger.h"
#include "platform/Synchronization.h"
#include "sdk/IObject.h"
#include "sdk/LogConfig.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ProfilerTime.h"
#include "sdk/SDK.h"
#include "sdk/SRWLockGuard.h"
#include "sdk/ZMem.h"

namespace Z::SDK {
namespace {

constexpr const char* kTag = "Z.SDK.API";

// The singleton slots; only read or written under the singleton lock.
IObject* sdkSlot = nullptr;
IObject* logConfigSlot = nullptr;
IObject* profilerTimeSlot = nullptr;

// Under the singleton lock: the slot's object with one more reference while it is alive, else a
// new object that takes the slot. An object whose count already reached 0 is on its way out
// and is never handed out again; its final-release callback will find the newer object in the
// slot and leave it there.
template <typename T>
IObject* Serve(IObject*& slot, const char* classId) {
  if (slot != nullptr && static_cast<T*>(slot)->Retain()) {
    CX_LOG(CX::Log::kDebug, kTag, "Retained '{1}' object", classId);
    return slot;
  }
  T* made = T::Make(nullptr);
  if (made == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create '{1}' object", classId);
    return nullptr;
  }
  CX_LOG(CX::Log::kDebug, kTag, "Created '{1}' object", classId);
  made->SetFinalRelease(&ClearSingletonSlot, &slot);
  slot = made;
  return made;
}

struct Singleton {
  const char* classId;
  IObject** slot;
  IObject* (*serve)(IObject*& slot, const char* classId);
  uint64_t size;  // of the object, as its block counts it
};

// The singletons the entry serves, matched exactly in this order.
const Singleton kSingletons[] = {
    {SDK::kClassId, &sdkSlot, &Serve<SDK>, sizeof(SDK)},
    {LogConfig::kClassId, &logConfigSlot, &Serve<LogConfig>, sizeof(LogConfig)},
    {Profiler::Time::kClassId, &profilerTimeSlot, &Serve<Profiler::Time>, sizeof(Profiler::Time)},
};

// Classes the entry makes anew on every call, by the id a host asks for and the class id the
// registry knows; the kit keeps no reference to what it hands out.
struct Fresh {
  const char* requestId;
  const char* classId;
};
const Fresh kFresh[] = {{"Z.TrustLevel.Manager", "Z.TrustLevels.Manager"}};

IObject* MakeFresh(const Fresh& fresh) {
  IObject* made = ClassRegistry::Instance().Create(fresh.classId);
  if (made == nullptr) CX_LOG(CX::Log::kError, kTag, "Failed to create '{1}' object", fresh.requestId);
  return made;
}

}  // namespace

// The slots hold objects that are alive or whose final release is under way; either way their
// blocks are still counted.
uint64_t LiveSingletonBytes(const IObject* except) {
  SRWSharedGuard guard(SingletonLock());
  uint64_t bytes = 0;
  for (const Singleton& singleton : kSingletons) {
    const IObject* held = *singleton.slot;
    if (held != nullptr && held != except) bytes += singleton.size;
  }
  return bytes;
}

// Made on first use, which the load order makes happen while the library loads.
Platform::SRWLOCK& SingletonLock() {
  static Platform::SRWLOCK lock;
  return lock;
}

// Compares addresses only: the released object must not be touched.
void ClearSingletonSlot(void* slot, const IObject* released) {
  SRWExclusiveGuard guard(SingletonLock());
  for (IObject** held : {&sdkSlot, &logConfigSlot, &profilerTimeSlot}) {
    if (held == slot && *held == released) *held = nullptr;
  }
}

}  // namespace Z::SDK

// The whole call, log lines included, runs under the singleton lock, so callers asking at once
// for one singleton receive the same object.
Z_EXPORT Z::IObject* Z_GetObject(const char* classId) {
  using namespace Z::SDK;
  // A load whose attach failed leaves the library in place but unusable.
  if (!Z::ZMem::IsAttached()) return nullptr;
  Z::SRWExclusiveGuard guard(SingletonLock());
  if (classId != nullptr) {
    for (const Singleton& singleton : kSingletons) {
      if (std::strcmp(classId, singleton.classId) == 0) {
        return singleton.serve(*singleton.slot, singleton.classId);
      }
    }
    for (const Fresh& fresh : kFresh) {
      if (std::strcmp(classId, fresh.requestId) == 0) return MakeFresh(fresh);
    }
  }
  CX_LOG(CX::Log::kError, kTag, "Unknown '{1}' object", classId);
  return nullptr;
}
