#pragma once
#include <cstdint>
#include <vector>

#include "cx/WideString.h"
#include "sdk/IInterfaceList.h"
#include "sdk/STLAlloc.h"
#include "sdk/ZMem.h"

namespace Z {

// The interface ids an object offers, each once, kept in byte-wise order. Used by one thread
// at a time.
class InterfaceList final : public IInterfaceList {
 public:
  InterfaceList() = default;
  ~InterfaceList() override = default;
  InterfaceList(const InterfaceList&) = delete;
  InterfaceList& operator=(const InterfaceList&) = delete;

  uint32_t Add(const char* interfaceId) override;
  bool Contains(const char* interfaceId) const override;
  uint32_t Remove(const char* interfaceId) override;
  uint32_t Clear() override;
  uint64_t Count() const override;
  uint32_t Get(uint64_t index, const char** out) const override;

 private:
  std::vector<String, ZMem::STLAlloc<String, ZMem::kStl>> ids_;
};

}  // namespace Z
