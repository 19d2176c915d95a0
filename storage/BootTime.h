#pragma once
#include <cstdint>

namespace Z::Util {

// When the machine booted: the System process's creation time, in 100-nanosecond units since
// 1601; 0 when that process cannot be read. Unlike the clocks, it reads the same in every run
// until the next reboot.
uint64_t SystemBootFileTime();

}  // namespace Z::Util
