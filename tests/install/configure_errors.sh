#!/usr/bin/env bash
# A configure step that misses a dependency names the Debian package to
# install (and, for what only the tests or the bridge need, the option that
# leaves it out). Each dependency is hidden from CMake in turn.
#   configure_errors.sh <source dir>
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty"

failures=0
check() {
  local what=$1 expected=$2
  shift 2
  local output
  if output=$(env "$@" 2>&1); then
    echo "FAILED: configuring without $what succeeded"
    failures=$((failures + 1))
  elif ! grep -q -- "$expected" <<<"$output"; then
    echo "FAILED: configuring without $what did not say '$expected':"
    echo "$output" | tail -n 8
    failures=$((failures + 1))
  else
    echo "without $what: $(grep -m 1 -o -- "$expected.*" <<<"$output")"
  fi
  rm -rf "$work/build"
}
configure=(cmake -S "$source" -B "$work/build" -G Ninja)
check "Boost" "libboost-dev" "${configure[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON
check "GoogleTest" "libgtest-dev" "${configure[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
check "libmosquitto" "libmosquitto-dev" PKG_CONFIG_LIBDIR="$work/empty" "${configure[@]}" -DTMB_BUILD_TESTS=OFF
check "pkg-config" "Debian's pkg-config" "${configure[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DTMB_BUILD_TESTS=OFF
check "mosquitto" "mosquitto-clients" "${configure[@]}" "-DCMAKE_IGNORE_PATH=/usr/sbin;/sbin;/usr/local/sbin"
# The libraries alone need none of the tests' dependencies.
if ! "${configure[@]}" -DTMB_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null 2>&1; then
  echo "FAILED: a library-only configure (-DTMB_BUILD_TESTS=OFF) looked for GoogleTest"
  failures=$((failures + 1))
fi
exit "$failures"
