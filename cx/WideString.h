#pragma once
// The kit's text types. Narrow text is UTF-8; wide text is UTF-16 in 16-bit units (char16_t),
// as on Windows, whatever the width of wchar_t on this platform.
#include <string>
#include <string_view>

#include "cx/WChar.h"
#include "sdk/STLAlloc.h"

namespace Z {

// Strings and containers of every component live on the "STL" heap (index 1).
using String = std::basic_string<char, std::char_traits<char>, ZMem::STLAlloc<char, 1>>;
using WString = std::basic_string<WChar, std::char_traits<WChar>, ZMem::STLAlloc<WChar, 1>>;
using WStringView = std::basic_string_view<WChar>;

}  // namespace Z
