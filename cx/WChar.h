#pragma once
// The kit's wide character: a UTF-16 code unit (16 bits), as on Windows, whatever the width of
// wchar_t on this platform. Interfaces that pass wide text need this alone.
namespace Z {

using WChar = char16_t;

}  // namespace Z
