#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a bounded time, each from its seed corpus.
set -euo pipefail
out=$1
seconds=${2:-20}
root="$(cd "$(dirname "$0")/.." && pwd)"
for target in "$out"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  name=${name#fuzz_}
  work=$(mktemp -d)
  seeds="$root/fuzz/corpus/$name"
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    "${dirs[@]}" >"$work.log" 2>&1 || { tail -n 60 "$work.log"; echo "fuzz $name failed"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$work.log" || true
  rm -rf "$work" "$work.log"
done
