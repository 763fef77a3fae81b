// The bridge's counters, written by its two threads (the local delivery
// thread on the way out, the network thread for everything else) and read
// from any: tallies that order nothing (Tallies.h).
//
// The public structure vrel_MqttBridge_Counters is the one list; the
// counters here are derived from it by TMB_BRIDGE_COUNTERS and checked
// against its layout at compile time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Tallies.h"
#include "TarnwellMqttBridge.h"
#include "VersionedLayout.h"

namespace vrel::MqttBridge {

// Every 64-bit tally of vrel_MqttBridge_Counters in the structure's order,
// but `queued`, which is the export queue's size at the moment of reading.
// X(name) for each.
// clang-format off
#define TMB_BRIDGE_COUNTERS(X) \
    X(exported) X(imported) X(droppedQueueFull) X(droppedDisconnected) X(droppedAtStop) X(droppedIncoming) \
    X(unmappableOut) X(unmappableIn) X(refusedByBroker) X(echoesSuppressed) X(connects) X(reconnects) \
    X(connectFailures)
// clang-format on

// The sizes of the layouts the library knows: the first, and the current
// one (which adds what follows `queued`).
inline constexpr std::size_t firstCountersSize = offsetof(vrel_MqttBridge_Counters, queued) + sizeof(std::uint64_t);
inline constexpr std::size_t currentCountersSize = sizeof(vrel_MqttBridge_Counters);
inline bool isKnownCountersSize(std::uint32_t size) noexcept {
    return Bridges::isKnownSize(size, {firstCountersSize, currentCountersSize});
}

struct Counters {
    using Count = Bridges::Count;
    // Relaxed like the tallies: a reader takes it as a snapshot's part.
    std::atomic<bool> connected{false};
    TMB_BRIDGE_COUNTERS(TMB_TALLY_ATOMIC)
    // Fields after `queued`, the current layout's additions.
    Count ownTrafficIgnored{0};
    // Which of the configured broker urls is in use or tried next (from 1),
    // of how many. Relaxed like the rest.
    std::atomic<std::uint32_t> brokerInUse{1};
    std::atomic<std::uint32_t> brokerCount{1};

    static void add(Count& count, std::uint64_t by = 1) noexcept { Bridges::add(count, by); }
    static std::uint64_t read(const Count& count) noexcept { return Bridges::read(count); }

    // Copies as much as the caller's structure holds: `out.size` must be a
    // known layout's size (isKnownCountersSize), which stays.
    void copyTo(vrel_MqttBridge_Counters& out, std::uint64_t queued) const noexcept;
};

}  // namespace vrel::MqttBridge
