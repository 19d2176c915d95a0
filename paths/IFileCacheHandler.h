#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "paths/FileCacheTypes.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::FileCache {

// Offered by any object that wants to hear of volume discoveries; every object of the object
// manager that offers it is told. The calls of one discovery come one at a time from the thread
// that walks; name and id are those given at the start. Results are ignored.
class IHandler : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.FileCache.IHandler";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t OnStarted(const char* name, uint64_t id) = 0;
  virtual uint32_t OnFinished(const Statistics* statistics, const char* name, uint64_t id) = 0;
  virtual uint32_t OnCancelled(const Statistics* statistics, const char* name, uint64_t id) = 0;
  virtual uint32_t OnPaused(const Statistics* statistics, const char* name, uint64_t id) = 0;
  // Also when a pause ends on cancel.
  virtual uint32_t OnResumed(const Statistics* statistics, const char* name, uint64_t id) = 0;
  // The image object carries the file's properties ("Z.Props.Props"); properties a handler adds
  // to a type 2 or 3 file are saved to the cache.
  virtual uint32_t OnFile(const WChar* path, uint32_t fileType, const Statistics* statistics, const char* name,
                          uint64_t id, IObject* image) = 0;
};

}  // namespace Z::FileCache
