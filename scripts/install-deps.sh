#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the packages and the
# benchmarks need. Idempotent: packages already present are skipped. Runs
# apt-get when root or when sudo works without a password; otherwise prints
# the command to run.
#
#   scripts/install-deps.sh            the test suite (and the libraries)
#   scripts/install-deps.sh library    the libraries only: compilers, CMake, Ninja, Boost's headers,
#                                      pkg-config, libmosquitto-dev, libssl-dev and libnats-dev
#   scripts/install-deps.sh packages   ... the libraries and the Debian packages with their API reference:
#                                      dpkg-dev, file, lintian, doxygen, man-db
#   scripts/install-deps.sh bench      the test suite's and ZeroMQ, moodycamel's queues and gnuplot
#   scripts/install-deps.sh windows    the test suite's and MinGW-w64 and Wine
#
# Debian's mosquitto and nats-server packages enable and start a system
# service (ports 1883 and 4222). The tests start servers of their own, so
# when this script installs either it keeps its service from starting and
# disables it; one installed before is left as it was.
set -euo pipefail

library=(g++ cmake ninja-build pkg-config libboost-dev libmosquitto-dev libssl-dev libnats-dev)
tests=(clang clang-format clang-tidy libclang-rt-14-dev libgtest-dev libgmock-dev binutils
       mosquitto mosquitto-clients openssl nats-server iproute2 nftables curl vde-switch vde-wirefilter)
packages=("${library[@]}")
[ $# -eq 0 ] && packages+=("${tests[@]}")
for group in "$@"; do
  case "$group" in
    library)  ;;
    tests)    packages+=("${tests[@]}") ;;
    packages) packages+=(dpkg-dev file lintian doxygen man-db) ;;
    bench)    packages+=("${tests[@]}" libzmq3-dev libconcurrentqueue-dev gnuplot-nox) ;;
    windows)  packages+=("${tests[@]}" g++-mingw-w64-x86-64 googletest wine wine64) ;;
    *) echo "install-deps.sh: unknown group '$group' (library, tests, packages, bench, windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  as_root=(sudo)
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

# Installing a package with a service now: no service may start while apt
# runs (an existing policy-rc.d is the administrator's and is kept), and the
# services the packages enabled are disabled afterwards.
services=()
for service in mosquitto nats-server; do
  [[ " ${missing[*]} " == *" $service "* ]] && services+=("$service")
done
policy=/usr/sbin/policy-rc.d
if [ ${#services[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by scripts/install-deps.sh for the length of one apt-get run.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

for service in "${services[@]}"; do
  if [ -d /run/systemd/system ]; then
    "${as_root[@]}" systemctl disable --now "$service.service" >/dev/null 2>&1 || true
  elif command -v update-rc.d >/dev/null; then
    "${as_root[@]}" invoke-rc.d "$service" stop >/dev/null 2>&1 || true
    "${as_root[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
  echo "install-deps.sh: the $service system service that came with the package is disabled" \
       "(the tests start their own); 'sudo systemctl enable --now $service' turns it on"
done
