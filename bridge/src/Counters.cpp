/*
 * Gathers the tallies into a zeroed local structure, then copies that to the caller, cut to the
 * caller's size. The loads are separate and relaxed, so values changing meanwhile may not agree
 * with one another.
 */
#include "Counters.h"

#include <algorithm>
#include <cstring>

namespace vrel::MqttBridge {

void Counters::copyTo(vrel_MqttBridge_Counters& out, std::uint64_t queued) const noexcept {
    vrel_MqttBridge_Counters all{};
    all.size = sizeof all;
    all.connected = connected.load(std::memory_order_relaxed) ? 1 : 0;
    all.exported = read(exported);
    all.imported = read(imported);
    all.droppedQueueFull = read(droppedQueueFull);
    all.droppedDisconnected = read(droppedDisconnected);
    all.droppedAtStop = read(droppedAtStop);
    all.droppedIncoming = read(droppedIncoming);
    all.unmappableOut = read(unmappableOut);
    all.unmappableIn = read(unmappableIn);
    all.refusedByBroker = read(refusedByBroker);
    all.echoesSuppressed = read(echoesSuppressed);
    all.connects = read(connects);
    all.reconnects = read(reconnects);
    all.connectFailures = read(connectFailures);
    all.queued = queued;
    // An older caller's structure is a prefix of this one; its size stays.
    const std::uint32_t size = std::min<std::uint32_t>(out.size, sizeof all);
    std::memcpy(&out, &all, size);
    // The copy has just overwritten the caller's size with the full 136; a caller that passed 120
    // gets 120 back here.
    out.size = size;
}

}  // namespace vrel::MqttBridge
