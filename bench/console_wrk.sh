#!/usr/bin/env bash
# Console request rate over loopback with one connection per request (wrk, 32 connections):
# GET /api/history holding 100 entries, and POST /api/scan/url. Target: at least 15,000
# requests per second with a 99th percentile latency under 5 ms on each route.
#   BUILD_DIR=build bash bench/console_wrk.sh     (DURATION=10s CONNECTIONS=32 THREADS=2)
set -euo pipefail
BUILD_DIR="${BUILD_DIR:-build}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-32}"
THREADS="${THREADS:-2}"
ZELTO="$BUILD_DIR/bin/zelto"
command -v wrk >/dev/null || { echo "console_wrk: wrk is not installed (make deps)"; exit 1; }
command -v curl >/dev/null || { echo "console_wrk: curl is not installed"; exit 1; }
[ -x "$ZELTO" ] || { echo "console_wrk: $ZELTO not built"; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home"
HOME="$work/home" "$ZELTO" dashboard --no-browser --port "${PORT:-18080}" >"$work/out" 2>&1 &
pid=$!
url=""
for _ in $(seq 1 100); do
  url="$(sed -n 's/^  URL:    //p' "$work/out")"
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out"; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "console_wrk: the console did not start"; cat "$work/out"; exit 1; }
# The whole token is only in the page.
token="$(curl -s "$url/" | sed -n 's/.*<meta name="session-token" content="\([^"]*\)">.*/\1/p' | head -1)"
[ -n "$token" ] || { echo "console_wrk: no token in the page"; exit 1; }

for i in $(seq 1 100); do
  curl -s -o /dev/null -H "X-Session-Token: $token" -H "Content-Type: application/json" \
    --data "{\"url\": \"https://example.com/page/$i\"}" "$url/api/scan/url"
done
entries="$(curl -s -H "X-Session-Token: $token" "$url/api/history" | grep -o '"timestamp"' | wc -l)"
echo "history entries: $entries"

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"url": "https://example.com/some/page?q=1"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Session-Token"] = os.getenv("ZELTO_TOKEN")
LUA

echo "-- GET /api/history (100 entries)"
wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency -H "Connection: close" \
  -H "X-Session-Token: $token" "$url/api/history"
echo "-- POST /api/scan/url"
ZELTO_TOKEN="$token" wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency \
  -H "Connection: close" -s "$work/post.lua" "$url/api/scan/url"
