#!/usr/bin/env bash
# Installs what is missing, builds the library and the demo host program in
# Release, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh library
cmake --preset release -DTMB_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release --target tmb_demo
exec build/release/examples/tmb_demo
