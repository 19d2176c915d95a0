#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/Guid.h"
#include "platform/Handle.h"

// Software tracing in the form of the Windows trace calls: a provider registers with a control
// callback, a controller enables it with a level and a flag word, and messages are sent as
// (address, size) data pairs. Here the controller and the sink are in the process
// (platform/TraceController.h); nothing is recorded while a provider is disabled.
namespace Platform {

using TRACEHANDLE = uint64_t;
inline constexpr TRACEHANDLE kInvalidTraceHandle = ~TRACEHANDLE{0};

// Requests of the control callback.
enum : uint32_t { kWmiEnableEvents = 4, kWmiDisableEvents = 5 };

// Message flags of TraceMessage.
enum : uint32_t {
  kTraceMessageSequence = 1,
  kTraceMessageGuid = 2,
  kTraceMessageComponentId = 4,
  kTraceMessageTimestamp = 8,
  kTraceMessagePerformanceTimestamp = 16,
  kTraceMessageSystemInfo = 32,
};

// The control callback: (request, the context given at registration, buffer size, buffer) to a
// Windows error number. Request 4 hands a buffer that GetTraceLoggerHandle reads.
using WMIDPREQUEST = uint32_t (*)(uint32_t requestCode, void* context, uint32_t* bufferSize,
                                  void* buffer);

struct TRACE_GUID_REGISTRATION {
  const GUID* guid;
  HANDLE regHandle;  // set by the registration
};

// The buffer of an enable or disable request.
struct TraceEnableBuffer {
  uint32_t size;  // sizeof(TraceEnableBuffer)
  uint32_t reserved;
  TRACEHANDLE logger;
};

// Registers a provider; when a controller has enabled it already, the callback gets request 4
// before this returns. 0, or 87 for a missing callback, identifier or output, 183 when the
// identifier is registered already.
uint32_t RegisterTraceGuidsW(WMIDPREQUEST callback, void* context, const GUID* controlGuid,
                             uint32_t guidCount, TRACE_GUID_REGISTRATION* traceGuids,
                             const char16_t* mofImagePath, const char16_t* mofResourceName,
                             TRACEHANDLE* registrationHandle);
// 0, or 6 for a handle that is not registered. The controller's setting stays for a later
// registration.
uint32_t UnregisterTraceGuids(TRACEHANDLE registrationHandle);

// The logger handle of an enable request's buffer; kInvalidTraceHandle with 87 for another.
TRACEHANDLE GetTraceLoggerHandle(void* buffer);
// The level and flags the controller set for the logger handle; 0 with 6 for a handle that is
// not enabled (now).
uint8_t GetTraceEnableLevel(TRACEHANDLE logger);
uint32_t GetTraceEnableFlags(TRACEHANDLE logger);

struct TraceDataPair {
  const void* address;
  size_t size;
};

// The pairs up to the first one without an address are the message's data. 0 when the sink
// took the message; 6 for a logger handle that is not enabled, 87 for a missing identifier or a
// list without its closing pair, or the error the sink refused it with.
uint32_t TraceMessageData(TRACEHANDLE logger, uint32_t messageFlags, const GUID* messageGuid,
                          uint16_t messageNumber, const TraceDataPair* pairs, size_t count);

namespace TraceDetail {
template <typename Address, typename Size, typename... Rest>
void Collect(TraceDataPair* out, Address address, Size size, Rest... rest) {
  static_assert(std::is_pointer_v<Address> || std::is_null_pointer_v<Address>,
                "a trace data pair starts with an address");
  static_assert(std::is_integral_v<Size>, "a trace data pair ends with a size");
  *out = TraceDataPair{static_cast<const void*>(address), static_cast<size_t>(size)};
  if constexpr (sizeof...(Rest) > 0) Collect(out + 1, rest...);
}
}  // namespace TraceDetail

// TraceMessage(logger, flags, &id, number, &a, sizeof a, text, length + 1, nullptr, 0): the
// pairs are checked for their types, so a size passed as a narrower integer cannot be misread.
template <typename... Pairs>
uint32_t TraceMessage(TRACEHANDLE logger, uint32_t messageFlags, const GUID* messageGuid,
                      uint16_t messageNumber, Pairs... pairs) {
  static_assert(sizeof...(Pairs) >= 2 && sizeof...(Pairs) % 2 == 0,
                "TraceMessage takes (address, size) pairs ending with (nullptr, 0)");
  TraceDataPair data[sizeof...(Pairs) / 2];
  TraceDetail::Collect(data, pairs...);
  return TraceMessageData(logger, messageFlags, messageGuid, messageNumber, data,
                          sizeof...(Pairs) / 2);
}

}  // namespace Platform
