#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a bounded time, each from its seed corpus. The
# targets run side by side, as many at a time as ZSDK_FUZZ_JOBS says (default: half the
# processors, at most 8, so that their memory stays bounded), each for its whole time; a failure
# shows its log's end and fails the run once all have ended.
set -euo pipefail
out=$1
seconds=${2:-20}
half=$(( $(nproc) / 2 ))
[ "$half" -ge 1 ] || half=1
[ "$half" -le 8 ] || half=8
jobs=${ZSDK_FUZZ_JOBS:-$half}
root="$(cd "$(dirname "$0")/.." && pwd)"
logs=$(mktemp -d)
# What a target finds (crash-*, leak-*, timeout-*, oom-*) is kept beside the build, never in the
# folder the script was started from.
artifacts="$(cd "$out/.." && pwd)/artifacts"
mkdir -p "$artifacts"
trap 'rm -rf "$logs"' EXIT

# One target; its log stays behind (as $logs/<name>.failed) only when it fails.
fuzz_one() {
  local target=$1 name work seeds
  name=$(basename "$target")
  name=${name#fuzz_}
  work=$(mktemp -d)
  seeds="$root/fuzz/corpus/$name"
  local dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  if "$target" -artifact_prefix="$artifacts/$name-" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      "${dirs[@]}" >"$logs/$name.log" 2>&1; then
    echo "fuzz $name for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$logs/$name.log" || true)"
  else
    mv "$logs/$name.log" "$logs/$name.failed"
    echo "fuzz $name failed (what it found: $artifacts/$name-*)"
  fi
  rm -rf "$work" "$logs/$name.log"
}

running=0
for target in "$out"/fuzz_*; do
  [ -x "$target" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

failed=0
for log in "$logs"/*.failed; do
  [ -e "$log" ] || continue
  echo "== $(basename "$log" .failed)"
  tail -n 60 "$log"
  failed=1
done
exit "$failed"
