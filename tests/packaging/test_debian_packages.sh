#!/usr/bin/env bash
# Checks the Debian packages that `cpack --preset deb` built: lintian finds
# no error; names, relations, triggers and contents are what the README
# says; and C and CMake consumers build and run against what the packages
# hold, unpacked into a temporary root (dpkg-deb -x), with the manual pages
# readable by man.
#   test_debian_packages.sh <build dir (build/deb)> <source dir>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
consumers=$source/tests/install

deb() { ls "$build/$1"_*.deb; }
runtime=(libtarnwellmessagebroker1 libtarnwellmqttbridge1 libtarnwellnatsbridge1 libtarnwellbridgecommon1)
dev=(libtarnwellmessagebroker-dev libtarnwellmqttbridge-dev libtarnwellnatsbridge-dev)
for p in "${runtime[@]}" "${dev[@]}"; do
  [ "$(deb "$p" | wc -l)" -eq 1 ] || { echo "no single package $p in $build"; exit 1; }
done

echo "=== lintian, errors"
# shellcheck disable=SC2046
lintian --fail-on error $(for p in "${runtime[@]}" "${dev[@]}"; do deb "$p"; done)

echo "=== relations and contents"
has() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -- "$2" >/dev/null || { echo "$1 lacks $2"; exit 1; }; }
lacks() { if dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -- "$2" >/dev/null; then echo "$1 holds $2"; exit 1; fi; }
depends() { dpkg-deb -f "$(deb "$1")" Depends | grep -- "$2" >/dev/null || { echo "$1 does not depend on $2"; exit 1; }; }
for p in "${runtime[@]}" "${dev[@]}"; do
  has "$p" "usr/share/doc/$p/copyright$"
  has "$p" "usr/share/doc/$p/changelog.gz$"
done
for p in "${runtime[@]}"; do
  dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./triggers | grep -x "activate-noawait ldconfig" >/dev/null ||
    { echo "$p has no ldconfig trigger"; exit 1; }
  # The common library's interface is of one release: its shlibs ask for that version.
  relation=">="
  [ "$p" = libtarnwellbridgecommon1 ] && relation="="
  dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./shlibs | grep "$p ($relation " >/dev/null || { echo "$p has no shlibs"; exit 1; }
  depends "$p" "libc6 (>="   # computed from the shared object
  lacks "$p" "\.so$"
  lacks "$p" "usr/include"
done
has libtarnwellmessagebroker1 "libTarnwellMessageBroker.so.1.0.0$"
has libtarnwellmqttbridge1 "libTarnwellMqttBridge.so.1.0.0$"
depends libtarnwellmqttbridge1 "libmosquitto1"
depends libtarnwellmqttbridge1 "libtarnwellmessagebroker1"
has libtarnwellnatsbridge1 "libTarnwellNatsBridge.so.1.0.0$"
depends libtarnwellnatsbridge1 "libnats"
depends libtarnwellnatsbridge1 "libtarnwellmessagebroker1"
# Both bridges need the one common library, of their own version.
has libtarnwellbridgecommon1 "libTarnwellBridgeCommon.so.1.0.0$"
has libtarnwellbridgecommon1 "libTarnwellBridgeCommon.so.1$"
depends libtarnwellbridgecommon1 "libtarnwellmessagebroker1"
depends libtarnwellmqttbridge1 "libtarnwellbridgecommon1 (= "
depends libtarnwellnatsbridge1 "libtarnwellbridgecommon1 (= "
lacks libtarnwellbridgecommon1 "usr/share/man"
depends libtarnwellmessagebroker-dev "libtarnwellmessagebroker1 (= "
depends libtarnwellmqttbridge-dev "libtarnwellmqttbridge1 (= "
depends libtarnwellnatsbridge-dev "libtarnwellnatsbridge1 (= "
depends libtarnwellnatsbridge-dev "libnats-dev"
for f in usr/include/TarnwellMessageBroker.h usr/include/TarnwellMessageBroker.hpp "libTarnwellMessageBroker.so$" \
         TarnwellMessageBrokerConfig.cmake TarnwellMessageBrokerTargets.cmake pkgconfig/TarnwellMessageBroker.pc \
         man3/vrel_MessageBroker_publish.3.gz man3/vrel_MessageBroker_Ret.3.gz; do
  has libtarnwellmessagebroker-dev "$f"
done
for f in usr/include/TarnwellMqttBridge.h usr/include/TarnwellMqttBridge.hpp "libTarnwellMqttBridge.so$" \
         TarnwellMqttBridgeTargets.cmake pkgconfig/TarnwellMqttBridge.pc man3/vrel_MqttBridge_start.3.gz; do
  has libtarnwellmqttbridge-dev "$f"
done
for f in usr/include/TarnwellNatsBridge.h usr/include/TarnwellNatsBridge.hpp "libTarnwellNatsBridge.so$" \
         TarnwellNatsBridgeTargets.cmake pkgconfig/TarnwellNatsBridge.pc man3/vrel_NatsBridge_start.3.gz; do
  has libtarnwellnatsbridge-dev "$f"
done
# The common library's CMake targets go with the broker's package (both
# bridges' -dev packages need them); the package includes them with a bridge.
has libtarnwellmessagebroker-dev TarnwellBridgeCommonTargets.cmake
lacks libtarnwellmessagebroker-dev "vrel_MqttBridge"
lacks libtarnwellmessagebroker-dev "vrel_NatsBridge"
lacks libtarnwellmqttbridge-dev "vrel_NatsBridge"

echo "=== consumers against the broker's packages alone"
root=$work/root
for p in libtarnwellmessagebroker1 libtarnwellmessagebroker-dev; do dpkg-deb -x "$(deb "$p")" "$root"; done
libdir=$(dirname "$(find "$root" -name libTarnwellMessageBroker.so.1 | head -n 1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$consumers/pkgconfig_consumer/main.c" -o "$work/c_consumer" \
   $(pkg-config --cflags --libs TarnwellMessageBroker)
LD_LIBRARY_PATH=$libdir "$work/c_consumer"
cmake -S "$consumers/cmake_consumer" -B "$work/cmake_broker" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake_broker" >/dev/null
"$work/cmake_broker/consumer"
if cmake -S "$consumers/cmake_consumer" -B "$work/cmake_nobridge" -DCMAKE_PREFIX_PATH="$root/usr" -DTMB_WITH_BRIDGE=ON \
     >/dev/null 2>&1; then
  echo "COMPONENTS MqttBridge was found without the bridge's package"
  exit 1
fi

echo "=== consumers with the MQTT bridge's packages too"
for p in libtarnwellmqttbridge1 libtarnwellmqttbridge-dev libtarnwellbridgecommon1; do dpkg-deb -x "$(deb "$p")" "$root"; done
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$consumers/cmake_consumer/bridge.c" -o "$work/c_bridge" \
   $(pkg-config --cflags --libs TarnwellMqttBridge)
LD_LIBRARY_PATH=$libdir "$work/c_bridge"
cmake -S "$consumers/cmake_consumer" -B "$work/cmake_bridge" -DCMAKE_PREFIX_PATH="$root/usr" -DTMB_WITH_BRIDGE=ON >/dev/null
cmake --build "$work/cmake_bridge" >/dev/null
"$work/cmake_bridge/bridge_consumer"
if cmake -S "$consumers/cmake_consumer" -B "$work/cmake_nonats" -DCMAKE_PREFIX_PATH="$root/usr" -DTMB_WITH_NATS=ON \
     >/dev/null 2>&1; then
  echo "COMPONENTS NatsBridge was found without the NATS bridge's package"
  exit 1
fi

echo "=== consumers with the NATS bridge's packages too"
for p in libtarnwellnatsbridge1 libtarnwellnatsbridge-dev; do dpkg-deb -x "$(deb "$p")" "$root"; done
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$consumers/cmake_consumer/nats.c" -o "$work/c_nats" \
   $(pkg-config --cflags --libs TarnwellNatsBridge)
LD_LIBRARY_PATH=$libdir "$work/c_nats"
cmake -S "$consumers/cmake_consumer" -B "$work/cmake_nats" -DCMAKE_PREFIX_PATH="$root/usr" -DTMB_WITH_BRIDGE=ON \
      -DTMB_WITH_NATS=ON >/dev/null
cmake --build "$work/cmake_nats" >/dev/null
"$work/cmake_nats/nats_consumer"
# Both bridges in one program reach the one common library the packages hold.
ldd "$work/cmake_nats/nats_consumer" | grep "libTarnwellBridgeCommon.so.1 => $libdir/" >/dev/null ||
  { echo "the NATS consumer does not load the packaged common library"; exit 1; }

echo "=== manual pages"
export MANPATH=$root/usr/share/man MANWIDTH=100
for request in vrel_MessageBroker_publish:vrel_MessageBroker_publish vrel_MessageBroker_Ret_Exception:"attempted and failed" \
               vrel_MessageBroker_Subscriber:"int32_t id" vrel_MqttBridge_start:vrel_MqttBridge_start vrel_NatsBridge_start:vrel_NatsBridge_start \
               tarnwell_Session:tarnwell::Session; do
  page=${request%%:*}
  man "$page" 2>/dev/null | grep -i -- "${request#*:}" >/dev/null || { echo "man $page does not show '${request#*:}'"; exit 1; }
done
man vrel_MessageBroker_publish 2>/dev/null | grep -A 3 "vrel_MessageBroker_publish (const char" | head -n 4
echo "Debian packages: all checks passed"
