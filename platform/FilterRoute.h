#pragma once
#include <cstdint>

#include "platform/FilterManager.h"
#include "platform/Handle.h"
#include "platform/IoCompletion.h"
#include "platform/ThreadPool.h"

// A stand-in for the filter driver, which takes the Filter Manager calls and every call on the
// handles and thread-pool I/O objects it issues. The Windows build's tests select the driver
// emulator with it (the system's Filter Manager library cannot reach an emulator, and Wine's is
// a stub); nothing else selects one, so without it every call goes to the system. The Linux
// backend runs over the emulator already and never asks.
namespace Platform {

class IFilterRoute {
 public:
  virtual ~IFilterRoute() = default;

  // The Filter Manager calls, answered as platform/FilterManager.h says (FilterGetDosName,
  // which takes no port, is not among them).
  virtual HRESULT Load(const char16_t* driverName) = 0;
  virtual HRESULT Connect(const char16_t* portName, HANDLE* port) = 0;
  virtual HRESULT Send(HANDLE port, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) = 0;
  virtual HRESULT ReadMessage(HANDLE port, FILTER_MESSAGE_HEADER* buffer, uint32_t size, OVERLAPPED* overlapped) = 0;
  virtual HRESULT Reply(HANDLE port, FILTER_REPLY_HEADER* reply, uint32_t size) = 0;

  // True for a handle the stand-in issued (also once closed); the calls below take only those.
  virtual bool Owns(HANDLE handle) const = 0;
  virtual bool Close(HANDLE handle) = 0;
  virtual HANDLE Associate(HANDLE file, HANDLE existingPort, uintptr_t key, uint32_t concurrency) = 0;
  virtual bool Cancel(HANDLE file, OVERLAPPED* overlapped) = 0;

  // Thread-pool I/O on its handles: objects of its own, which only it may be handed.
  virtual PTP_IO CreateIo(HANDLE file, PTP_WIN32_IO_CALLBACK callback, void* context,
                          PTP_CALLBACK_ENVIRON environment) = 0;
  virtual bool OwnsIo(PTP_IO io) const = 0;
  virtual void StartIo(PTP_IO io) = 0;
  virtual void CancelIo(PTP_IO io) = 0;
  virtual void WaitForIoCallbacks(PTP_IO io, bool cancelPending) = 0;
  virtual void CloseIo(PTP_IO io) = 0;
};

namespace TestHooks {
// Null gives the system's calls back. The route must outlive every handle it issued.
void RouteFilterCalls(IFilterRoute* route);
}  // namespace TestHooks

// The route in force, null when there is none.
IFilterRoute* FilterRoute();
// The route when it issued the handle or I/O object, else null.
IFilterRoute* FilterRouteOf(HANDLE handle);
IFilterRoute* FilterRouteOfIo(PTP_IO io);

}  // namespace Platform
