#include "values/JSONValueReader.h"

#include "cx/SAXParser.h"
#include "sdk/ClassRegistry.h"
#include "sdk/Z2CXInputStream.h"
#include "values/SAXParserObserver.h"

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

uint32_t JSONValueReader::ReadFrom(IValue* target, CX::IO::IInputStream* stream) {
  if (target == nullptr || stream == nullptr) return 5;
  SAXParserObserver observer(target);
  CX::Data::JSON::SAXParser parser("", kMaxIncludeDepth, 0);
  parser.AddObserver(&observer);
  return parser.Parse(stream).code == 0 ? 0 : 5;
}

}  // namespace Z
