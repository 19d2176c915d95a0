/*
 * Checks the arguments of the Windows trace calls and passes them to the one shared TraceSession,
 * which holds registrations and loggers. A provider registers first, takes its logger handle from
 * the enable buffer, then uses it to query level and flags and to send messages. Registration and
 * sending return error codes directly, while the three getters report failure through the last
 * error.
 */
#include "platform/Trace.h"

#include "platform/LastError.h"
#include "platform/emu/TraceSession.h"

namespace Platform {

using Emu::TraceSession;

uint32_t RegisterTraceGuidsW(WMIDPREQUEST callback, void* context, const GUID* controlGuid,
                             uint32_t guidCount, TRACE_GUID_REGISTRATION* traceGuids,
                             const char16_t* /*mofImagePath*/, const char16_t* /*mofResourceName*/,
                             TRACEHANDLE* registrationHandle) {
  if (callback == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
      (guidCount != 0 && traceGuids == nullptr)) {
    return kErrorInvalidParameter;
  }
  // The whole array is checked before registering, so a bad entry never leaves a registration
  // behind.
  for (uint32_t i = 0; i < guidCount; ++i) {
    if (traceGuids[i].guid == nullptr) return kErrorInvalidParameter;
  }
  const uint32_t status =
      TraceSession::Instance().Register(callback, context, *controlGuid, registrationHandle);
  if (status != kErrorSuccess) return status;
  // Each trace identifier gets a handle of its own; nothing here asks for it again.
  for (uint32_t i = 0; i < guidCount; ++i) {
    // Reached only after a successful registration. A registration handle of 16 with two
    // identifiers gives them 17 and 18.
    traceGuids[i].regHandle = reinterpret_cast<HANDLE>(*registrationHandle + i + 1);
  }
  return kErrorSuccess;
}

uint32_t UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
  return TraceSession::Instance().Unregister(registrationHandle);
}

TRACEHANDLE GetTraceLoggerHandle(void* buffer) {
  const auto* enable = static_cast<const TraceEnableBuffer*>(buffer);
  // The size must match exactly before the logger field is trusted as part of this layout.
  if (enable == nullptr || enable->size != sizeof(TraceEnableBuffer)) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidTraceHandle;
  }
  return enable->logger;
}

uint8_t GetTraceEnableLevel(TRACEHANDLE logger) {
  uint8_t level = 0;
  uint32_t flags = 0;
  // The lookup fills both values, so the flags are fetched here and dropped.
  if (!TraceSession::Instance().Lookup(logger, &level, &flags)) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  return level;
}

uint32_t GetTraceEnableFlags(TRACEHANDLE logger) {
  uint8_t level = 0;
  uint32_t flags = 0;
  if (!TraceSession::Instance().Lookup(logger, &level, &flags)) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  return flags;
}

// A disabled provider's handle is 0: refused before anything is measured or locked.
uint32_t TraceMessageData(TRACEHANDLE logger, uint32_t messageFlags, const GUID* messageGuid,
                          uint16_t messageNumber, const TraceDataPair* pairs, size_t count) {
  if (logger == 0 || logger == kInvalidTraceHandle) return kErrorInvalidHandle;
  if (messageGuid == nullptr || (count != 0 && pairs == nullptr)) return kErrorInvalidParameter;
  // The list ends at the first pair with a null address, and the count only bounds the search.
  // With three pairs and the third null, two are sent. A list without that end mark is refused,
  // which includes a count of 0.
  size_t closing = 0;
  while (closing < count && pairs[closing].address != nullptr) ++closing;
  if (closing == count) return kErrorInvalidParameter;
  return TraceSession::Instance().Send(logger, messageFlags, *messageGuid, messageNumber, pairs,
                                       closing);
}

}  // namespace Platform
