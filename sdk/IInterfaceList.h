#pragma once
#include <cstdint>

namespace Z {

// A set of interface ids that an object enumerates into. Not an interface of the component
// model: no id, no reference count.
class IInterfaceList {
 public:
  virtual ~IInterfaceList() = default;
  // 0; an id already present changes nothing.
  virtual uint32_t Add(const char* interfaceId) = 0;
  virtual bool Contains(const char* interfaceId) const = 0;
  // 0, or 3 when the id is absent.
  virtual uint32_t Remove(const char* interfaceId) = 0;
  virtual uint32_t Clear() = 0;
  virtual uint64_t Count() const = 0;
  // 0 with the id in `out`, or 3 when the index is not below the count.
  virtual uint32_t Get(uint64_t index, const char** out) const = 0;
};

}  // namespace Z
