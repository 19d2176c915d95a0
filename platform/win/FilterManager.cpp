/*
 * Forwards the kit's Filter Manager calls to the system's user-mode functions, or to a test route
 * when one is in place. Loading and connecting have no port yet, so they ask for the current
 * route; sending, reading and replying look the route up from the port, so the handle decides
 * which side answers. The HRESULT of either side comes back unchanged.
 */
#include "platform/FilterManager.h"

#include "platform/FilterRoute.h"
#include "platform/win/Win32.h"

#include <fltuser.h>

// The Filter Manager's user-mode library. Wine's is a stub (its connect answers 0x80004001), so
// the tests route these calls to the driver emulator (platform/FilterRoute.h).
namespace Platform {

// The message pointers below are cast between the kit's and the system's headers without copying,
// so the build stops if the sizes differ.
static_assert(sizeof(::FILTER_MESSAGE_HEADER) == sizeof(FILTER_MESSAGE_HEADER));
static_assert(sizeof(::FILTER_REPLY_HEADER) == sizeof(FILTER_REPLY_HEADER));

HRESULT FilterLoad(const char16_t* driverName) {
  if (IFilterRoute* route = FilterRoute()) return route->Load(driverName);
  return ::FilterLoad(Win::W(driverName));
}

HRESULT FilterConnectCommunicationPort(const char16_t* portName, uint32_t options, const void* context,
                                       uint16_t contextSize, void* security, HANDLE* port) {
  // The route gets only the name and the slot for the port; options, context and security matter
  // to the system call alone.
  if (IFilterRoute* route = FilterRoute()) return route->Connect(portName, port);
  return ::FilterConnectCommunicationPort(Win::W(portName), options, context, contextSize,
                                          static_cast<SECURITY_ATTRIBUTES*>(security), port);
}

HRESULT FilterSendMessage(HANDLE port, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                          uint32_t* returned) {
  if (IFilterRoute* route = FilterRouteOf(port)) return route->Send(port, in, inSize, out, outSize, returned);
  DWORD done = 0;
  const HRESULT result = ::FilterSendMessage(port, const_cast<void*>(in), inSize, out, outSize, &done);
  // Written on failure too, where it is 0 unless the system stored a count.
  if (returned != nullptr) *returned = done;
  return result;
}

HRESULT FilterGetMessage(HANDLE port, FILTER_MESSAGE_HEADER* buffer, uint32_t size, OVERLAPPED* overlapped) {
  if (IFilterRoute* route = FilterRouteOf(port)) return route->ReadMessage(port, buffer, size, overlapped);
  return ::FilterGetMessage(port, reinterpret_cast<::FILTER_MESSAGE_HEADER*>(buffer), size,
                            reinterpret_cast<::OVERLAPPED*>(overlapped));
}

HRESULT FilterReplyMessage(HANDLE port, FILTER_REPLY_HEADER* reply, uint32_t size) {
  if (IFilterRoute* route = FilterRouteOf(port)) return route->Reply(port, reply, size);
  return ::FilterReplyMessage(port, reinterpret_cast<::FILTER_REPLY_HEADER*>(reply), size);
}

HRESULT FilterGetDosName(const char16_t* volumeName, char16_t* dosName, uint32_t dosNameChars) {
  return ::FilterGetDosName(Win::W(volumeName), Win::W(dosName), dosNameChars);
}

}  // namespace Platform
