#!/usr/bin/env bash
# The launcher's task commands: `zelto task run` prints the task record as JSON on standard
# output and exits with the task's own status (128 + signal, 124 at the time limit, 3 when
# blocked, 1 when it could not start), and 2 on a usage error.
set -uo pipefail
ZELTO="$1"
work=$(mktemp -d /tmp/zelto-task-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

expect_record() {  # expected-status expected-exit args...
  local status="$1" code="$2"; shift 2
  HOME="$work" "$ZELTO" "$@" >"$work/out.json" 2>"$work/log.txt"
  local got=$?
  [ "$got" -eq "$code" ] || fail "$* exited $got, expected $code"
  python3 - "$work/out.json" "$status" <<'PY' || fail "$*: bad record: $(cat "$work/out.json")"
import json, sys
record = json.load(open(sys.argv[1]))
keys = ["task_id", "status", "task_type", "command", "start_time", "end_time",
        "duration_seconds", "output", "error", "threats_detected", "policy_used", "cell_id",
        "exit_code", "signal"]
assert list(record) == keys, list(record)
assert record["status"] == sys.argv[2], record
PY
  grep -q "^INFO | zelto.manager | \[task_" "$work/log.txt" || fail "$*: no task log on stderr"
}

expect_record COMPLETED 0 task run -- echo hello
grep -q '"output": "hello\\n"' "$work/out.json" || fail "echo output missing"
expect_record COMPLETED 7 task run -- sh -c 'exit 7'
grep -q '"exit_code": 7' "$work/out.json" || fail "exit code not recorded"
# Without "--" the task's own options are still its own.
expect_record COMPLETED 5 task run --timeout 20 sh -c 'exit 5' --timeout
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["command"] == ["sh", "-c", "exit 5", "--timeout"]' \
  "$work/out.json" || fail "command without -- cut: $(cat "$work/out.json")"
expect_record COMPLETED 137 task run -- sh -c 'kill -9 $$'
grep -q '"signal": 9' "$work/out.json" || fail "signal not recorded"
expect_record ERROR 1 task run --type web_scrape -- zelto-no-such-program
grep -q '"task_type": "web_scrape"' "$work/out.json" || fail "--type ignored"
expect_record KILLED 124 task run --timeout 0.2 -- sleep 30
grep -q 'Timeout exceeded: 0.2s' "$work/out.json" || fail "timeout finding missing"

# The time limit ends every process of the task, one that left its session included (skipped
# where this system cannot make an enclosure: the task is then refused, saying how to run it).
mark="1000.$$7"
HOME="$work" "$ZELTO" task run --timeout 0.5 -- sh -c "setsid sleep $mark & touch $work/started; wait" \
  >"$work/out.json" 2>"$work/log.txt"
got=$?
if [ "$got" -eq 124 ]; then
  [ -e "$work/started" ] || fail "the enclosed task never started its grandchild"
  for _ in $(seq 100); do pgrep -f "sleep $mark" >/dev/null || break; sleep 0.01; done
  ! pgrep -f "sleep $mark" >/dev/null || fail "a setsid grandchild outlived the time limit"
  expect_record COMPLETED 0 task run --no-sandbox -- echo plain
  grep -q '^\[ZELTO\] Not enclosed (--no-sandbox)' "$work/log.txt" || fail "--no-sandbox not said"
else
  [ "$got" -eq 1 ] || fail "enclosed task exited $got"
  grep -q 'The task cannot be enclosed: ' "$work/out.json" || fail "refusal without its reason"
  grep -q 'zelto task run --no-sandbox' "$work/log.txt" || fail "refusal without the way out"
fi

for args in "task run" "task run --timeout nan -- true" "task run --timeout x -- true" "task" \
    "task run --timeout 0 -- true" "task run --timeout -5 -- true" "task run --type bogus -- true"; do
  HOME="$work" "$ZELTO" $args >"$work/out.txt" 2>&1
  got=$?
  [ "$got" -eq 2 ] || fail "'$args' exited $got, expected 2"
done
echo "task cli test passed"
