#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped. Runs apt-get when root or
# when sudo works without a password; otherwise prints the command to run.
#
#   scripts/install-deps.sh            build + tests (the MQTT bridge's tests
#                                      start their own mosquitto; the
#                                      package's service is not used)
#   scripts/install-deps.sh bench      ... + ZeroMQ, moodycamel's queues and gnuplot
#   scripts/install-deps.sh windows    ... + MinGW-w64 and Wine
set -euo pipefail

packages=(cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-14-dev libboost-dev libgtest-dev libgmock-dev pkg-config binutils
          libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl)
for extra in "$@"; do
  case "$extra" in
    bench)   packages+=(libzmq3-dev libconcurrentqueue-dev gnuplot-nox) ;;
    windows) packages+=(g++-mingw-w64-x86-64 googletest wine wine64) ;;
    *) echo "install-deps.sh: unknown group '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  as_root=(sudo)
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
