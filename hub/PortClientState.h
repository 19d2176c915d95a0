#pragma once
// The port client's process-wide state, shared by its entries (PortLibrary.cpp) and its two
// message services (ScanService, AsyncService).
#include <atomic>
#include <cstdint>

#include "hub/PortLibrary.h"
#include "platform/FilterManager.h"
#include "platform/Native.h"
#include "platform/Synchronization.h"

namespace Z::QB {

// Windows error numbers the library produces itself.
enum : uint32_t {
  kPortErrorInvalidHandle = 6,
  kPortErrorNoMemory = 8,
  kPortErrorInvalidAccess = 12,
  kPortErrorInvalidData = 13,
  kPortErrorNotReady = 21,
  kPortErrorInvalidParameter = 87,
  kPortErrorAlreadyExists = 183,
  kPortErrorMoreData = 234,
  kPortErrorIoPending = 997,
  kPortErrorNotFound = 1168,
  kPortErrorInvalidIndex = 1413,
  kPortErrorUnknownKind = 1616,
  kPortErrorBadSize = 1816,
};

// One service's state record. States: idle, started, and the transition bit over either.
struct ServiceState {
  static constexpr uint32_t kIdle = 1;
  static constexpr uint32_t kStarted = 2;
  static constexpr uint32_t kTransition = 0x80000001;

  Platform::SRWLOCK lock;
  uint32_t state = kIdle;  // guarded by the lock
  uint32_t users = 0;      // guarded by the lock
};

struct CallbackSlot {
  std::atomic<PortCallback> function{nullptr};
  std::atomic<void*> context{nullptr};
};

class PortClientState {
 public:
  static PortClientState& Instance();

  ServiceState control;
  ServiceState scan;
  ServiceState async;

  // From the last control start.
  std::atomic<uint32_t> normalWorkers{0};  // W
  std::atomic<uint32_t> asyncLimit{0};     // X
  std::atomic<Platform::HANDLE> controlPort{nullptr};
  std::atomic<Platform::NtOpenFileFn> ntOpenFile{nullptr};
  std::atomic<Platform::NtCloseFn> ntClose{nullptr};

  CallbackSlot callbacks[3];  // kinds 1 to 3

  CallbackSlot& Callback(uint32_t kind) { return callbacks[kind - 1]; }
  void ClearCallback(uint32_t kind) {
    Callback(kind).function.store(nullptr, std::memory_order_release);
    Callback(kind).context.store(nullptr, std::memory_order_release);
  }

 private:
  PortClientState() = default;
};

// An HRESULT of the filter library as the library answers it: a Win32-facility value becomes
// its lower 16 bits, anything else stays.
inline uint32_t TranslateResult(Platform::HRESULT result) {
  const uint32_t value = static_cast<uint32_t>(result);
  return (value >> 16) == 0x8007 ? (value & 0xFFFF) : value;
}

inline bool IsLocalNumber(uint32_t number) { return number >= kLocalFirst && number <= kLocalLast; }

// Counts the caller as a control user while it makes a request: Ready() is false (and nothing
// counted) when the control side is not started. The use that brings the count to 0 stops the
// control side, as the last Uninit(0) would.
class ControlUse {
 public:
  ControlUse();
  ~ControlUse();
  ControlUse(const ControlUse&) = delete;
  ControlUse& operator=(const ControlUse&) = delete;
  bool Ready() const { return ready_; }

 private:
  bool ready_ = false;
};

// Sends a whole request (its header filled in) on the control port; the translated result.
uint32_t SendRequest(const void* request, uint32_t size, void* reply, uint32_t replySize, uint32_t* returned);
// Fills the request header.
void FillRequestHeader(void* request, uint32_t size, uint32_t command);
// An option write of the message services; results are not looked at.
void SendServiceOption(uint32_t number, uint64_t value);
// Closes and forgets the control handle and the ntdll addresses: the work of the control stop.
void StopControlSide();

}  // namespace Z::QB
