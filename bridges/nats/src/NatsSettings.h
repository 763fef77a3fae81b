// A NATS bridge's configuration, checked and copied out of the caller's C
// structure before anything starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ExportQueue.h"
#include "TarnwellNatsBridge.h"

namespace vrel::NatsBridge {

struct Settings {
    std::vector<std::string> urls;
    bool jetStream = false;
    std::string subjectNamespace;
    std::vector<std::string> exportPrefixes;  // normalised, none covered by another
    std::vector<std::string> importPrefixes;  // likewise
    std::string clientName;
    std::size_t maxSubjectBytes = 0;
    std::size_t queueMaxMessages = 0;
    std::size_t queueMaxBytes = 0;
    Bridges::ExportQueue::Policy dropPolicy = Bridges::ExportQueue::Policy::dropNewest;
    std::size_t maxIncomingBytes = 0;
    std::size_t importMaxPending = 0;
    std::chrono::milliseconds pingInterval{0};
    std::chrono::milliseconds reconnectWait{0};
    int reconnectBufferBytes = 0;
    int pendingMessages = 0;
    bool sendAsap = true;
    std::string streamName;
    int streamReplicas = 0;
    std::chrono::seconds duplicateWindow{0};
    std::optional<std::string> durableName;
    std::chrono::milliseconds ackWait{0};
    std::size_t resendCapacity = 0;
    std::chrono::seconds forgetConsumerAfter{0};
    vrel_NatsBridge_StatusCallback statusCallback = nullptr;
    void* statusUserData = nullptr;

    // The nodes, sorted, comma-separated and without credentials, as the
    // import registry names the path (in texts, too).
    std::string endpoint() const;
};

// The defaults, as vrel_NatsBridge_defaultConfig hands them out.
void fillDefaults(vrel_NatsBridge_Config& config) noexcept;

// Checks `config` and copies it to `settings`. The reason it is refused, or nothing.
std::optional<std::string> readSettings(const vrel_NatsBridge_Config& config, Settings& settings);

}  // namespace vrel::NatsBridge
