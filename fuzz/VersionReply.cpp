// The driver's version reply is outside input: whatever bytes it holds, the parse must stay
// inside the reply (copied to a block of exactly its size, so the address sanitizer sees any
// overrun) and its texts must fit in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "providers/Version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<uint8_t[]> reply(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(reply.get(), data, size);
  Z::PropsProvider::Version::VersionInfo info;
  uint8_t version = 0;
  if (!Z::PropsProvider::Detail::ParseVersionReply(reply.get(), size, info, version)) return 0;
  const size_t units = info.productName.size() + info.companyName.size() + info.fileDescription.size();
  if (version != 1 || units * 2 > 3 * size) std::abort();
  return 0;
}
