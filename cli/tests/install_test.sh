#!/usr/bin/env bash
# Installs the build into a fresh temporary prefix and runs the installed launcher from an
# unrelated folder: every library and component must be found from the install tree alone.
set -euo pipefail
BUILD_DIR="$1"
prefix=$(mktemp -d /tmp/zelto-install.XXXXXX)
work=$(mktemp -d /tmp/zelto-elsewhere.XXXXXX)
home=$(mktemp -d /tmp/zelto-home.XXXXXX)
trap 'rm -rf "$prefix" "$work" "$home"' EXIT

cmake --install "$BUILD_DIR" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/zelto"
for c in policy supervision orchestrator console vindle tamsik quarantine sensor dravel; do
  test -f "$prefix/lib/libzelto_$c.so" || { echo "missing libzelto_$c.so in $prefix/lib"; exit 1; }
done

cd "$work"
HOME="$home" "$prefix/bin/zelto" --version
out=$(HOME="$home" "$prefix/bin/zelto" demo 2>"$work/log.txt")
echo "$out" | tail -3
grep -q "ALL OVRICK DEMOS PASSED" <<<"$out" || { echo "demo did not pass"; cat "$work/log.txt"; exit 1; }
for name in Stavel Vindle "Threat DB" Quarantine Dravel Sensor; do
  grep -q "✅ $name" "$work/log.txt" || { echo "component $name not reported present"; cat "$work/log.txt"; exit 1; }
done
# The terminal shield from the install tree: a saved policy, a pre-scan and a violation.
HOME="$home" "$prefix/bin/zelto" policy save web --from-text "Only browse github.com" >/dev/null
# A violation nobody answered: exit status 3.
status=0
out=$(HOME="$home" "$prefix/bin/zelto" shield run --policy web -- echo https://evil.example.org </dev/null) || status=$?
[ "$status" -eq 3 ] || { echo "shield run exited $status, expected 3: $out"; exit 1; }
grep -q "VIOLATION: Unauthorized access to evil.example.org" <<<"$out" || { echo "shield run: $out"; exit 1; }
echo "install test passed"
