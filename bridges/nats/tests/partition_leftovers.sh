#!/bin/bash
# A partition test SIGKILLed mid-run leaves its namespaces and the
# nats-servers inside them; the next run removes exactly those. Decoys that
# must stay: a namespace of the same prefix whose pid lives, and one of
# another prefix whose pid is dead, each with a process inside.
#   partition_leftovers.sh TEST_BINARY
# Exit 77 (skipped) without root, ip or nft.
set -u
binary=$1
[ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && command -v nft >/dev/null ||
  { echo "partition leftovers test skipped: needs root, ip and nft"; exit 77; }

passes=0
failures=0
check() { if (eval "$2"); then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi; }
# Running, not a zombie (a killed orphan may wait for its reaper).
alive() { local state; state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1); [ -n "$state" ] && [ "$state" != Z ]; }
# The nats-servers in a namespace.
pids_in() { for p in $(ip netns pids "$1" 2>/dev/null); do [ "$(cat /proc/$p/comm 2>/dev/null)" = nats-server ] && echo -n "$p "; done; }

# The run to kill: once its servers are up (bounded: 30 s).
"$binary" --gtest_filter='NatsPartition.Core*' >/dev/null 2>&1 &
victim=$!
servers=""
for _ in $(seq 300); do
  servers="$(pids_in "tmbp${victim}n0")$(pids_in "tmbp${victim}n1")$(pids_in "tmbp${victim}n2")"
  [ "$(echo $servers | wc -w)" -ge 3 ] && break
  sleep 0.1
done
sleep 1  # its hosts start too
kill -KILL "$victim"
wait "$victim" 2>/dev/null
left=$(ip netns list | grep -c "^tmbp${victim}[a-z]")
check "the killed run left its 6 namespaces (found $left)" '[ "$left" -eq 6 ]'
check "and its 3 nats-servers running inside them ($servers)" '[ "$(echo $servers | wc -w)" -eq 3 ] && for p in $servers; do alive $p || exit 1; done'

# Decoys, each with a process of its own inside.
sleep 60 </dev/null >/dev/null 2>&1 &
living=$!
decoys=("tmbp${living}s" "tmbq${victim}s")
inside=()
for name in "${decoys[@]}"; do
  ip netns add "$name"
  ip netns exec "$name" sleep 60 </dev/null >/dev/null 2>&1 &
  inside+=($!)
done

# The next run: its sweep (the fixture's cleanup test; every partition test starts with it).
start=$(date +%s%N)
"$binary" --gtest_filter='NatsPartitionSweep.*' | grep 'partition leftovers'
echo "swept in $(( ($(date +%s%N) - start) / 1000000 )) ms"
left=$(ip netns list | grep -c "^tmbp${victim}[a-z]")
check "the killed run's namespaces are gone (left: $left)" '[ "$left" -eq 0 ]'
check "its nats-servers are gone" 'for p in $servers; do ! alive $p || exit 1; done'
check "its cluster folder is gone" '[ ! -e "${TMPDIR:-/tmp}/tmbp-cluster-${victim}" ]'
check "the decoy namespaces stay" 'for n in "${decoys[@]}"; do ip netns list | grep -q "^$n\b" || exit 1; done'
check "the processes in them live" 'for p in "${inside[@]}" $living; do alive $p || exit 1; done'

for p in "${inside[@]}" "$living"; do kill "$p" 2>/dev/null; done
wait 2>/dev/null
for name in "${decoys[@]}"; do ip netns del "$name"; done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
