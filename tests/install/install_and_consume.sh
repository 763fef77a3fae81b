#!/usr/bin/env bash
# Installs the built libraries into a temporary prefix, as a user installs
# them into a prefix of their own, and builds out-of-tree consumers against
# it the ways the README shows: find_package (with the MqttBridge component
# when the bridge was built), pkg-config, and as a subproject. None may need
# Boost. Programs must start the way the README says they do: CMake's with
# their RUNPATH, pkg-config's with an rpath or LD_LIBRARY_PATH.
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

bridge=OFF
[ -f "$libdir/libTarnwellMqttBridge.so.1.0.0" ] && bridge=ON
nats=OFF
[ -f "$libdir/libTarnwellNatsBridge.so.1.0.0" ] && nats=ON

# The bridges' common library, with either bridge: its SONAME, no .so link
# and no header (programs never link it), needed by each bridge, which
# finds it beside itself ($ORIGIN) wherever the prefix is.
if [ "$bridge" = ON ] || [ "$nats" = ON ]; then
  soname=$(objdump -p "$libdir/libTarnwellBridgeCommon.so.1.0.0" | awk '/SONAME/ {print $2}')
  [ "$soname" = "libTarnwellBridgeCommon.so.1" ] || { echo "common library SONAME is '$soname'"; exit 1; }
  test -L "$libdir/libTarnwellBridgeCommon.so.1"
  if [ -e "$libdir/libTarnwellBridgeCommon.so" ]; then echo "the common library has a .so link"; exit 1; fi
  if [ -n "$(find "$prefix" -name '*Common*.h*')" ]; then echo "a header of the common library is installed"; exit 1; fi
  for lib in "$libdir"/libTarnwell*Bridge.so.1.0.0; do
    objdump -p "$lib" | grep 'NEEDED *libTarnwellBridgeCommon.so.1$' >/dev/null || { echo "$lib does not need it"; exit 1; }
    objdump -p "$lib" | grep 'RUNPATH *\$ORIGIN$' >/dev/null || { echo "$lib has no RUNPATH \$ORIGIN"; exit 1; }
  done
fi

# find_package; the programs run with the RUNPATH CMake gave them.
cmake -S "$here/cmake_consumer" -B "$work/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DTMB_WITH_BRIDGE=$bridge -DTMB_WITH_NATS=$nats >/dev/null
cmake --build "$work/cmake_consumer" >/dev/null
env -u LD_LIBRARY_PATH "$work/cmake_consumer/consumer"

# Components behave as CMake users expect: an unknown one asked for makes
# the package not found, an optional one does not.
mkdir -p "$work/components"
for request in "REQUIRED COMPONENTS NoSuchPart:fails" "REQUIRED OPTIONAL_COMPONENTS NoSuchPart:finds"; do
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(c LANGUAGES C)\nfind_package(TarnwellMessageBroker CONFIG %s)\n' \
         "${request%:*}" >"$work/components/CMakeLists.txt"
  if cmake -S "$work/components" -B "$work/components/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
    outcome=finds
  else
    outcome=fails
  fi
  rm -rf "$work/components/build"
  [ "$outcome" = "${request#*:}" ] || { echo "find_package with ${request%:*} $outcome"; exit 1; }
done

# The MQTT bridge, when it was built: its own SONAME, the package's
# component and its pkg-config file.
if [ "$bridge" = ON ]; then
  soname=$(objdump -p "$libdir/libTarnwellMqttBridge.so.1.0.0" | awk '/SONAME/ {print $2}')
  [ "$soname" = "libTarnwellMqttBridge.so.1" ] || { echo "bridge SONAME is '$soname'"; exit 1; }
  env -u LD_LIBRARY_PATH "$work/cmake_consumer/bridge_consumer"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror "$here/cmake_consumer/bridge.c" -o "$work/pkgconfig_bridge" \
     $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs TarnwellMqttBridge)
  LD_LIBRARY_PATH="$libdir" "$work/pkgconfig_bridge"
fi

# The NATS bridge likewise, when it was built.
if [ "$nats" = ON ]; then
  soname=$(objdump -p "$libdir/libTarnwellNatsBridge.so.1.0.0" | awk '/SONAME/ {print $2}')
  [ "$soname" = "libTarnwellNatsBridge.so.1" ] || { echo "NATS bridge SONAME is '$soname'"; exit 1; }
  test -x "$work/cmake_consumer/nats_consumer" || { echo "no NATS bridge target in the package"; exit 1; }
  LD_LIBRARY_PATH="$libdir" "$work/cmake_consumer/nats_consumer"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/cmake_consumer/nats.c" -o "$work/pkgconfig_nats" \
     $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs TarnwellNatsBridge)
  LD_LIBRARY_PATH="$libdir" "$work/pkgconfig_nats"
fi

# pkg-config, the README's line: the loader does not know the prefix, so
# the program starts only with LD_LIBRARY_PATH or with an rpath.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$here/pkgconfig_consumer/main.c" -o "$work/pkgconfig_consumer" \
   $(pkg-config --cflags --libs TarnwellMessageBroker)
status=0
env -u LD_LIBRARY_PATH "$work/pkgconfig_consumer" >/dev/null 2>&1 || status=$?
[ "$status" -eq 127 ] || { echo "without rpath or LD_LIBRARY_PATH the program ended with $status, not 127"; exit 1; }
LD_LIBRARY_PATH="$libdir" "$work/pkgconfig_consumer"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$here/pkgconfig_consumer/main.c" -o "$work/pkgconfig_rpath" \
   $(pkg-config --cflags --libs TarnwellMessageBroker) -Wl,-rpath,"$(pkg-config --variable=libdir TarnwellMessageBroker)"
env -u LD_LIBRARY_PATH "$work/pkgconfig_rpath"
# The README's C program, built with the README's pkg-config line and an
# rpath, prints what the README shows under it.
readme=$(find "$build/tests/readme/snippets" -name 'snippet-*.c' 2>/dev/null | sort | head -n 1)
if [ -n "$readme" ]; then
  # shellcheck disable=SC2046
  cc "$readme" $(pkg-config --cflags --libs TarnwellMessageBroker) \
     -Wl,-rpath,"$(pkg-config --variable=libdir TarnwellMessageBroker)" -o "$work/readme_c"
  printed=$(env -u LD_LIBRARY_PATH "$work/readme_c")
  [ "$printed" = "$(cat "${readme%.c}.expected")" ] || { echo "the README's C program printed '$printed'"; exit 1; }
  echo "README's C program, built with pkg-config: $printed"
fi

# As a subproject of someone else's build.
cmake -S "$here/subproject_consumer" -B "$work/subproject" -G Ninja -DTMB_SOURCE_DIR="$here/../.." >/dev/null
cmake --build "$work/subproject" >/dev/null
"$work/subproject/consumer"
