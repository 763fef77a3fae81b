#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite:
#   1. g++, Debug, warnings as errors
#   2. formatting and clang-tidy (scripts/lint.sh)
#   3. the libraries alone as a user builds them (no test dependencies), their
#      API reference (no undocumented public symbol) and Debian packages:
#      lintian, and consumers built against what the packages hold
#   4. clang++, Debug, warnings as errors
#   5. AddressSanitizer + UndefinedBehaviorSanitizer
#   6. ThreadSanitizer
#   7. the interleave build (hooks at the hand-over points between threads),
#      then its concurrency and removal tests under three seeds
#   8. the four libFuzzer targets, TMB_FUZZ_SECONDS (30 s) each (clang, ASan + UBSan)
#   9. the benchmark, a quick run of it (figures are printed, goals not judged)
#  10. the Windows DLL, cross-built with MinGW-w64, its tests under Wine
# Pass --quick to run only the first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

quick=0
[ "${1:-}" = "--quick" ] && quick=1

jobs=$(nproc 2>/dev/null || echo 2)
run_preset() {
  local preset=$1
  echo "=== $preset: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

run_preset dev
if [ "$quick" -eq 0 ]; then
  scripts/lint.sh
  echo "=== deb: the libraries alone, the API reference, the Debian packages"
  scripts/install-deps.sh packages
  cmake --preset deb >/dev/null
  cmake --build --preset deb -j "$jobs"
  cpack --preset deb >/dev/null
  tests/packaging/test_debian_packages.sh build/deb .
  run_preset clang
  run_preset asan
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  run_preset tsan
  run_preset interleave
  for seed in 1 2 3; do
    echo "=== interleave: the concurrency and removal tests, seed $seed"
    TMB_INTERLEAVE_SEED=$seed ctest --preset interleave -L interleave -j "$jobs"
  done
  run_preset fuzz
  scripts/bench.sh --quick --json build/bench-quick.json
  scripts/install-deps.sh windows
  # One Wine server for the whole run: each test then starts in a fraction
  # of a second instead of seconds.
  export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-tarnwell}" WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  wineserver -p || true  # fails harmlessly when one is already running
  trap 'wineserver -k 2>/dev/null || true' EXIT
  # Set a fresh prefix up now, once, so no test pays for it.
  timeout 300 wineboot -i >/dev/null 2>&1 || echo "wineboot -i failed; the first test will set the prefix up" >&2
  run_preset windows
fi
echo "=== all test runs passed"
