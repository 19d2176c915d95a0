#pragma once
#include <cstdint>

#include "hub/IProcessStartInfo.h"
#include "hub/IProcessStartInfoEx.h"
#include "hub/Operation.h"
#include "sdk/Object.h"

namespace Z::QB {

// The start information inside every image object: one copy of the start record on GENHEAP
// and the operation view over it. Only the image makes it (no class registration). Written once
// on the filter road before the image is shared, then only read, so it takes no lock.
class ProcessStartInfo final : public Object<ProcessStartInfo, IProcessStartInfo, IProcessStartInfoEx> {
 public:
  static constexpr const char* kClassId = "Z.QB.ProcessStartInfo";

  // An empty start information with one reference, aggregated into `outer` when given; null
  // without memory.
  static IObject* Create(IObject* outer) { return Make(outer); }

  IOperation* GetOperation() override { return &operation_; }
  uint32_t SetRecord(const void* record, uint64_t size, uint64_t timestamp) override;

 private:
  friend class Object<ProcessStartInfo, IProcessStartInfo, IProcessStartInfoEx>;

  ProcessStartInfo() = default;
  ~ProcessStartInfo() override;

  Operation operation_;
  void* copy_ = nullptr;
};

}  // namespace Z::QB
