// A bridge's configuration, checked and copied out of the caller's C
// structure before anything starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SharedParts.h"
#include "TarnwellMqttBridge.h"

namespace vrel::MqttBridge {

struct Settings {
    struct Broker {
        std::string host;
        int port = 0;
        // "host:port", an IPv6 host in brackets.
        std::string hostAndPort() const;
    };
    std::string host;  // the first broker's, from `url`
    int port = 0;
    std::vector<Broker> brokers;  // `url`'s, then the alternates', in turn
    bool tls = false;
    std::string topicNamespace;
    std::vector<std::string> exportPrefixes;  // normalised, none covered by another
    std::vector<std::string> importPrefixes;  // likewise
    std::string clientIdStem;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> tlsCaFile;
    std::optional<std::string> tlsCertFile;
    std::optional<std::string> tlsKeyFile;
    std::optional<std::string> tlsKeyPassword;  // never logged
    bool tlsSkipVerification = false;
    int qos = 0;
    std::uint32_t queueMaxMessages = 0;
    std::uint64_t queueMaxBytes = 0;
    ExportQueue::Policy dropPolicy = ExportQueue::Policy::dropNewest;
    std::uint32_t maxIncomingBytes = 0;
    std::uint32_t importMaxPending = 0;
    std::uint32_t maxTopicLevels = 0;
    std::uint32_t reconnectMinMs = 0;
    std::uint32_t reconnectMaxMs = 0;
    std::uint32_t keepAliveSeconds = 0;
    vrel_MqttBridge_StatusCallback statusCallback = nullptr;
    void* statusUserData = nullptr;
    std::uint32_t sessionExpirySeconds = 0;
    std::optional<std::string> clientId;  // fixed; else made from the stem

    // "mqtt://host:port" or "mqtts://host:port", as the url gave them.
    std::string endpoint() const;
};

// The sizes of the configuration's layouts the library knows: the first
// (up to statusUserData) and the current one.
std::size_t firstConfigSize() noexcept;
std::size_t currentConfigSize() noexcept;

// The defaults, as vrel_MqttBridge_defaultConfig hands them out.
void fillDefaults(vrel_MqttBridge_Config& config) noexcept;

// Checks `config` and copies it to `settings`. Returns the reason it is
// refused, or nothing. The texts name the field, never a secret's value.
std::optional<std::string> readSettings(const vrel_MqttBridge_Config& config, Settings& settings);

// "mqtt://host[:port]" or "mqtts://host[:port]"; an IPv6 host in brackets.
std::optional<std::string> parseUrl(const std::string& url, std::string& host, int& port, bool& tls);

}  // namespace vrel::MqttBridge
