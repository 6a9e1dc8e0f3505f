#!/usr/bin/env bash
# Supervised run throughput and /api/run/status latency; see run_supervision.py.
set -euo pipefail
exec python3 "$(dirname "$0")/run_supervision.py"
