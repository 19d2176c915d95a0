/*
 * Answers whether a value is in an array, or whether a pattern matches one of its texts. Call
 * picks a helper by id; the helper checks the pair of tags, reports through *taken whether it
 * accepts them, and Call turns a refusal into 16. The two membership helpers hand Search an
 * ordering callback suited to the element type, while MatchAny tries the elements one after
 * another. Nothing is kept between calls.
 */
#include "expr/IntersectFunction.h"

#include <type_traits>

#include "cx/UTF8Wildcard.h"
#include "expr/CastFunction.h"
#include "expr/CompareNoCase.h"
#include "expr/WideWildcard.h"

namespace Z::Expr {
namespace {

template <typename T>
int Order(T a, T b) {
  // Compared rather than subtracted, since a difference could overflow for int64 and has no sign
  // for uint64.
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Halving over the elements of an ascending array; order(i) is element i against the value.
template <typename OrderAt>
bool Search(uint64_t count, OrderAt order) {
  // A match can only lie in [low, high), so high moves to middle itself and low to one past it. In
  // {2, 5, 9}, looking for 9 tests 5, then 9. An empty array ends at once with false; in an
  // unordered one a value that is present can be missed.
  uint64_t low = 0;
  uint64_t high = count;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    const int o = order(middle);
    if (o == 0) return true;
    if (o < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

template <typename T>
bool SearchElements(const StackValue& array, T value) {
  return Search(ArrayCount(array), [&](uint64_t i) { return Order(LoadElement<T>(array.data, i), value); });
}

// The value converted to the element type of an integer array (112-119), then looked for with
// the element type's signedness.
bool SearchIntegers(const StackValue& array, const StackValue& value) {
  // The subtraction turns the array's tag into its element's scalar tag, which needs both runs of
  // tags to list the types in the same order. The casts below then fix the signedness: the byte
  // 0xFF is -1 among int8 elements and 255 among uint8 ones.
  const uint64_t v = ConvertScalar(array.tag - (kOpInt8Array - kOpInt8), value).value;
  switch (array.tag) {
    case kOpInt8Array: return SearchElements(array, static_cast<int8_t>(v));
    case kOpUInt8Array: return SearchElements(array, static_cast<uint8_t>(v));
    case kOpInt16Array: return SearchElements(array, static_cast<int16_t>(v));
    case kOpUInt16Array: return SearchElements(array, static_cast<uint16_t>(v));
    case kOpInt32Array: return SearchElements(array, static_cast<int32_t>(v));
    case kOpUInt32Array: return SearchElements(array, static_cast<uint32_t>(v));
    case kOpInt64Array: return SearchElements(array, static_cast<int64_t>(v));
    default: return SearchElements(array, v);  // kOpUInt64Array
  }
}

// A text, wide text or blob element against the value: length first, then the units, each
// folded by `fold` and ordered as Unit.
template <typename Unit, typename Fold>
int OrderTexts(const TextElement& element, const StackValue& value, Fold fold) {
  const uint16_t length = ArrayCount(value);
  // Length decides before content, so "b" comes before "aa"; the units are read only when the
  // lengths agree, which keeps the loop within both texts.
  if (element.length != length) return element.length < length ? -1 : 1;
  for (uint64_t i = 0; i < length; ++i) {
    using Stored = std::conditional_t<sizeof(Unit) == 1, char, char16_t>;
    // Both sides are folded, then cast to Unit, which decides how high units order: byte 0xE9 is
    // 233 as uint8_t but -23 as int8_t.
    const auto a = static_cast<Unit>(fold(LoadElement<Stored>(element.data, i)));
    const auto b = static_cast<Unit>(fold(LoadElement<Stored>(value.data, i)));
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

template <typename Unit, typename Fold>
bool SearchTexts(const StackValue& array, const StackValue& value, Fold fold) {
  return Search(ArrayCount(array),
                [&](uint64_t i) { return OrderTexts<Unit>(LoadTextElement(array, i), value, fold); });
}

constexpr auto kSame = [](auto unit) { return unit; };

// "intersect": false in *taken when the pairing is not one it takes.
bool Intersect(const StackValue& value, const StackValue& array, bool* taken) {
  *taken = true;
  if (array.tag >= kOpInt8Array && array.tag <= kOpUInt64Array) {
    // Any other value against an integer array skips the remaining branches and ends as not taken.
    if (value.tag >= kOpBool && value.tag <= kOpUInt64) return SearchIntegers(array, value);
  } else if (array.tag == kOpCharArray && value.tag == kOpChar) {
    return SearchElements(array, static_cast<int8_t>(value.value));
  } else if (array.tag == kOpWCharArray && value.tag == kOpWChar) {
    return SearchElements(array, static_cast<uint16_t>(value.value));
  } else if (array.tag == kOpStringArray && value.tag == kOpString) {
    return SearchTexts<uint8_t>(array, value, kSame);
  } else if (array.tag == kOpWStringArray && value.tag == kOpWString) {
    return SearchTexts<uint16_t>(array, value, kSame);
  } else if (array.tag == kOpBlobArray && value.tag == kOpBlob) {
    return SearchTexts<uint8_t>(array, value, kSame);
  }
  *taken = false;
  return false;
}

bool IntersectNoCase(const Nano::Environment* environment, const StackValue& value, const StackValue& array,
                     bool* taken) {
  *taken = true;
  if (array.tag == kOpCharArray && value.tag == kOpChar) {
    // Single characters fold to lower case, texts further down to upper case, and the two orders
    // differ: '_' (0x5F) comes before 'a' (0x61) but after 'A' (0x41). An array must ascend under
    // the fold used for its kind. {'B', 'a'} ascends as stored but not when folded, so a search
    // for 'b' tests 'a', moves right and misses.
    const auto wanted = static_cast<int8_t>(Str::LowerCharA(static_cast<char>(value.value)));
    return Search(ArrayCount(array), [&](uint64_t i) {
      return Order(static_cast<int8_t>(Str::LowerCharA(LoadElement<char>(array.data, i))), wanted);
    });
  }
  if (array.tag == kOpWCharArray && value.tag == kOpWChar) {
    const char16_t wanted = Str::LowerCharW(environment, static_cast<char16_t>(value.value));
    return Search(ArrayCount(array), [&](uint64_t i) {
      return Order(Str::LowerCharW(environment, LoadElement<char16_t>(array.data, i)), wanted);
    });
  }
  if (array.tag == kOpStringArray && value.tag == kOpString) {
    // Signed after upper-casing, as the case-blind text comparison orders bytes.
    return SearchTexts<int8_t>(array, value, [environment](char c) { return Str::UpperCharA(environment, c); });
  }
  if (array.tag == kOpWStringArray && value.tag == kOpWString) {
    // Unlike the byte texts above, folded wide units are ordered unsigned.
    return SearchTexts<uint16_t>(array, value,
                                 [environment](char16_t c) { return Str::UpperCharW(environment, c); });
  }
  *taken = false;
  return false;
}

bool MatchAny(const Nano::Environment* environment, const StackValue& pattern, const StackValue& array,
              bool ignoreCase, bool* taken) {
  // A pattern has no place in the array's order, so the elements are tried in turn until one
  // matches; here the array need not be sorted. An empty array is still taken and gives false, not
  // an error.
  const uint16_t count = ArrayCount(array);
  if (pattern.tag == kOpString && array.tag == kOpStringArray) {
    *taken = true;
    const auto* p = static_cast<const char*>(pattern.data);
    for (uint64_t i = 0; i < count; ++i) {
      const TextElement e = LoadTextElement(array, i);
      const auto* t = static_cast<const char*>(e.data);
      // The element is the text and the stack value the pattern; both are passed as begin and end,
      // the end coming from the stored length.
      if (Str::UTF8WildcardMatch(t, t + e.length, p, p + ArrayCount(pattern), ignoreCase)) return true;
    }
    return false;
  }
  if (pattern.tag == kOpWString && array.tag == kOpWStringArray) {
    *taken = true;
    const auto* p = static_cast<const char16_t*>(pattern.data);
    for (uint64_t i = 0; i < count; ++i) {
      const TextElement e = LoadTextElement(array, i);
      const auto* t = static_cast<const char16_t*>(e.data);
      if (Str::WideWildcardMatch(t, t + e.length, p, p + ArrayCount(pattern), ignoreCase, environment)) return true;
    }
    return false;
  }
  *taken = false;
  return false;
}

}  // namespace

uint32_t IntersectFunction::Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                                    uint8_t* maxArguments) {
  return ResolveName(FunctionNames(kFnIntersect, kFnIntersectWildcardNoCase), name, id, minArguments, maxArguments);
}

uint32_t IntersectFunction::CompileCall(uint16_t id, uint64_t, uint8_t argumentCount, Program* program) {
  // The ids 16 to 19 are contiguous, so two comparisons cover all four functions; 2 leaves the
  // call to the next object of the table.
  if (id < kFnIntersect || id > kFnIntersectWildcardNoCase) return 2;
  if (argumentCount != 2) return 16;
  return AppendCall(program, id, 2, 2, 2);
}

uint32_t IntersectFunction::Call(uint16_t id, uint64_t, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                                 StackValue* result) {
  // Checked before *result is written, so a call meant for another object leaves the slot
  // untouched.
  if (id < kFnIntersect || id > kFnIntersectWildcardNoCase) return 2;
  *result = BoolValue(false);
  // The depth test must come before CallArguments, whose depth - count would wrap around with
  // fewer than two values on the stack.
  if (argumentCount != 2 || depth < 2) return 16;
  const StackValue* arguments = CallArguments(stack, depth, 2);
  const Nano::Environment* environment = GetAllocator();
  bool taken = false;
  bool found = false;
  switch (id) {
    case kFnIntersect: found = Intersect(arguments[0], arguments[1], &taken); break;
    case kFnIntersectNoCase: found = IntersectNoCase(environment, arguments[0], arguments[1], &taken); break;
    // The range check above leaves only the two wildcard ids for this case, and they differ only
    // in ignoring case.
    default: found = MatchAny(environment, arguments[0], arguments[1], id == kFnIntersectWildcardNoCase, &taken); break;
  }
  // Separates a pair of kinds that is not supported, which ends the run with 16, from a search
  // that found nothing, which is a valid false with 0.
  if (!taken) return 16;
  *result = BoolValue(found);
  return 0;
}

}  // namespace Z::Expr
