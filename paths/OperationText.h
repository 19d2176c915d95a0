#pragma once
#include <cstdint>
#include <cstring>

#include "cx/WideString.h"
#include "hub/IOperation.h"

namespace Z::Paths {

// A wide-string value of a driver operation, copied byte-wise: a record's wide texts need not
// be aligned. Empty when the value is missing or of another type.
inline WString WideValue(QB::IOperation* operation, uint64_t index) {
  WString text(operation->GetValueWStringLength(index), u'\0');
  if (!text.empty()) std::memcpy(text.data(), operation->GetValueWString(index), text.size() * sizeof(WChar));
  return text;
}

}  // namespace Z::Paths
