#!/usr/bin/env bash
# Checks formatting (clang-format) of every C and C++ file and runs
# clang-tidy on the library's sources. Needs a configured dev build
# (compile_commands.json in build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
echo "=== clang-format"
# shellcheck disable=SC2086
clang-format --dry-run -Werror $files
echo "=== clang-tidy"
[ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null
sources=$(git ls-files 'src/*.cpp' 'bridges/*/src/*.cpp' | grep -v -e Windows)
jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
status=0
# shellcheck disable=SC2086
printf '%s\n' $sources | xargs -P "$jobs" -n 1 clang-tidy -p build/dev --quiet >"$log" 2>&1 || status=1
grep -v -E '^[0-9]+ warnings? generated\.$' "$log" || true
rm -f "$log"
[ "$status" -eq 0 ] && echo "lint passed"
exit "$status"
