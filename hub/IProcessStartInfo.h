#pragma once
#include "hub/IOperation.h"
#include "sdk/IInterface.h"

namespace Z::QB {

// The start record of a process, kept by its image object and read later as an operation (the
// start-rule matcher evaluates its expressions over it).
class IProcessStartInfo : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IProcessStartInfo";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The kept operation; no reference is added, and it lives as long as the image. Without a
  // record (an image load, or before the start was recorded) its GetRecord is null and its
  // GetRecordSize 0: readers test that before they read values.
  virtual IOperation* GetOperation() = 0;
};

}  // namespace Z::QB
