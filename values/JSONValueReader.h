#pragma once
#include <cstdint>

#include "cx/IInputStream.h"
#include "sdk/Object.h"
#include "values/IValueReader.h"

namespace Z {

// The one reader of the kit's JSON text: strict JSON through the foundation's SAX parser,
// duplicate keys refused, "base64:" strings taken back as byte blocks. Stateless: one object
// serves any number of calls, from any thread, each on its own value and stream.
class JSONValueReader final : public Object<JSONValueReader, IValueReader> {
 public:
  static constexpr const char* kClassId = "Z.JSONValueReader";

  // A new reader with one reference, aggregated into `outer` when given; null without memory.
  static IObject* Create(IObject* outer = nullptr);

  // 0, or 5 for every failure; the target keeps what was built before it.
  uint32_t Read(IValue* target, IO::IInputStream* stream) override;

  // The same over a foundation stream (memory reads of the kit); `expectedBytes`, the text's
  // length when known, sizes the first slab of a read into the kit's own value.
  static uint32_t ReadFrom(IValue* target, CX::IO::IInputStream* stream, uint64_t expectedBytes = 0);

 private:
  friend class Object<JSONValueReader, IValueReader>;
  JSONValueReader() = default;
  ~JSONValueReader() override = default;
};

}  // namespace Z
