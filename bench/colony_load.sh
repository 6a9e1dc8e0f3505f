#!/usr/bin/env bash
# The colony under load: one nats-server, 50 simulated shields in one process (each with its own
# connection, node key and durable consumer), threat reports signed, checked and weighed as in
# the product, beside the same reports through plain NATS publish/subscribe (unsigned, no
# stream). Three runs:
#   1. 5,000 reports/s from 50 shields, all 50 reading: 250,000 deliveries/s asked of this
#      machine, which holds every shield at once; shows the throughput it reaches and the CPU
#      cost per delivery (the checks of 50 machines on 2 cores).
#   2. 5,000 reports/s from 50 shields, one reading: what each real shield sees at that colony
#      rate (a real shield checks only its own copy).
#   3. 100 reports/s from 50 shields, all 50 reading: 5,000 deliveries/s, latency to every node.
set -euo pipefail
BUILD_DIR="${BUILD_DIR:-build}"
LOAD="$BUILD_DIR/bin/zelto_colony_load"
if [ ! -x "$LOAD" ]; then
  echo "colony_load: $LOAD is not built" >&2
  exit 1
fi
echo "-- 1. 50 shields publish 5000/s, all 50 read"
"$LOAD" --nodes 50 --receivers 50 --rate 5000 --seconds 2 --drain 120
echo "-- 2. 50 shields publish 5000/s, one reads"
"$LOAD" --nodes 50 --receivers 1 --rate 5000 --seconds 5 --drain 60
echo "-- 3. 50 shields publish 100/s, all 50 read"
"$LOAD" --nodes 50 --receivers 50 --rate 100 --seconds 10 --drain 60
