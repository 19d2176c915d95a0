/*
 * Converts the priority, mode and type fields of a rule document into the values the policy code
 * works with. Missing or wrongly typed fields get a default; only an unknown mode text is refused.
 */
#include "policy/RuleDocumentFields.h"

#include <cstring>
#include <limits>

#include "policy/RuleMode.h"
#include "values/IValue.h"

namespace Z::Policy {
namespace {

bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  // Equal only if both texts ended together: "filter" against "filters" compares the terminator
  // with "s" and fails.
  return *a == *b;
}

}  // namespace

int64_t DocumentPriority(const IValue* priority) {
  if (priority == nullptr) return std::numeric_limits<int64_t>::max();
  if (priority->IsInt()) return priority->GetInt(0);
  if (!priority->IsDouble()) return std::numeric_limits<int64_t>::max();
  const double number = priority->GetDouble(0);
  // 2^63 is exact as a double; a NaN fails both tests.
  if (number >= -9223372036854775808.0 && number < 9223372036854775808.0) return static_cast<int64_t>(number);
  return std::numeric_limits<int64_t>::min();
}

bool DocumentMode(const IValue* mode, uint32_t* out) {
  if (mode == nullptr || !mode->IsString()) {
    *out = kModeProduction;
    return true;
  }
  const char* text = mode->GetString("");
  if (std::strcmp(text, "production") == 0) {
    *out = kModeProduction;
  } else if (std::strcmp(text, "test") == 0) {
    *out = kModeTest;
  } else if (std::strcmp(text, "disabled") == 0) {
    *out = kModeDisabled;
  } else {
    // `out` is left untouched here. Mode texts are case-sensitive, so "Test" is refused.
    return false;
  }
  return true;
}

// Any value other than production and test reads as "disabled".
const char* ModeName(uint32_t mode) {
  if (mode == kModeProduction) return "production";
  if (mode == kModeTest) return "test";
  return "disabled";
}

bool IsNonRuleData(const IValue* data) {
  if (data == nullptr || !data->IsObject()) return false;
  const IValue* type = data->Member("type");
  if (!type->IsString()) return false;
  const char* text = type->GetString("");
  return EqualIgnoringAsciiCase(text, "filter") || EqualIgnoringAsciiCase(text, "notification") ||
         EqualIgnoringAsciiCase(text, "syncnotification");
}

}  // namespace Z::Policy
