#pragma once
#include "cx/Utf8Conversion.h"
#include "cx/WideString.h"

namespace Z::IO {

// The UTF-16 text under which the kit's file streams open a UTF-8 path. A path that does not
// begin with a backslash gets the "\\?\" prefix, which lifts the length limit and turns off the
// system's path rewriting; it must then be absolute. Paths already prefixed, device and network
// paths, and host paths (a leading '/') are used as they are. A path that does not convert
// leaves an empty or partial text, which then fails to open.
inline void ToStreamPath(const char* path, Z::WString& out) {
  out.clear();
  if (path == nullptr) return;
  (void)Z::Str::UTF8ToWString(path, out);
  if (path[0] == '\0' || path[0] == '\\' || path[0] == '/') return;
  try {
    out.insert(0, u"\\\\?\\");
  } catch (...) {
    out.clear();
  }
}

}  // namespace Z::IO
