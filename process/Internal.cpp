#include "process/Internal.h"

#include <new>

namespace Z::Process {

void Internal::Assign(WString& target, const WChar* text) {
  if (text == nullptr) {
    target.clear();
    return;
  }
  try {
    target.assign(text);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace Z::Process
