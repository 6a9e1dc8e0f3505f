#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds from its seed corpus (fuzz/corpus/<target>/).
# New inputs the fuzzer finds go to a working corpus in the build folder, never into the
# committed seeds; a crash, leak, timeout or broken property is saved under
# BUILD/fuzz-artifacts/<target>/ and fails the run. Prints one line per target.
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

failed=()
for t in "${targets[@]}"; do
  program="$build/bin/fuzz_$t"
  if [ ! -x "$program" ]; then
    echo "fuzz: $t: $program is missing" >&2
    failed+=("$t")
    continue
  fi
  work="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$(dirname "$log")"
  # One input may take at most 10 s and 2 GiB; inputs are kept small enough to reach the
  # parsers' limits but not to spend the run copying megabytes.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "fuzz: $t: clean, ${runs:-?} inputs in ${seconds} s"
  else
    echo "fuzz: $t: FAILED (exit $status), see $log and $artifacts" >&2
    grep -m5 -E "ERROR|SUMMARY|property broken|runtime error" "$log" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
