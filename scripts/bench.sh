#!/usr/bin/env bash
# Installs what is missing (ZeroMQ, moodycamel's queues, gnuplot), builds the
# benchmarks in Release and runs them: this library against ZeroMQ's inproc
# PUB/SUB, Boost.Asio, moodycamel's queues and an SPSC ring, with its scaling
# curves; the matching step alone; then the MQTT bridge against a plain
# libmosquitto pair through a mosquitto of its own on 127.0.0.1, and the NATS
# bridge against a plain libnats pair on a 3-node cluster of its own (core
# and JetStream; skipped without libnats). Draws the
# run as an SVG that names it (date, commit, processor, cores, full or
# quick).
#   scripts/bench.sh            full run: 10^6 messages, 5 repetitions
#   scripts/bench.sh --quick    a minute or so: 10^5 messages, 1 repetition
# Prints tables of medians and of this library's advantage over each
# contender (higher is better), and the goals with a verdict each: met, not
# met, or not judged (every goal of a quick run). Every figure goes to
# bench-results.json, bench-matching-results.json,
# bench-bridge-results.json and bench-nats-results.json, with gnuplot data
# beside them, and the chart
# to bench-results.svg (--json FILE names the first; the others go beside
# it), and the run's description to bench-results-run.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target tmb_bench tmb_bench_matching tmb_bridge_bench
# The NATS benchmark is built with the NATS bridge (libnats and nats-server there).
nats=build/bench/bench/tmb_nats_bench
if cmake --build --preset bench --target help | grep -q tmb_nats_bench; then
  cmake --build --preset bench --target tmb_nats_bench
else
  echo "NATS bridge not built here (libnats missing): its benchmark skipped" >&2
  nats=
fi

quick=()
json=bench-results.json
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --json) json="$2"; shift ;;
  esac
  shift
done
dir="$(dirname "$json")"
stem="${json%.json}"

build/bench/bench/tmb_bench "${args[@]}"
build/bench/bench/tmb_bench_matching "${quick[@]}" --json "$dir/bench-matching-results.json"
build/bench/bench/tmb_bridge_bench "${quick[@]}" --json "$dir/bench-bridge-results.json"
if [ -n "$nats" ]; then
  "$nats" "${quick[@]}" --json "$dir/bench-nats-results.json"
fi
if [ ${#quick[@]} -gt 0 ]; then
  mode="quick run (10^5 messages, 1 repetition; goals not judged)"
else
  mode="full run (10^6 messages, medians of 5)"
fi
commit=$(git rev-parse --short HEAD 2>/dev/null || echo "no commit")
git diff --quiet HEAD 2>/dev/null || commit="$commit with uncommitted changes"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
run="$mode, $(date -u +%Y-%m-%d), commit $commit, ${cpu:-unknown processor}, $(nproc) cores"
echo "$run" >"$stem-run.txt"
gnuplot -e "core='$stem'; matching='$dir/bench-matching-results'; bridge='$dir/bench-bridge-results'; nats='$dir/bench-nats-results'; out='$stem.svg'; run='$run'" \
        scripts/plot-bench.gp
echo "run: $run"
echo "chart written to $stem.svg"
