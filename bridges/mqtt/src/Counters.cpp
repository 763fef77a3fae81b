#include "Counters.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vrel::MqttBridge {
namespace {

// The list above follows the public structure field for field: the first
// tally comes after `connected`, each next one 8 bytes on, `queued` last.
constexpr std::size_t firstTally = offsetof(vrel_MqttBridge_Counters, exported);
#define TMB_BRIDGE_NAME_ONE(name) #name,
constexpr const char* talliesNamed[] = {TMB_BRIDGE_COUNTERS(TMB_BRIDGE_NAME_ONE)};
#undef TMB_BRIDGE_NAME_ONE
constexpr std::size_t tallies = std::size(talliesNamed);
static_assert(offsetof(vrel_MqttBridge_Counters, queued) == firstTally + tallies * sizeof(std::uint64_t),
              "TMB_BRIDGE_COUNTERS must name every tally of vrel_MqttBridge_Counters before queued");
constexpr bool inStructureOrder() {
    std::size_t next = firstTally;
    bool ordered = true;
#define TMB_BRIDGE_CHECK_ONE(name)                                         \
    ordered = ordered && offsetof(vrel_MqttBridge_Counters, name) == next; \
    next += sizeof(std::uint64_t);
    TMB_BRIDGE_COUNTERS(TMB_BRIDGE_CHECK_ONE)
#undef TMB_BRIDGE_CHECK_ONE
    return ordered;
}
static_assert(inStructureOrder(), "TMB_BRIDGE_COUNTERS must follow vrel_MqttBridge_Counters' order");
static_assert(firstCountersSize == 120, "the first layout of vrel_MqttBridge_Counters is 120 bytes");

}  // namespace

bool isKnownCountersSize(std::uint32_t size) noexcept {
    return size == firstCountersSize || size == currentCountersSize;
}

void Counters::copyTo(vrel_MqttBridge_Counters& out, std::uint64_t queued) const noexcept {
    vrel_MqttBridge_Counters all{};
    all.size = sizeof all;
    all.connected = connected.load(std::memory_order_relaxed) ? 1 : 0;
#define TMB_BRIDGE_COPY_ONE(name) all.name = read(name);
    TMB_BRIDGE_COUNTERS(TMB_BRIDGE_COPY_ONE)
#undef TMB_BRIDGE_COPY_ONE
    all.queued = queued;
    all.ownTrafficIgnored = read(ownTrafficIgnored);
    all.brokerInUse = brokerInUse.load(std::memory_order_relaxed);
    all.brokerCount = brokerCount.load(std::memory_order_relaxed);
    // An older caller's structure is a prefix of this one; its size stays.
    const std::uint32_t size = std::min<std::uint32_t>(out.size, sizeof all);
    std::memcpy(&out, &all, size);
    out.size = size;
}

}  // namespace vrel::MqttBridge
