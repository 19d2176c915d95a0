/*
 * Registers trace providers, answers their queries for level and flags, and sends their messages,
 * choosing between the in-process session and the system each time. Callers hold only the
 * in-process registration handle; a shared map leads from it to the system's. System logger
 * handles become known when a provider's callback passes its buffer to GetTraceLoggerHandle, so
 * that call must come before the handle is used for queries or messages.
 */
#include "platform/Trace.h"

#include <map>
#include <set>
#include <utility>
#include <mutex>

#include "platform/emu/TraceSession.h"
#include "platform/win/Win32.h"

#include <evntrace.h>

// A provider registers twice: with the system's trace sessions, and with the in-process session
// that platform/TraceController.h drives for tests (Wine has no working trace sessions). The
// callback tells the two apart by the enable buffer it is handed; a logger handle that the
// in-process session knows goes there, any other to the system.
namespace Platform {
namespace {

using Emu::TraceSession;

// The most pairs one message can carry to the system. Raising it adds one more instantiated
// TraceMessage call per count.
constexpr size_t kMostPairs = 8;

struct SystemRegistrations {
  // Guards both containers, since providers may register, be enabled and send on different
  // threads.
  std::mutex mutex;
  std::map<TRACEHANDLE, ::TRACEHANDLE> byKit;  // in-process registration -> system registration
  std::set<TRACEHANDLE> loggers;               // handed to a callback by a system session
};

// The static is set up once even if several threads arrive here first together.
SystemRegistrations& Registrations() {
  static auto* registrations = new SystemRegistrations();  // providers unregister from late destructors
  return *registrations;
}

// Whether a system trace session handed out this logger handle.
bool SystemLogger(TRACEHANDLE logger) {
  SystemRegistrations& all = Registrations();
  std::lock_guard<std::mutex> lock(all.mutex);
  // The answer is copied out and the lock dropped on return, so callers do not hold it during the
  // system call that follows.
  return all.loggers.count(logger) != 0;
}

bool InProcessBuffer(const void* buffer) {
  // A buffer counts as in-process when its size member equals the size of TraceEnableBuffer
  // exactly. Null is ruled out before the member is read.
  return buffer != nullptr && static_cast<const TraceEnableBuffer*>(buffer)->size == sizeof(TraceEnableBuffer);
}

// Argument J of the variable list: the address of pair J / 2, then its size.
template <size_t J>
auto PairArgument(const TraceDataPair* pairs) {
  // J = 0 gives the address of pair 0, J = 1 its size, J = 4 the address of pair 2. The branch is
  // resolved at compile time because the two return types differ.
  if constexpr (J % 2 == 0) {
    return const_cast<void*>(pairs[J / 2].address);
  } else {
    return pairs[J / 2].size;
  }
}

// TraceMessage takes its pairs as variable arguments, so each count is a call of its own.
template <size_t... J>
uint32_t SendPairs(::TRACEHANDLE logger, uint32_t flags, const ::GUID* guid, uint16_t number,
                   [[maybe_unused]] const TraceDataPair* pairs, std::index_sequence<J...>) {
  // Two pairs expand to address, size, address, size, nullptr. The final null ends the list;
  // without it TraceMessage would read on past the arguments. With no pairs the expansion is empty
  // and pairs goes unused.
  return ::TraceMessage(logger, flags, guid, number, PairArgument<J>(pairs)..., nullptr);
}

// Turns a run-time count into a compile-time one by trying N = 0, 1, 2 and so on. A count of 3
// passes three instantiations, then sends at N = 3 with six argument indices.
template <size_t N = 0>
uint32_t SendToSystem(::TRACEHANDLE logger, uint32_t flags, const ::GUID* guid, uint16_t number,
                      const TraceDataPair* pairs, size_t count) {
  // Ends the recursion: a count of 9 or more matches no N and is refused here.
  if constexpr (N > kMostPairs) {
    return ERROR_INVALID_PARAMETER;
  } else {
    if (count == N) return SendPairs(logger, flags, guid, number, pairs, std::make_index_sequence<2 * N>());
    return SendToSystem<N + 1>(logger, flags, guid, number, pairs, count);
  }
}

}  // namespace

uint32_t RegisterTraceGuidsW(WMIDPREQUEST callback, void* context, const GUID* controlGuid,
                             uint32_t guidCount, TRACE_GUID_REGISTRATION* traceGuids,
                             const char16_t* mofImagePath, const char16_t* mofResourceName,
                             TRACEHANDLE* registrationHandle) {
  if (callback == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
      (guidCount != 0 && traceGuids == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  // The whole list is checked before anything is registered, so a bad entry leaves no half-made
  // registration behind.
  for (uint32_t i = 0; i < guidCount; ++i) {
    if (traceGuids[i].guid == nullptr) return ERROR_INVALID_PARAMETER;
  }
  // The in-process session goes first because the handle it gives is both the caller's handle and
  // the key of the map.
  const uint32_t status = TraceSession::Instance().Register(callback, context, *controlGuid, registrationHandle);
  if (status != ERROR_SUCCESS) return status;
  static_assert(sizeof(TRACE_GUID_REGISTRATION) == sizeof(::TRACE_GUID_REGISTRATION));
  ::TRACEHANDLE system = 0;
  // A refusal by the system is not passed on: the provider stays registered in-process and simply
  // gets no map entry. The mutex is not held during this call, since a callback run from it may
  // enter GetTraceLoggerHandle, which takes the same mutex.
  const ULONG registered = ::RegisterTraceGuidsW(
      reinterpret_cast<::WMIDPREQUEST>(callback), context, reinterpret_cast<const ::GUID*>(controlGuid), guidCount,
      reinterpret_cast<::TRACE_GUID_REGISTRATION*>(traceGuids), Win::W(mofImagePath), Win::W(mofResourceName),
      &system);
  if (registered == ERROR_SUCCESS) {
    SystemRegistrations& all = Registrations();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.byKit[*registrationHandle] = system;
  }
  return ERROR_SUCCESS;
}

uint32_t UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
  {
    SystemRegistrations& all = Registrations();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto it = all.byKit.find(registrationHandle);
    // There is no entry when the system refused the registration; only the in-process one is then
    // undone. The status returned is always the in-process session's.
    if (it != all.byKit.end()) {
      ::UnregisterTraceGuids(it->second);
      all.byKit.erase(it);
    }
  }
  return TraceSession::Instance().Unregister(registrationHandle);
}

TRACEHANDLE GetTraceLoggerHandle(void* buffer) {
  if (buffer == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidTraceHandle;
  }
  if (InProcessBuffer(buffer)) return static_cast<const TraceEnableBuffer*>(buffer)->logger;
  const TRACEHANDLE logger = ::GetTraceLoggerHandle(buffer);
  // Remembering the handle is what lets later queries and messages with it through to the system.
  // A repeated handle is stored once.
  if (logger != kInvalidTraceHandle) {
    SystemRegistrations& all = Registrations();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.loggers.insert(logger);
  }
  return logger;
}

uint8_t GetTraceEnableLevel(TRACEHANDLE logger) {
  uint8_t level = 0;
  uint32_t flags = 0;
  // A returned zero can be a real level; for a handle that neither side knows, it comes with
  // ERROR_INVALID_HANDLE as the last error.
  if (TraceSession::Instance().Lookup(logger, &level, &flags)) return level;
  if (SystemLogger(logger)) return ::GetTraceEnableLevel(logger);
  ::SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

uint32_t GetTraceEnableFlags(TRACEHANDLE logger) {
  uint8_t level = 0;
  uint32_t flags = 0;
  if (TraceSession::Instance().Lookup(logger, &level, &flags)) return flags;
  if (SystemLogger(logger)) return ::GetTraceEnableFlags(logger);
  ::SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

uint32_t TraceMessageData(TRACEHANDLE logger, uint32_t messageFlags, const GUID* messageGuid,
                          uint16_t messageNumber, const TraceDataPair* pairs, size_t count) {
  // Errors here are returned as the status and the last error is not set, unlike in the two
  // queries above.
  if (logger == 0 || logger == kInvalidTraceHandle) return ERROR_INVALID_HANDLE;
  if (messageGuid == nullptr || (count != 0 && pairs == nullptr)) return ERROR_INVALID_PARAMETER;
  // The list must end with a pair whose address is null, and its index is the number of real
  // pairs. For {a, 4}, {b, 8}, {null, 0} with count 3, closing becomes 2. Pairs after the null one
  // are ignored, and a count of zero is refused because it has no closing pair.
  size_t closing = 0;
  while (closing < count && pairs[closing].address != nullptr) ++closing;
  if (closing == count) return ERROR_INVALID_PARAMETER;
  uint8_t level = 0;
  uint32_t flags = 0;
  // The lookup serves only to learn whose handle this is; the level and flags it fills in are not
  // used.
  if (TraceSession::Instance().Lookup(logger, &level, &flags)) {
    return TraceSession::Instance().Send(logger, messageFlags, *messageGuid, messageNumber, pairs, closing);
  }
  if (!SystemLogger(logger)) return ERROR_INVALID_HANDLE;
  return SendToSystem(logger, messageFlags, reinterpret_cast<const ::GUID*>(messageGuid), messageNumber, pairs,
                      closing);
}

}  // namespace Platform
