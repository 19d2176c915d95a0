// Reads any bytes as the binary form of properties from a block of exactly their size (so that
// a read past the end shows), then writes what was read and reads that back: the second writing
// must be the first byte for byte (so types, values and flags survived; NaNs compare unequal, so
// the bytes are the test, not Equals).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/MemoryIDs.h"
#include "values/PropsV1.h"

namespace {

TestSupport::MemoryIDs& Dictionary() {
  static TestSupport::MemoryIDs* ids = [] {
    auto* made = new TestSupport::MemoryIDs();
    for (uint16_t id = 1; id <= 12; ++id) made->Preset("p" + std::to_string(id), id);
    made->Preset("long.property.name", 0xFFFF);
    return made;
  }();
  return *ids;
}

std::vector<uint8_t> Write(const Z::Props::IProps* props) {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  if (props->ToBinary(&Dictionary(), &data, &size, false, nullptr, 0) != 0) std::abort();
  std::vector<uint8_t> bytes(data, data + (data != nullptr ? size : 0));
  props->FreeBinary(data);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Z::Props::PropsV1* first = Z::Props::PropsV1::Create();
  Z::Props::PropsV1* second = Z::Props::PropsV1::Create();
  if (first == nullptr || second == nullptr) std::abort();
  const uint32_t status = first->FromBinary(&Dictionary(), data, size, false);
  if (status != 0 && status != 4 && status != 11 && status != 16) std::abort();
  const std::vector<uint8_t> written = Write(first);
  if (second->FromBinary(&Dictionary(), written.data(), written.size(), false) != 0) std::abort();
  if (second->Count() != first->Count() || Write(second) != written) std::abort();
  first->Release();
  second->Release();
  return 0;
}
