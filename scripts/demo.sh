#!/usr/bin/env bash
# Installs what is missing, builds the kit and the demo host with the release preset, and runs
# the host: its steps on stdout; the kit's log goes to zsdk-demo.log beside the library. The host
# writes the script of operations the emulated driver reports (zsdk-demo.script) itself and names
# it in the driver's settings before it loads the kit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
echo "demo: building libzsdk.so and zsdk-host (release preset)"
cmake --preset release >/dev/null
if ! log=$(cmake --build --preset release -j "$(nproc)" --target zsdk zsdk-host 2>&1); then
  echo "$log"
  exit 1
fi
exec build/release/out/zsdk-host
