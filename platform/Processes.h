#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "platform/Time.h"

// Process handles and their times in the shape of the Windows calls. Two processes can be
// opened: the kit's own and the System process (id 4), which was created when the machine
// booted (platform/emu/BootTime.h).
namespace Platform {

enum : uint32_t {
  kProcessQueryLimitedInformation = 0x1000,
  kSystemProcessId = 4,
};

// A handle of the process, to be closed with CloseHandle; null with 87 for another id, a null
// access mask or an inheritable handle. CallFaults: "OpenProcess".
HANDLE OpenProcess(uint32_t desiredAccess, bool inheritHandle, uint32_t processId);
// The creation time, the exit time (zero: both processes live), and the time spent in kernel
// and user mode (zero for the System process). False with 6 for a handle that is no process,
// 87 for a missing out place. CallFaults: "GetProcessTimes".
bool GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime);

}  // namespace Platform
