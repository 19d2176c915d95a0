#pragma once
#include <cstdint>

namespace Z::DBSQLite {

// Told how one queued entry of the batched writer ended, on the writer's thread while it holds
// its lock (so it must not queue or flush). The writer releases it right after.
class IAsyncCompletion {
 public:
  virtual ~IAsyncCompletion() = default;
  // The status of the entry's last failed item, or 0; 17 when the entry was dropped unrun
  // because its helper closed.
  virtual void OnComplete(const uint32_t* result) = 0;
  virtual void Release() = 0;
};

}  // namespace Z::DBSQLite
