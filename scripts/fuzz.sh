#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds from its seed corpus (fuzz/corpus/<target>/),
# FUZZ_JOBS targets at a time (default: one per processor). New inputs the fuzzer finds go to
# a working corpus in the build folder, never into the committed seeds; a crash, leak, timeout
# or broken property is saved under BUILD/fuzz-artifacts/<target>/ and fails the run. Prints
# one line per target, in the order the targets are named.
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
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1

# Runs one target; its result line goes to BUILD/fuzz-logs/<target>.result and its exit
# status says whether it was clean.
fuzz_one() {
  local t=$1
  local program="$build/bin/fuzz_$t"
  local log="$build/fuzz-logs/$t.log"
  local result="$build/fuzz-logs/$t.result"
  if [ ! -x "$program" ]; then
    echo "fuzz: $t: $program is missing" >"$result"
    return 1
  fi
  local work="$build/fuzz-corpus/$t"
  local artifacts="$build/fuzz-artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  # One input may take at most 10 s and 2 GiB; inputs are kept small enough to reach the
  # parsers' limits but not to spend the run copying megabytes.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  local status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "fuzz: $t: clean, ${runs:-?} inputs in ${seconds} s" >"$result"
    return 0
  fi
  {
    echo "fuzz: $t: FAILED (exit $status), see $log and $artifacts"
    grep -m5 -E "ERROR|SUMMARY|property broken|runtime error" "$log"
  } >"$result"
  return 1
}

mkdir -p "$build/fuzz-logs"
declare -A pid_of
running=0
for t in "${targets[@]}"; do
  rm -f "$build/fuzz-logs/$t.result"
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
done

failed=()
for t in "${targets[@]}"; do
  wait "${pid_of[$t]}"
  status=$?
  if [ $status -eq 0 ]; then
    cat "$build/fuzz-logs/$t.result"
  else
    cat "$build/fuzz-logs/$t.result" >&2 2>/dev/null || echo "fuzz: $t: FAILED" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
