#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds two
# out-of-tree consumers against it: one with find_package, one with
# pkg-config. Neither may need Boost.
#   install_and_consume.sh <build dir> <this folder>
set -euo pipefail
build=$1
here=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libTarnwellMessageBroker.so' | head -n 1)")
echo "installed: $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')"
test -L "$libdir/libTarnwellMessageBroker.so"
test -L "$libdir/libTarnwellMessageBroker.so.1"
test -f "$libdir/libTarnwellMessageBroker.so.1.0.0"
soname=$(objdump -p "$libdir/libTarnwellMessageBroker.so.1.0.0" | awk '/SONAME/ {print $2}')
[ "$soname" = "libTarnwellMessageBroker.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
if grep -rIil boost "$prefix"; then echo "installed files refer to Boost"; exit 1; fi

cmake -S "$here/cmake_consumer" -B "$work/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake_consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake_consumer/consumer"

# The MQTT bridge, when it was built: its own SONAME, the package's target
# and its pkg-config file.
if [ -f "$libdir/libTarnwellMqttBridge.so.1.0.0" ]; then
  soname=$(objdump -p "$libdir/libTarnwellMqttBridge.so.1.0.0" | awk '/SONAME/ {print $2}')
  [ "$soname" = "libTarnwellMqttBridge.so.1" ] || { echo "bridge SONAME is '$soname'"; exit 1; }
  test -x "$work/cmake_consumer/bridge_consumer" || { echo "no bridge target in the package"; exit 1; }
  LD_LIBRARY_PATH="$libdir" "$work/cmake_consumer/bridge_consumer"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror "$here/cmake_consumer/bridge.c" -o "$work/pkgconfig_bridge" \
     $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs TarnwellMqttBridge)
  LD_LIBRARY_PATH="$libdir" "$work/pkgconfig_bridge"
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$here/pkgconfig_consumer/main.c" -o "$work/pkgconfig_consumer" \
   $(pkg-config --cflags --libs TarnwellMessageBroker)
LD_LIBRARY_PATH="$libdir" "$work/pkgconfig_consumer"

# As a subproject of someone else's build.
cmake -S "$here/subproject_consumer" -B "$work/subproject" -G Ninja -DTMB_SOURCE_DIR="$here/../.." >/dev/null
cmake --build "$work/subproject" >/dev/null
"$work/subproject/consumer"
