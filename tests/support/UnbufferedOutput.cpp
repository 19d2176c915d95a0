// On Windows the C runtime buffers a test's output whole when it goes to a pipe, as under
// ctest: a program that dies before its exit would take every line it printed with it.
#if defined(_WIN32)
#include <cstdio>

namespace {

const bool gUnbuffered = [] {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}();

}  // namespace
#endif
