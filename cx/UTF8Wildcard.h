#pragma once
// Wildcard matching of UTF-8 names and paths. In a pattern "?" stands for one code point, "*"
// for a run that holds no backslash, "**" (or more stars) for any run, and "&*" and "&?" for a
// literal star and question mark; an "&" before anything else is itself. There are no other
// escapes and no character classes.
#include <cstdint>

namespace Z::Str {

// Matches the text [textBegin, textEnd) against the pattern [patternBegin, patternEnd), folding
// case with the kit's own table when ignoreCase is set. One left-to-right pass that remembers
// the latest single-star and the latest double-star position only, so it is not a full search:
// "b\a" does not match "*?*". An empty text, a null bound and a text that ends inside a UTF-8
// sequence never match; nothing before textBegin or from textEnd on is read.
bool UTF8WildcardMatch(const char* textBegin, const char* textEnd, const char* patternBegin,
                       const char* patternEnd, bool ignoreCase);

}  // namespace Z::Str
