#!/usr/bin/env bash
# `make bench`: every figure beside its baseline, measured in one run and printed as one table
# (bench/table.py). With --each, runs every benchmark program (build/bin/*_bench) and script
# (bench/*.sh) on its own instead, each printing its own figures, as before.
#   scripts/bench.sh [BUILD_DIR] [--each]
set -euo pipefail
BUILD_DIR="${1:-build}"
if [ "${2:-}" != "--each" ]; then
  exec python3 "$(dirname "$0")/../bench/table.py" "$BUILD_DIR"
fi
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
