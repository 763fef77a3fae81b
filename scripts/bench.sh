#!/usr/bin/env bash
# Installs what is missing (ZeroMQ, Google Benchmark), builds the benchmark in
# Release and runs it: this library against ZeroMQ's inproc PUB/SUB.
#   scripts/bench.sh            full run: 10^6 messages, 5 repetitions
#   scripts/bench.sh --quick    a few seconds, 10^5 messages, 1 repetition
# Prints a table of medians and ratios; every figure goes to bench-results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target tmb_bench
exec build/bench/bench/tmb_bench "$@"
