/*
 * Looks up one setting, testing for null and for the key before it touches the member.
 */
#include "hub/ConfigSwitch.h"

#include "values/IValue.h"

namespace Z::QB {

int64_t ReadSwitch(const IValue* configuration, const char* key) {
  if (configuration == nullptr || key == nullptr || !configuration->IsObject()) return 1;
  if (!configuration->HasMember(key)) return 1;
  return configuration->Member(key)->GetInt(1);
}

}  // namespace Z::QB
