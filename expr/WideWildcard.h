#pragma once
// Wildcard matching of UTF-16 texts, the twin of Z::Str::UTF8WildcardMatch (cx/UTF8Wildcard.h)
// for wide operands: "?" one unit, "*" a run without a backslash, "**" (or more stars) any
// run, "&*" and "&?" a literal star and question mark. Unlike the UTF-8 pass it backtracks:
// on a mismatch the latest star takes one more unit.
#include <cstdint>

#include "hub/NanoEnvironment.h"

namespace Z::Str {

// Matches [textBegin, textEnd) against [patternBegin, patternEnd). With ignoreCase both sides
// are upper-cased unit by unit through the environment's routine (CharUpperW without one). A
// null bound or an empty text never matches; "**" matches any other text. A single star never
// takes a backslash, except one that ends the text when the star ends the pattern. The texts
// need no alignment and nothing outside the bounds is read.
bool WideWildcardMatch(const char16_t* textBegin, const char16_t* textEnd, const char16_t* patternBegin,
                       const char16_t* patternEnd, bool ignoreCase, const Nano::Environment* environment);

}  // namespace Z::Str
