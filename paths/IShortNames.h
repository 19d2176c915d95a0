#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "sdk/IInterface.h"

namespace Z::Paths {

// The short-name list the kit gives the driver: the long and 8.3 forms of the folders that
// rules name, fragments of their wildcard paths, and the explicit short names of files. Every
// operation answers a status.
class IShortNames : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Paths.IShortNames";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // One name for the in-memory set (kept once, compared without case). 0.
  virtual uint32_t AddName(const WChar* name) = 0;
  // Records the short name of a long name, or forgets it when the short name is null or empty.
  // 0.
  virtual uint32_t SetShortName(const WChar* longName, const WChar* shortName) = 0;
  // Learns the folders of a path pattern up to its first "*", in long and short form. 0.
  virtual uint32_t AddPath(const WChar* path) = 0;
  virtual uint32_t AddPathA(const char* path) = 0;
  // Sends the list to the driver and stores it for it (in-memory names only when asked). 0, or
  // 18 without a driver link.
  virtual uint32_t WriteToRegistry(bool inMemoryOnly) = 0;
};

}  // namespace Z::Paths
