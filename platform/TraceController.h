#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Guid.h"
#include "platform/LastError.h"

// The controller side of the in-process trace session: what tests (and the ZSDK_TRACE setting)
// use to enable providers and to read what was sent.
namespace Platform {

// One message the sink took.
struct TraceRecord {
  GUID provider;  // control identifier of the sending provider
  GUID message;   // the message identifier (statement id)
  uint16_t number;
  uint32_t flags;        // message flags as sent
  uint8_t level;         // the provider's enable level when it was sent
  uint32_t enableFlags;  // and its enable flags
  uint64_t sequence;     // order in which the sink took messages, from 1
  uint32_t processId;
  uint32_t threadId;
  uint64_t time;  // 100 ns units since 1601
  std::vector<std::vector<uint8_t>> data;  // the bytes of each data pair
};

class TraceController {
 public:
  // Enables a provider, now or for when it registers; a registered provider's callback gets
  // request 4. Enabling again changes level and flags and keeps the logger handle. Returns the
  // callback's answer, 0 when the provider is not registered.
  static uint32_t Enable(const GUID& provider, uint8_t level, uint32_t flags);
  // Disables it (request 5 when registered); its logger handle stops working.
  static uint32_t Disable(const GUID& provider);
  static bool IsRegistered(const GUID& provider);

  static std::vector<TraceRecord> Records();
  static std::vector<TraceRecord> Records(const GUID& provider);
  static void Clear();

  // The next `count` messages that the sink would take are refused with `error` instead.
  static void Refuse(uint64_t count, uint32_t error = kErrorNotEnoughMemory);
  // Messages held at most (default 262144); beyond it the sink refuses with 8, as a session
  // out of buffers does.
  static void SetCapacity(size_t records);

  // The run-wide setting (environment variable ZSDK_TRACE): "level,flags", decimal or 0x hex,
  // enables every provider that the controller has not enabled or disabled itself. Null or
  // empty turns it off. False, with nothing changed, for a text that does not parse.
  static bool ApplySetting(const char* text);

  // Disables every provider (with request 5 where registered), drops the records, refusals,
  // capacity and run-wide setting. Registrations stay.
  static void Reset();
};

}  // namespace Platform
