#include "sdk/TypeTags.h"

namespace Z::Props {
namespace {

// The single types in code order; the arrays of codes 17 to 32 repeat them with "[]".
constexpr const char* kScalarNames[] = {"bool", "i8",  "u8",  "i16", "u16", "i32",  "u32", "i64",
                                        "u64",  "f32", "f64", "chr", "wchr", "str", "wstr", "bin"};

TypeTagTable MakeTypeTags() {
  TypeTagTable tags;
  tags.reserve(kTypeTagCount);
  tags.emplace_back("invalid:");
  for (const char* name : kScalarNames) tags.emplace_back(CX::String(name) + ":");
  for (const char* name : kScalarNames) tags.emplace_back(CX::String(name) + "[]:");
  return tags;
}

}  // namespace

// Function-local statics: made by the load order, or earlier by whoever asks first.
const TypeTagTable& TypeTags() {
  static const TypeTagTable tags = MakeTypeTags();
  return tags;
}

const CX::String& UnflaggedMark() {
  static const CX::String mark("*");
  return mark;
}

}  // namespace Z::Props
