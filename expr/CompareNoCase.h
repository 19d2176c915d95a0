#pragma once
// Letter-case-blind ordering of NUL-terminated texts, as the === operators and the _ci
// intersect functions use it. Each folds with the case routines of the run's Nano environment
// (ntdll's, looked up when the environment was made), or the system's when it has none.
#include <cstdint>

#include "hub/NanoEnvironment.h"

namespace Z::Str {

// Bytes upper-cased with "RtlUpperChar" (else CharUpperA) and compared as signed 8-bit values;
// the first difference decides, a text that ends first is the smaller. -1, 0 or 1. A null
// environment folds with the system routine.
int CompareNoCaseA(const Nano::Environment* environment, const char* left, const char* right);

// The same over UTF-16 units, upper-cased with "RtlUpcaseUnicodeChar" (else CharUpperW) and
// compared as unsigned 16-bit values. The texts need no alignment.
int CompareNoCaseW(const Nano::Environment* environment, const char16_t* left, const char16_t* right);

// One character of the ANSI code page upper- or lower-cased the same ways (lower case has no
// ntdll routine: always CharLowerA), and one UTF-16 unit lower-cased with
// "RtlDowncaseUnicodeChar" (else CharLowerW).
char UpperCharA(const Nano::Environment* environment, char c);
char LowerCharA(char c);
char16_t UpperCharW(const Nano::Environment* environment, char16_t c);
char16_t LowerCharW(const Nano::Environment* environment, char16_t c);

}  // namespace Z::Str
