#include "Counters.h"

namespace vrel::MqttBridge {
namespace {

// The list follows the public structure field for field: the first tally
// comes after `connected`, each next one 8 bytes on, `queued` last.
#define TMB_BRIDGE_OFFSET_ONE(name) offsetof(vrel_MqttBridge_Counters, name),
static_assert(Bridges::followsLayout({TMB_BRIDGE_COUNTERS(TMB_BRIDGE_OFFSET_ONE)},
                                     offsetof(vrel_MqttBridge_Counters, exported),
                                     offsetof(vrel_MqttBridge_Counters, queued)),
              "TMB_BRIDGE_COUNTERS must name every tally of vrel_MqttBridge_Counters before queued, in its order");
#undef TMB_BRIDGE_OFFSET_ONE
static_assert(firstCountersSize == 120, "the first layout of vrel_MqttBridge_Counters is 120 bytes");

}  // namespace

void Counters::copyTo(vrel_MqttBridge_Counters& out, std::uint64_t queued) const noexcept {
    vrel_MqttBridge_Counters to{};
    const Counters& from = *this;
    to.size = sizeof to;
    to.connected = connected.load(std::memory_order_relaxed) ? 1 : 0;
    TMB_BRIDGE_COUNTERS(TMB_TALLY_COPY)
    to.queued = queued;
    to.ownTrafficIgnored = read(ownTrafficIgnored);
    to.brokerInUse = brokerInUse.load(std::memory_order_relaxed);
    to.brokerCount = brokerCount.load(std::memory_order_relaxed);
    // An older caller's structure is a prefix of this one; its size stays.
    Bridges::writeLayout(to, out);
}

}  // namespace vrel::MqttBridge
