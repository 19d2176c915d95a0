/*
 * Registers the library's trace provider, takes the controller's settings in a callback and sends
 * trace messages while counting their outcome. Register hands gControl to the system as the
 * callback's context, ControlCallback stores logger, level and flags there, and the senders read
 * the logger from it for each message. SendPairs is the counted path, while the start and
 * statistics messages go through SendUncounted and stay out of the totals.
 */
#include "cx/Wpp.h"

#include "platform/LastError.h"

namespace Z::Wpp {

namespace Detail {
ControlBlock gControl;
}  // namespace Detail

namespace {

using Detail::gControl;

// Registration and its identifier copy change only inside attach and detach; the handle is
// atomic because IsRegistered may be asked from anywhere.
std::atomic<uint64_t> gRegistration{0};
GUID gControlCopy{};
// Unregister reports both totals without resetting them, so they run on through a later
// registration.
std::atomic<uint64_t> gSent{0};
std::atomic<uint64_t> gFailed{0};

// The start message's data: the control identifier, the build's identifier and the value 8.
constexpr uint32_t kStartValue = 8;

void ClearControl(ControlBlock& block) {
  block.logger.store(0, std::memory_order_relaxed);
  block.level.store(0, std::memory_order_relaxed);
  block.flags.store(0, std::memory_order_relaxed);
}

// Sends without a test and without counting, as the start and statistics messages go.
void SendUncounted(const GUID& id, const TraceDataPair* pairs, size_t count) {
  // Room for three pairs and the closing one, which the start message uses up; a larger `count`
  // would overrun it.
  TraceDataPair data[4];
  for (size_t i = 0; i < count; ++i) data[i] = pairs[i];
  data[count] = TraceDataPair{nullptr, 0};
  Platform::TraceMessageData(gControl.logger.load(std::memory_order_relaxed), kMessageFlags, &id,
                             kMessageNumber, data, count + 1);
}

}  // namespace

void Register() {
  // The test and the store below are separate steps, so calls must not overlap.
  if (gRegistration.load(std::memory_order_relaxed) != 0) return;
  Platform::TRACE_GUID_REGISTRATION traceGuid{&kControlGuid, nullptr};
  Platform::TRACEHANDLE handle = 0;
  // ControlCallback may run before this call returns, so gControl has to be usable already; its
  // members start at zero.
  const uint32_t status = Platform::RegisterTraceGuidsW(&ControlCallback, &gControl, &kControlGuid,
                                                        1, &traceGuid, nullptr, nullptr, &handle);
  // The handle stays 0, so a later Register tries again and Unregister does nothing.
  if (status != Platform::kErrorSuccess) return;
  gRegistration.store(handle, std::memory_order_relaxed);
  gControlCopy = kControlGuid;
  // Reaches a trace only when a controller enabled the provider during the registration.
  const TraceDataPair start[] = {{&gControlCopy, sizeof(GUID)},
                                 {&kBuildGuid, sizeof(GUID)},
                                 {&kStartValue, sizeof(kStartValue)}};
  SendUncounted(kStartMessage, start, 3);
}

void Unregister() {
  const uint64_t handle = gRegistration.load(std::memory_order_relaxed);
  if (handle == 0) return;
  const uint64_t sent = gSent.load(std::memory_order_relaxed);
  const uint64_t failed = gFailed.load(std::memory_order_relaxed);
  const TraceDataPair statistics[] = {{&sent, sizeof(sent)}, {&failed, sizeof(failed)}};
  // Has to come before the provider is unregistered and gControl cleared, as the message needs the
  // logger handle.
  SendUncounted(kStatisticsMessage, statistics, 2);
  Platform::UnregisterTraceGuids(handle);
  gRegistration.store(0, std::memory_order_relaxed);
  gControlCopy = GUID{};
  ClearControl(gControl);
}

bool IsRegistered() { return gRegistration.load(std::memory_order_relaxed) != 0; }

uint32_t ControlCallback(uint32_t requestCode, void* context, uint32_t* /*bufferSize*/,
                         void* buffer) {
  auto* block = static_cast<ControlBlock*>(context);
  if (block == nullptr) return Platform::kErrorInvalidParameter;
  if (requestCode == Platform::kWmiEnableEvents) {
    // Comes first because level and flags are asked for by this handle.
    const Platform::TRACEHANDLE logger = Platform::GetTraceLoggerHandle(buffer);
    block->logger.store(logger, std::memory_order_relaxed);
    block->level.store(Platform::GetTraceEnableLevel(logger), std::memory_order_relaxed);
    block->flags.store(Platform::GetTraceEnableFlags(logger), std::memory_order_relaxed);
    return Platform::kErrorSuccess;
  }
  if (requestCode == Platform::kWmiDisableEvents) {
    ClearControl(*block);
    return Platform::kErrorSuccess;
  }
  return Platform::kErrorInvalidParameter;
}

uint64_t SentCount() { return gSent.load(std::memory_order_relaxed); }
uint64_t FailedCount() { return gFailed.load(std::memory_order_relaxed); }

bool SendPairs(const GUID& id, const TraceDataPair* pairs, size_t count) {
  // Refused before the copy: 16 pairs put the closing one in the last slot, data[16], and a 17th
  // would overrun the array.
  if (count > kMaxPairs) {
    gFailed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  TraceDataPair data[kMaxPairs + 1];
  for (size_t i = 0; i < count; ++i) data[i] = pairs[i];
  data[count] = TraceDataPair{nullptr, 0};
  const uint32_t status =
      Platform::TraceMessageData(gControl.logger.load(std::memory_order_relaxed), kMessageFlags,
                                 &id, kMessageNumber, data, count + 1);
  if (status == Platform::kErrorSuccess) {
    gSent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  gFailed.fetch_add(1, std::memory_order_relaxed);
  return false;
}

char* TraceString64(char* buffer, const char* name) {
  size_t length = 0;
  if (name != nullptr) {
    // The limit is tested first, so a name of 70 characters is read up to index 62 and its NUL
    // lands at index 63. A null name gives an empty text.
    while (length < kScopeNameMax && name[length] != '\0') {
      buffer[length] = name[length];
      ++length;
    }
  }
  buffer[length] = '\0';
  // The buffer is filled even with tracing off, because TraceString reads it at scope exit and
  // tracing may be enabled by then.
  if (IsEnabled(kLevelVerbose, kAreaScopes)) {
    const TraceDataPair text{buffer, length + 1};
    SendPairs(kScopeEntryMessage, &text, 1);
  }
  return buffer;
}

void TraceString(const char* buffer) {
  // Tested anew, so a scope during which tracing is switched can show only its entry or only its
  // exit.
  if (!IsEnabled(kLevelVerbose, kAreaScopes)) return;
  const TraceDataPair text{buffer, std::strlen(buffer) + 1};
  SendPairs(kScopeExitMessage, &text, 1);
}

}  // namespace Z::Wpp
