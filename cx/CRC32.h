#pragma once
// CRC-32 as used by zlib, PNG and Ethernet (reflected polynomial 0xEDB88320).
#include <cstdint>

namespace Z::Util {

// Checksums length bytes of data, continuing from previous: 0 starts a new checksum, and the
// result of one call passed as previous continues it over the next piece. A length of 0
// returns previous without touching data.
uint32_t CRC32(const void* data, uint64_t length, uint32_t previous);

}  // namespace Z::Util
