#pragma once
// The asynchronous service of the port client: the driver's "\SXAsyncronPort", read through
// overlapped requests whose completions run on a private thread pool. Notifications go to
// callback kind 2 and get the empty answer; log operations go to kind 3 and get none.
#include <cstdint>

#include "hub/PortBuffer.h"
#include "platform/Interlocked.h"
#include "platform/ThreadPool.h"

namespace Z::QB {

class AsyncService {
 public:
  static AsyncService& Instance();

  uint32_t Start();
  void Stop();

 private:
  // One entry of the slot-index list: each concurrent callback holds a distinct index below X.
  struct SlotEntry {
    Platform::SLIST_ENTRY link;
    uint32_t index;
  };

  AsyncService() = default;
  static void OnCompletion(Platform::PTP_CALLBACK_INSTANCE instance, void* context, void* overlapped,
                           uint32_t ioResult, uintptr_t bytes, Platform::PTP_IO io);
  uint32_t Post(PortBuffer& buffer);
  void Handle(PortBuffer& buffer, uint32_t transferred, uint32_t slot);
  void ClosePort();
  void FreeSlots();

  PortRecord port_;
  Platform::PTP_IO io_ = nullptr;
  Platform::PTP_POOL pool_ = nullptr;
  Platform::TP_CALLBACK_ENVIRON environment_{};
  Platform::SLIST_HEADER* slots_ = nullptr;
  SlotEntry* entries_ = nullptr;
};

}  // namespace Z::QB
