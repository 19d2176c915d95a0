#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Util {

// Small, stable identifiers for byte strings: a caller names a domain and gives the bytes, and
// gets the same positive identifier for that pair every time, also across runs, for as long as
// the driver keeps running. Identifiers are never handed out twice, not even after deletion.
// Any thread.
class IIDGen : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Util.IIDGen";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // A copy of one identifier's bytes, owned by the caller of GetData, who releases it.
  class IData {
   public:
    virtual ~IData() = default;
    // Ends the object and frees its memory.
    virtual void Release() = 0;
    virtual const void* Data() = 0;
    virtual uint64_t Size() = 0;
  };

  // The identifier of (domain, bytes), made the first time. `domain` is NUL-terminated UTF-8.
  // 0; 23 when it can neither be found nor made.
  virtual uint32_t GetID(uint64_t* id, const char* domain, const void* data, uint64_t size) = 0;
  // 0, also when there is no such identifier; 23.
  virtual uint32_t DeleteID(const char* domain, uint64_t id) = 0;
  // Every identifier of the domain, and the domain. 0; 23.
  virtual uint32_t DeleteDomain(const char* domain) = 0;
  // Every identifier and domain. 0; 23.
  virtual uint32_t Clear() = 0;
  // The bytes of an identifier of that domain, read from the file. 0 with a new object; 3 when
  // the domain has no such identifier; 23.
  virtual uint32_t GetData(const char* domain, uint64_t id, IData** data) = 0;
};

}  // namespace Z::Util
