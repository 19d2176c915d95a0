#pragma once
// The host's door to the property cache for whole volumes: background discoveries that fill the
// cache ahead of process starts, and the cache's enumerations of volumes and files.
//
//   Z::FileCache::IDiscovery* discovery = nullptr;
//   cache->StartDiscovery(u"C:\\Program Files;D:\\", 0, OnFile, nullptr, nullptr, nullptr,
//                         "nightly", 1, Z::FileCache::ReportFlags::kType2, &discovery);
//   ...
//   discovery->Cancel();
//   discovery->Release();
#include <cstdint>

#include "cx/WChar.h"
#include "paths/FileCacheTypes.h"
#include "sdk/IInterface.h"

namespace Z::Props {
class IProps;
}  // namespace Z::Props

namespace Z::FileCache {

class IDiscovery;

class IFileCache : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.FileCache.IFileCache";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Roots separated by ";" (null or empty: every fixed drive). Priority 0 runs the walk in the
  // executor's background mode. 0; 23 without a task executor; 22 out of memory; the
  // executor's refusal. `out`, when given, gets the discovery with one reference.
  virtual uint32_t StartDiscovery(const WChar* roots, uint32_t normalPriority, FileCallback fileCallback,
                                  void* fileContext, EventCallback eventCallback, void* eventContext,
                                  const char* name, uint64_t id, uint32_t reportFlags, IDiscovery** out) = 0;

  // The property cache's enumerations, passed through; 23 when no property cache is present.
  virtual uint32_t BeginVolumeEnumeration(void** cursor) = 0;
  virtual uint32_t EndEnumeration(void* cursor) = 0;
  virtual uint32_t NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, char* guidText, char* letter,
                              uint32_t* fileSystem, uint32_t* volumeType) = 0;
  virtual uint32_t NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, WChar* guidText, WChar* letter,
                              uint32_t* fileSystem, uint32_t* volumeType) = 0;
  virtual uint32_t BeginFileEnumeration(void** cursor, const WChar* pattern) = 0;
  virtual uint32_t BeginFileEnumeration(void** cursor, const char* pattern) = 0;
  virtual uint32_t BeginFileEnumeration(void** cursor, const uint8_t* guid) = 0;
  virtual uint32_t EndFileEnumeration(void* cursor) = 0;
  // The next file's properties in a new collection held once by the caller; 31 at the end,
  // `out` then left as it was.
  virtual uint32_t NextFile(void* cursor, Props::IProps** out) = 0;
};

}  // namespace Z::FileCache
