#pragma once
#include <cstdint>

#include "platform/Guid.h"
#include "sdk/Object.h"
#include "values/IBinarySerializer.h"

namespace Z::Props {

// The binary form of property collections. Stateless: the collection makes one for each call
// and releases it afterwards; any number of calls may run at once.
class BinarySerializer final : public Object<BinarySerializer, IBinarySerializer> {
 public:
  static constexpr const char* kClassId = "Z.Props.BinarySerializer";

  // A new serialiser with one reference, or null without memory.
  static BinarySerializer* Create() { return Make(nullptr); }

  uint32_t SaveToFile(const IProps* collection, IIDs* dictionary, const char16_t* path) override;
  uint32_t SaveToFile(const IProps* collection, IIDs* dictionary, const char* path) override;
  uint32_t WriteToStream(const IProps* collection, IIDs* dictionary, IO::IOutputStream* stream,
                         bool onlyFlagged, const char* const* skipNames, uint64_t skipCount) override;
  uint32_t WriteToMemory(const IProps* collection, IIDs* dictionary, uint8_t** data, uint64_t* size,
                         bool onlyFlagged, const char* const* skipNames, uint64_t skipCount) override;
  uint32_t LoadFromFile(IProps* collection, IIDs* dictionary, const char16_t* path) override;
  uint32_t LoadFromFile(IProps* collection, IIDs* dictionary, const char* path) override;
  uint32_t ReadFromStream(IProps* collection, IIDs* dictionary, IO::IInputStream* stream) override;
  uint32_t ReadFromMemory(IProps* collection, IIDs* dictionary, const void* data, uint64_t size) override;
  uint32_t FreeBuffer(void* data) override;

 private:
  friend class Object<BinarySerializer, IBinarySerializer>;
  BinarySerializer() = default;
  ~BinarySerializer() override = default;
};

// Identifiers of the serialiser's trace messages (components area, information level),
// published with the build.
namespace BinaryTraceId {
using Platform::GUID;
// (name, status u32): a property whose name got no id, left out of the data
inline constexpr GUID kPropertyLeftOut{0x3F0B6C1E, 0x8D27, 0x4A5B, {0x9E, 0x61, 0x0C, 0x4F, 0xD2, 0x7A, 0x13, 0x88}};
// (id u16, status u32): a record whose id the dictionary does not know, dropped
inline constexpr GUID kRecordDropped{0xB5E2907D, 0x4C1A, 0x4F36, {0xA8, 0x0D, 0x6B, 0x92, 0xE4, 0x3C, 0x57, 0x21}};
}  // namespace BinaryTraceId

}  // namespace Z::Props
