#pragma once
// The members that every rules document spells alike, read and written the one way: a rule's
// or a category's "priority", a rule's "mode", and the data "type" that test mode refuses.
#include <cstdint>

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Policy {

// An integer as it stands; a double truncated toward zero, INT64_MIN when it lies outside the
// i64 range; INT64_MAX when the member is absent or of another kind.
int64_t DocumentPriority(const IValue* priority);
// "disabled", "test" or "production", case-sensitive, into *mode; an absent member or one that
// is not a string means production. False for any other string.
bool DocumentMode(const IValue* mode, uint32_t* out);
// How documents write a mode: "production", "test", and "disabled" for any other value.
const char* ModeName(uint32_t mode);
// Data whose "type" names a filter or a notification ("filter", "notification",
// "syncnotification", without regard to ASCII case): what such a rule does cannot be tried
// out, so it has no test mode.
bool IsNonRuleData(const IValue* data);

}  // namespace Z::Policy
