#!/usr/bin/env bash
# Installs what is missing (ZeroMQ, Google Benchmark), builds the benchmarks in
# Release and runs them: this library against ZeroMQ's inproc PUB/SUB, then
# the MQTT bridge against a plain libmosquitto pair through a mosquitto of
# its own on 127.0.0.1.
#   scripts/bench.sh            full run: 10^6 messages, 5 repetitions
#   scripts/bench.sh --quick    a few seconds, 10^5 messages, 1 repetition
# Prints tables of medians and ratios; every figure goes to
# bench-results.json and bench-bridge-results.json (--json FILE names the
# first; the second goes beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target tmb_bench tmb_bridge_bench
build/bench/bench/tmb_bench "$@"
quick=()
bridgeJson=bench-bridge-results.json
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --json) bridgeJson="$(dirname "$2")/bench-bridge-results.json"; shift ;;
  esac
  shift
done
build/bench/bench/tmb_bridge_bench "${quick[@]}" --json "$bridgeJson"
