#pragma once
#include <gtest/gtest.h>

// Skips the rest of a test on the Windows build, saying why: what it checks is done by the
// system there (Wine under test), which does it differently or not at all.
#if defined(_WIN32)
#define ZSDK_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define ZSDK_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
