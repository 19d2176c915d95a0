#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# apt-get update runs only when something has to be installed, so a ready machine goes on at once.
set -euo pipefail

# Every stage of scripts/test.sh has its compiler here: g++ for the sanitizer builds, clang 14
# with its runtime libraries for the libFuzzer targets.
packages=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev pkg-config
  libsqlite3-dev libfmt-dev rapidjson-dev libdouble-conversion-dev libxxhash-dev
  libsnappy-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev liblua5.4-dev
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
