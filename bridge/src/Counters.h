// The bridge's counters, written by its two threads (the local delivery
// thread on the way out, the network thread for everything else) and read
// from any. Each is one relaxed atomic: they are tallies that order nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "TarnwellMqttBridge.h"

namespace vrel::MqttBridge {

struct Counters {
    using Count = std::atomic<std::uint64_t>;
    std::atomic<bool> connected{false};
    Count exported{0};
    Count imported{0};
    Count droppedQueueFull{0};
    Count droppedDisconnected{0};
    Count droppedAtStop{0};
    Count droppedIncoming{0};
    Count unmappableOut{0};
    Count unmappableIn{0};
    Count refusedByBroker{0};
    Count echoesSuppressed{0};
    Count connects{0};
    Count reconnects{0};
    Count connectFailures{0};

    static void add(Count& count, std::uint64_t by = 1) noexcept { count.fetch_add(by, std::memory_order_relaxed); }
    static std::uint64_t read(const Count& count) noexcept { return count.load(std::memory_order_relaxed); }

    // Copies as much as the caller's structure holds (its `size`).
    void copyTo(vrel_MqttBridge_Counters& out, std::uint64_t queued) const noexcept;
};

}  // namespace vrel::MqttBridge
