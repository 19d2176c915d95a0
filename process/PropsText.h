#pragma once
#include "values/IProps.h"

namespace Z::Process {

// A string property of a process's props, "" when it is absent or of another type; one look-up.
inline const char* PropsText(const Props::IProps* props, const char* name) {
  const Props::IProp* prop = props->GetProp(name, nullptr);
  if (prop == nullptr || prop->GetType() != Props::kTypeString) return "";
  const Props::View* view = prop->GetString(nullptr, nullptr);
  return view != nullptr && view->data != nullptr ? view->Chars() : "";
}

}  // namespace Z::Process
