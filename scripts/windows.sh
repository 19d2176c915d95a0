#!/usr/bin/env bash
# The Windows stage: installs the cross compilers and Wine when missing, builds the kit's
# dependencies from Debian's sources (kept under build/windows-deps), builds the windows preset
# (zsdk.dll, zsdk-host.exe, the test programs) and runs every test under Wine, the demo host
# among them (loading zsdk.dll from its own folder). One wineserver serves the whole run and is
# shut down at the end, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev tcl perl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Compilations are cached by paths relative to the checkout, so that clones share them.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

scripts/windows-deps.sh

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# The server binary itself: Debian's wineserver wrapper adds -p0, which would end the server
# as soon as it has no client and make each test program start one of its own, holding ctest's
# output pipe open until it goes.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || wine=$(command -v wine64)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver64)
# Wine's crash debugger would print a backtrace and then end the crashed program with status 0,
# which ctest counts as a pass; without it a crash ends the program with its exception code.
# ZSDK_WINE_BACKTRACES=1 keeps the debugger for a run that hunts a crash.
overrides="mscoree,mshtml="
[ "${ZSDK_WINE_BACKTRACES:-0}" = 1 ] || overrides="$overrides;winedbg.exe=d"
export WINEPREFIX="$root/build/windows/wine" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="$overrides"
mkdir -p "$WINEPREFIX"
# The prefix is made once; the server then stays up (-p) for every test program of the run.
# Wine's output goes to files, never to a pipe whose reader would wait for the server to exit.
stop_server() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_server EXIT
# Without Wine's 32-bit half wineboot complains and exits non-zero; the prefix is made all the same.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init </dev/null >"$root/build/windows/wineboot.log" 2>&1 || true
  "$wineserver" -w  # the registry files are written when the boot's server goes
  [ -f "$WINEPREFIX/system.reg" ] || { cat "$root/build/windows/wineboot.log"; echo "no Wine prefix"; exit 1; }
fi
stop_server  # a server left by an interrupted run of this prefix would not be persistent
"$wineserver" -p </dev/null >>"$root/build/windows/wineserver.log" 2>&1
# The first program of a session starts Wine's own services, which live as long as the server
# and keep the descriptors they were started with: started here, they hold a file, not the pipe
# of a test that ctest reads to its end.
"$wine" wineboot </dev/null >>"$root/build/windows/wineserver.log" 2>&1 || true

# Now and then, on a heavily loaded machine, a test program under Wine has ended at once (in
# 0.01 s, status not 0) without printing a line; the cause is not found (see docs/windows.md). Such a
# test gets one more run, and a failure that holds fails both. The tests that needed it are
# named at the end, so the retry hides nothing.
# Test discovery runs each program once under Wine, and the same early end has struck it too;
# a program whose listing failed is listed again (ctest keeps the listings that succeeded).
discovery=$root/build/windows/discovery.log
for attempt in 1 2 3; do
  if ctest --test-dir build/windows -N >"$discovery" 2>&1 </dev/null &&
     ! grep -q "Error running test executable" "$discovery"; then
    break
  fi
  if [ "$attempt" -eq 3 ]; then
    cat "$discovery"
    exit 1
  fi
  echo "windows: listing the tests failed, once more: $(grep -o "Path: '[^']*'" "$discovery" | head -n 1)"
done

log=$root/build/windows/ctest.log
rm -f "$log"
ctest --test-dir build/windows --output-on-failure -j "$jobs" --timeout 120 --repeat until-pass:2 \
  --output-log "$log" </dev/null
retried=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" | sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/\1/' || true)
if [ -n "$retried" ]; then
  echo "windows: passed only when run again: $(echo $retried)"
fi
