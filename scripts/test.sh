#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, and runs every test; then
# runs the concurrency tests under ThreadSanitizer, each fuzz target for a short while, and
# last the Windows build with every test under Wine (scripts/windows.sh).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh

echo "== asan: build and run every test"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# The leak checker can crash at exit on a dlclosed module's thread-local data when it intercepts
# __tls_get_addr; nothing the kit does needs that interception.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300

echo "== tsan: concurrency tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target concurrency_tests
# Several kernels map memory where TSan's shadow expects to; a fixed layout avoids that.
if [ -n "$(find build/tsan/out -maxdepth 1 -name 'tests_*_concurrency' -print -quit 2>/dev/null)" ]; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build/tsan -L concurrency --output-on-failure \
    -j "$jobs" --timeout 300
else
  echo "no concurrency tests yet"
fi

if command -v clang++-14 >/dev/null && [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz: each target briefly"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  scripts/fuzz.sh build/fuzz/out "${ZSDK_FUZZ_SECONDS:-20}"
fi
echo "== windows: zsdk.dll with MinGW-w64, every test under Wine"
scripts/windows.sh
echo "test.sh: all passed"
