#include "values/JSONValueReader.h"

#include "cx/SAXParser.h"
#include "sdk/ClassRegistry.h"
#include "sdk/Z2CXInputStream.h"
#include "values/SAXParserObserver.h"
#include "values/Value.h"
#include "values/ValueTreeBuilder.h"

namespace Z {
namespace {

const SDK::ClassRegistration kRegistration{JSONValueReader::kClassId, &JSONValueReader::Create};

// Includes stay off: no member name is taken for one.
constexpr uint64_t kMaxIncludeDepth = 16;

}  // namespace

IObject* JSONValueReader::Create(IObject* outer) { return Make(outer); }

uint32_t JSONValueReader::Read(IValue* target, IO::IInputStream* stream) {
  if (stream == nullptr) return 5;
  IO::Z2CXInputStream input(stream);
  return ReadFrom(target, &input);
}

// The kit's own values are built directly; any other implementation through its operations.
uint32_t JSONValueReader::ReadFrom(IValue* target, CX::IO::IInputStream* stream, uint64_t expectedBytes) {
  if (target == nullptr || stream == nullptr) return 5;
  CX::Data::JSON::SAXParser parser("", kMaxIncludeDepth, 0);
  if (Value* own = Value::Of(target)) {
    ValueTreeBuilder builder(own, expectedBytes);
    // Without its observer the parse would read nothing and succeed.
    if (!parser.AddObserver(&builder).IsOk()) return 5;
    const bool parsed = parser.Parse(stream).code == 0;
    builder.Finish();
    return parsed ? 0 : 5;
  }
  SAXParserObserver observer(target);
  if (!parser.AddObserver(&observer).IsOk()) return 5;
  return parser.Parse(stream).code == 0 ? 0 : 5;
}

}  // namespace Z
