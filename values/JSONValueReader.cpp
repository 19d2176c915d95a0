#include "values/JSONValueReader.h"

#include "cx/SAXParser.h"
#include "sdk/ClassRegistry.h"
#include "values/SAXParserObserver.h"

namespace Z {
namespace {

const SDK::ClassRegistration kRegistration{JSONValueReader::kClassId, &JSONValueReader::Create};

// Includes stay off: no member name is taken for one.
constexpr uint64_t kMaxIncludeDepth = 16;

}  // namespace

IObject* JSONValueReader::Create(IObject* outer) { return Make(outer); }

// Kit streams are not in the library yet: 20 until they are.
uint32_t JSONValueReader::Read(IValue*, IO::IInputStream*) { return 20; }

uint32_t JSONValueReader::ReadFrom(IValue* target, CX::IO::IInputStream* stream) {
  if (target == nullptr || stream == nullptr) return 5;
  SAXParserObserver observer(target);
  CX::Data::JSON::SAXParser parser("", kMaxIncludeDepth, 0);
  parser.AddObserver(&observer);
  return parser.Parse(stream).code == 0 ? 0 : 5;
}

}  // namespace Z
