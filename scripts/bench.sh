#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs (build/bin/*_bench) and the scripts
# under bench/ (bench/*.sh). Each prints its own figures.
set -euo pipefail
BUILD_DIR="${1:-build}"
status=0
for b in "$BUILD_DIR"/bin/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
for s in bench/*.sh; do
  [ -f "$s" ] || continue
  echo "== $s"
  BUILD_DIR="$BUILD_DIR" bash "$s" || status=1
done
exit $status
