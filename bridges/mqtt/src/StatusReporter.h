// Hands events to the host's status callback (StatusCallback.h), on the
// bridge's network thread only, and summarises drops and unmappable topics
// at most once a second instead of once per message. No text it builds
// holds a credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Counters.h"
#include "StatusCallback.h"
#include "TarnwellMqttBridge.h"

namespace vrel::MqttBridge {

class StatusReporter {
public:
    StatusReporter(vrel_MqttBridge_StatusCallback callback, void* userData) noexcept;

    void report(vrel_MqttBridge_Event event, const std::string& text) noexcept;

    // Reports what the counters gained since the last summary, if a second
    // has passed (or `now` is the last chance, at stop).
    void summarise(const Counters& counters, std::chrono::steady_clock::time_point now, bool last) noexcept;

private:
    const Bridges::StatusCallback<vrel_MqttBridge_Event> callback;
    std::chrono::steady_clock::time_point lastSummary{};
    std::uint64_t dropsReported = 0;
    std::uint64_t unmappableReported = 0;
};

}  // namespace vrel::MqttBridge
