#pragma once
#include "values/IProps.h"

namespace Z::Process {

// A string property of a process's props, "" when it is absent or of another type.
inline const char* PropsText(const Props::IProps* props, const char* name) {
  if (!props->IsType(Props::kTypeString, name)) return "";
  static const Props::View kEmpty{0, ""};
  const Props::View* view = props->GetString(name, nullptr, &kEmpty);
  return view != nullptr && view->data != nullptr ? view->Chars() : "";
}

}  // namespace Z::Process
