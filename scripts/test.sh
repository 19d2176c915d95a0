#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, and runs every test; then
# runs the concurrency tests under ThreadSanitizer, each fuzz target for a short while, and
# last the Windows build with every test under Wine (scripts/windows.sh).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh

# Compilations are cached by paths relative to the checkout, so that a fresh clone reuses what
# another one compiled (only the debug information's folder names could differ).
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1

# Each stage says how long it took, so that CI's time budget can be followed stage by stage.
stage_start=$SECONDS
stage_done() {
  echo "== $1 took $(( (SECONDS - stage_start) / 60 ))m$(( (SECONDS - stage_start) % 60 ))s"
  stage_start=$SECONDS
}

# A stage whose compiler is missing is skipped on a developer's machine, and fails CI.
have_compiler() {
  command -v "$1" >/dev/null && return 0
  if [ "${CI:-}" = "true" ]; then
    echo "test.sh: the $2 stage needs $1, which is missing" >&2
    exit 1
  fi
  echo "== $2: skipped, $1 is missing"
  return 1
}

if have_compiler g++ asan; then
  echo "== asan: build and run every test"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  # The leak checker can crash at exit on a dlclosed module's thread-local data when it
  # intercepts __tls_get_addr; nothing the kit does needs that interception.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300
  stage_done asan
fi

if have_compiler g++ tsan; then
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
  stage_done tsan
fi

if ls fuzz/*.cpp >/dev/null 2>&1 && have_compiler clang++-14 fuzz; then
  echo "== fuzz: each target briefly"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  scripts/fuzz.sh build/fuzz/out "${ZSDK_FUZZ_SECONDS:-10}"
  stage_done fuzz
fi
echo "== windows: zsdk.dll with MinGW-w64, every test under Wine"
scripts/windows.sh
stage_done windows
echo "test.sh: all passed"
