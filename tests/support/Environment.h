#pragma once
#include <cstdlib>

// Sets and clears environment variables of the test process in the C runtime either backend
// has (POSIX setenv, or the Windows runtime's _putenv_s, which also sets the system's copy).
namespace TestSupport {

inline void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace TestSupport
