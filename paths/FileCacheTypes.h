#pragma once
// What a volume discovery reports: the report flags, its states, the counters record and the two
// plain callbacks a host may give instead of a handler object.
#include <cstdint>

#include "cx/WChar.h"
#include "platform/Time.h"

namespace Z::Props {
class IProps;
}  // namespace Z::Props

namespace Z::FileCache {

// Which walked files are reported, by "file.type".
namespace ReportFlags {
inline constexpr uint32_t kType2 = 1;
inline constexpr uint32_t kType3 = 2;
inline constexpr uint32_t kType1 = 4;
// Type 0 or none, and files known not to be images.
inline constexpr uint32_t kOther = 8;
}  // namespace ReportFlags

enum DiscoveryState : uint32_t {
  kCreated = 0,
  kRunning = 1,
  kCancelled = 2,
  kPaused = 3,
  kFinished = 4,
};

enum DiscoveryEvent : uint32_t {
  kEventStarted = 0,
  kEventFinished = 1,
  kEventCancelled = 2,
  kEventPaused = 3,
  kEventResumed = 4,
};

// Per file type: files, bytes, and those of them whose properties came from the cache.
struct TypeCounters {
  uint64_t files;
  uint64_t bytes;
  uint64_t cachedFiles;
  uint64_t cachedBytes;
};

// Written by the walking thread only; a reader on another thread may see it half updated.
struct Statistics {
  Platform::SYSTEMTIME startTime;  // UTC
  uint64_t elapsedMs;
  uint64_t files;
  uint64_t bytes;
  uint64_t peFiles;
  uint64_t peBytes;
  uint64_t cachedPeFiles;
  uint64_t cachedPeBytes;
  TypeCounters type2;
  TypeCounters type3;
  TypeCounters type1;
};
static_assert(sizeof(Statistics) == 16 + 19 * 8);

// Results of both callbacks are ignored.
using EventCallback = uint32_t (*)(uint32_t event, const Statistics* statistics, void* context);
using FileCallback = uint32_t (*)(const WChar* path, uint32_t fileType, Props::IProps* props,
                                  const Statistics* statistics, void* context);

}  // namespace Z::FileCache
