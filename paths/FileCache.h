#pragma once
#include <atomic>
#include <cstdint>

#include "paths/IFileCache.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::FileCache {

// The file cache plug-in: starts volume discoveries on the task executor and passes the
// property cache's enumerations on. It keeps nothing: every call finds the executor or the
// cache anew through its owner, and a discovery outlives the call that started it.
class FileCache final : public Object<FileCache, IFileCache, IPlugin> {
 public:
  static constexpr const char* kClassId = "Z.FileCache.FileCache";

  FileCache();
  ~FileCache() override;
  static IObject* Create(IObject* outer) { return Make(outer); }

  // Stores a value that nothing in the kit reads; always 0.
  virtual uint32_t SetOption(uint32_t value);
  virtual uint32_t GetOption();

  uint32_t StartDiscovery(const WChar* roots, uint32_t normalPriority, FileCallback fileCallback, void* fileContext,
                          EventCallback eventCallback, void* eventContext, const char* name, uint64_t id,
                          uint32_t reportFlags, IDiscovery** out) override;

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
  uint32_t NextFile(void* cursor, Props::IProps** out) override;

  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return Stop(); }

 private:
  // Calls the property cache with `call`, or answers 23 when there is none.
  template <typename Call>
  uint32_t WithCache(Call&& call);

  std::atomic<uint32_t> option_{2};
};

}  // namespace Z::FileCache
