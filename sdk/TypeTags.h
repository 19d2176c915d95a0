#pragma once
// The tags of the tagged text form of property values, and the mark of an unflagged property.
// Both are made while the library loads (sdk/LoadOrder.h) and only read afterwards.
#include <cstdint>
#include <vector>

#include "cx/String.h"

namespace Z::Props {

inline constexpr uint32_t kTypeTagCount = 33;

// Made before the private heaps exist, so the table lives on the process heap.
using TypeTagTable = std::vector<CX::String, CX::ProcessHeapAlloc<CX::String>>;

// "invalid:" for code 0, then one tag per property type code 1 to 32 ("bool:" ... "bin:", then
// "bool[]:" ... "bin[]:"). Each ends with ':' and none begins another, so the first tag in
// code order that a text starts with is its only one.
const TypeTagTable& TypeTags();

// "*": stands before the tag of a property whose flag is 0.
const CX::String& UnflaggedMark();

}  // namespace Z::Props
