#include "StatusReporter.h"

namespace vrel::MqttBridge {
namespace {

std::uint64_t dropsOf(const Counters& c) noexcept {
    return Counters::read(c.droppedQueueFull) + Counters::read(c.droppedDisconnected) +
           Counters::read(c.droppedAtStop) + Counters::read(c.droppedIncoming);
}

std::uint64_t unmappableOf(const Counters& c) noexcept {
    return Counters::read(c.unmappableOut) + Counters::read(c.unmappableIn);
}

}  // namespace

StatusReporter::StatusReporter(vrel_MqttBridge_StatusCallback callback, void* userData) noexcept
    : callback(callback, userData) {}

void StatusReporter::report(vrel_MqttBridge_Event event, const std::string& text) noexcept {
    callback.report(event, text);
}

void StatusReporter::summarise(const Counters& counters, std::chrono::steady_clock::time_point now,
                               bool last) noexcept {
    if (!last && now - lastSummary < std::chrono::seconds(1)) return;
    lastSummary = now;
    try {
        const std::uint64_t drops = dropsOf(counters);
        if (drops != dropsReported) {
            report(vrel_MqttBridge_Dropped,
                   std::to_string(drops - dropsReported) + " message(s) dropped; in all: queue full " +
                       std::to_string(Counters::read(counters.droppedQueueFull)) + ", while disconnected " +
                       std::to_string(Counters::read(counters.droppedDisconnected)) + ", at stop " +
                       std::to_string(Counters::read(counters.droppedAtStop)) + ", incoming " +
                       std::to_string(Counters::read(counters.droppedIncoming)));
            dropsReported = drops;
        }
        const std::uint64_t unmappable = unmappableOf(counters);
        if (unmappable != unmappableReported) {
            report(vrel_MqttBridge_Unmappable,
                   std::to_string(unmappable - unmappableReported) +
                       " message(s) could not be carried; in all: local topics MQTT cannot carry " +
                       std::to_string(Counters::read(counters.unmappableOut)) +
                       ", MQTT messages outside the namespace or with a malformed payload " +
                       std::to_string(Counters::read(counters.unmappableIn)));
            unmappableReported = unmappable;
        }
    } catch (...) {
        // No memory for the text: the next summary tries again.
    }
}

}  // namespace vrel::MqttBridge
