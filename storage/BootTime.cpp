/*
 * Asks Windows for the System process's creation time through a briefly held handle, and answers 0
 * when either call fails.
 */
#include "storage/BootTime.h"

#include "platform/Handle.h"
#include "platform/Security.h"
#include "platform/Time.h"

namespace Z::Util {

uint64_t SystemBootFileTime() {
  // The limited query right is enough for GetProcessTimes.
  Platform::HANDLE system =
      Platform::OpenProcess(Platform::kProcessQueryLimitedInformation, false, Platform::kSystemProcessId);
  if (system == nullptr) return 0;
  uint64_t boot = 0;
  Platform::FILETIME creation{}, exit{}, kernel{}, user{};
  if (Platform::GetProcessTimes(system, &creation, &exit, &kernel, &user)) boot = Platform::FileTimeValue(creation);
  Platform::CloseHandle(system);
  return boot;
}

}  // namespace Z::Util
