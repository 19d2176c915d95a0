#pragma once
#include <cstdint>

#include "cx/Formatter.h"
#include "sdk/Object.h"
#include "values/IValueWriter.h"

namespace Z {

// The one writer of the kit's JSON text: TAB indentation, one child per line, ASCII-only
// escapes, six-decimal doubles, byte blocks as "base64:" strings. Stateless: one object serves
// any number of calls, from any thread, each on its own value and stream.
class JSONValueWriter final : public Object<JSONValueWriter, IValueWriter> {
 public:
  static constexpr const char* kClassId = "Z.JSONValueWriter";
  // Deepest starting indentation, and deepest nesting of containers (the root counts).
  static constexpr uint64_t kMaxDepth = 1024;
  static constexpr uint32_t kMaxNesting = 1024;

  // A new writer with one reference, aggregated into `outer` when given; null without memory.
  static IObject* Create(IObject* outer = nullptr);

  // 0; 16 for a depth above 1024 or a kind above 8; 7 for nesting above 1024; 11 when the
  // stream refuses a write; 21 for a text that is not UTF-8 or a block that cannot be
  // encoded. What was written before a failure stays in the stream.
  uint32_t Write(const IValue* value, IO::IOutputStream* stream, uint64_t depth) override;

  // The same walk into any chunk target (memory, buffers); a refusing target gives 11.
  static uint32_t WriteTo(const IValue* value, CX::Str::FormatTarget& target, uint64_t depth);

 private:
  friend class Object<JSONValueWriter, IValueWriter>;
  JSONValueWriter() = default;
  ~JSONValueWriter() override = default;
};

}  // namespace Z
