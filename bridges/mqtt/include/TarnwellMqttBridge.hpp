/// @file TarnwellMqttBridge.hpp
/// @brief C++ face of TarnwellMqttBridge: header-only, built on the C functions of
/// TarnwellMqttBridge.h, in the style of TarnwellMessageBroker.hpp.
///
/// @code
///   tarnwell::Session session;
///   tarnwell::MqttBridge::Config config;
///   config.url = "mqtt://127.0.0.1:1883";
///   config.topicNamespace = "plant";
///   config.exportPrefixes = {"sensors"};
///   config.importPrefixes = {"commands"};
///   tarnwell::MqttBridge bridge(config);   // connects in the background
///   ...                                    // the destructor stops it (2 s drain)
/// @endcode
///
/// Errors are exceptions: tarnwell::BridgeError carries the result code and
/// the library's text. Destroy (or stop) the bridge before its session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TarnwellMqttBridge.h"

namespace tarnwell {

/// A bridge call that did not succeed, with its result code and the library's text.
class BridgeError : public std::runtime_error {
public:
    /// @param code the call's result
    /// @param text the library's text
    BridgeError(vrel_MqttBridge_Ret code, const std::string& text) : std::runtime_error(text), resultCode(code) {}
    /// @return vrel_MqttBridge_Ret_Refused or vrel_MqttBridge_Ret_Failure
    vrel_MqttBridge_Ret code() const noexcept { return resultCode; }

private:
    vrel_MqttBridge_Ret resultCode;
};

/// A running bridge (vrel_MqttBridge_start); the destructor stops it with a
/// 2 s drain. Destroy or stop it before its Session.
class MqttBridge {
public:
    /// The bridge's counters (see vrel_MqttBridge_Counters).
    using Counters = vrel_MqttBridge_Counters;
    /// Hears of connections, failures and drops, on the bridge's own thread.
    using StatusCallback = std::function<void(vrel_MqttBridge_Event event, std::string_view text)>;

    /**
     * The configuration as standard types. A default-made Config holds the
     * library's defaults, read from vrel_MqttBridge_defaultConfig (the one
     * list of them); see TarnwellMqttBridge.h for each field.
     */
    struct Config {
        Config() {
            vrel_MqttBridge_Config c;
            vrel_MqttBridge_defaultConfig(&c);
            clientIdStem = c.clientIdStem;
            tlsSkipVerification = c.tlsSkipVerification != 0;
            qos = c.qos;
            queueMaxMessages = c.queueMaxMessages;
            queueMaxBytes = c.queueMaxBytes;
            dropPolicy = c.dropPolicy;
            maxIncomingBytes = c.maxIncomingBytes;
            importMaxPending = c.importMaxPending;
            maxTopicLevels = c.maxTopicLevels;
            reconnectMin = std::chrono::milliseconds(c.reconnectMinMs);
            reconnectMax = std::chrono::milliseconds(c.reconnectMaxMs);
            keepAlive = std::chrono::seconds(c.keepAliveSeconds);
            sessionExpiry = std::chrono::seconds(c.sessionExpirySeconds);
        }

        std::string url;                            ///< "mqtt://host[:port]" or "mqtts://host[:port]"
        std::vector<std::string> alternateUrls;     ///< tried in turn after `url` fails
        std::string topicNamespace;                 ///< P: non-empty, no "+" or "#", not starting with "$"
        std::vector<std::string> exportPrefixes;    ///< local topics (and all below them) carried out
        std::vector<std::string> importPrefixes;    ///< topics below P brought in
        std::string clientIdStem;                   ///< client id = stem "-" random UUID, without `clientId`
        std::optional<std::string> clientId;        ///< fixed: resumes its session after a restart
        std::optional<std::string> username;        ///< none by default; never logged
        std::optional<std::string> password;        ///< none by default; never logged
        std::optional<std::string> tlsCaFile;       ///< none: the system's CAs
        std::optional<std::string> tlsCertFile;     ///< a client certificate
        std::optional<std::string> tlsKeyFile;      ///< its key
        std::optional<std::string> tlsKeyPassword;  ///< of an encrypted key; never logged
        bool tlsSkipVerification;                   ///< true: no check of the broker's certificate (tests only)
        int qos;                                    ///< 0 or 1
        std::uint32_t queueMaxMessages;             ///< export queue bound, in messages
        std::uint64_t queueMaxBytes;                ///< export queue bound, in bytes
        vrel_MqttBridge_DropPolicy dropPolicy;      ///< what a full queue drops
        std::uint32_t maxIncomingBytes;             ///< larger incoming messages are dropped
        std::uint32_t importMaxPending;             ///< imports not yet delivered locally
        std::uint32_t maxTopicLevels;               ///< the MQTT broker's level limit
        std::chrono::milliseconds reconnectMin;     ///< backoff, lower bound
        std::chrono::milliseconds reconnectMax;     ///< backoff, upper bound
        std::chrono::seconds keepAlive;             ///< MQTT keep-alive, 5 to 65535 s
        std::chrono::seconds sessionExpiry;         ///< how long the broker keeps the session while disconnected
        /// Called on the bridge's own thread; must not destroy the bridge.
        StatusCallback onStatus;
    };

    /// Starts the bridge; throws BridgeError (with the library's text) when it is refused or fails.
    /// @param config the configuration; copied
    explicit MqttBridge(const Config& config) : status(std::make_unique<StatusCallback>(config.onStatus)) {
        std::vector<const char*> exports;
        for (const std::string& prefix : config.exportPrefixes) exports.push_back(prefix.c_str());
        std::vector<const char*> imports;
        for (const std::string& prefix : config.importPrefixes) imports.push_back(prefix.c_str());
        const auto text = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };

        vrel_MqttBridge_Config c;
        vrel_MqttBridge_defaultConfig(&c);
        c.url = config.url.c_str();
        c.topicNamespace = config.topicNamespace.c_str();
        c.exportPrefixes = exports.data();
        c.exportPrefixCount = exports.size();
        c.importPrefixes = imports.data();
        c.importPrefixCount = imports.size();
        c.clientIdStem = config.clientIdStem.c_str();
        c.username = text(config.username);
        c.password = text(config.password);
        c.tlsCaFile = text(config.tlsCaFile);
        c.tlsCertFile = text(config.tlsCertFile);
        c.tlsKeyFile = text(config.tlsKeyFile);
        c.tlsSkipVerification = config.tlsSkipVerification ? 1 : 0;
        c.qos = config.qos;
        c.queueMaxMessages = config.queueMaxMessages;
        c.queueMaxBytes = config.queueMaxBytes;
        c.dropPolicy = config.dropPolicy;
        c.maxIncomingBytes = config.maxIncomingBytes;
        c.importMaxPending = config.importMaxPending;
        c.maxTopicLevels = config.maxTopicLevels;
        c.reconnectMinMs = static_cast<std::uint32_t>(config.reconnectMin.count());
        c.reconnectMaxMs = static_cast<std::uint32_t>(config.reconnectMax.count());
        c.keepAliveSeconds = static_cast<std::uint32_t>(config.keepAlive.count());
        c.sessionExpirySeconds = static_cast<std::uint32_t>(config.sessionExpiry.count());
        c.clientId = text(config.clientId);
        std::vector<const char*> alternates;
        for (const std::string& url : config.alternateUrls) alternates.push_back(url.c_str());
        c.alternateUrls = alternates.data();
        c.alternateUrlCount = alternates.size();
        c.tlsKeyPassword = text(config.tlsKeyPassword);
        if (*status) {
            c.statusCallback = &MqttBridge::deliverStatus;
            c.statusUserData = status.get();
        }
        char error[512] = {};
        const vrel_MqttBridge_Ret result = vrel_MqttBridge_start(&c, &handle, error, sizeof error);
        if (result != vrel_MqttBridge_Ret_Success) throw BridgeError(result, error);
    }

    ~MqttBridge() {
        if (handle != nullptr) vrel_MqttBridge_stop(handle, 2000, nullptr);
    }
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    /// Reads the counters (vrel_MqttBridge_readCounters); any thread.
    /// @return the counters; all zero once stopped
    Counters counters() const {
        Counters counters{};
        counters.size = sizeof counters;
        if (handle != nullptr) vrel_MqttBridge_readCounters(handle, &counters);
        return counters;
    }

    /// Stops now, draining for up to `drain`, and returns the last counters.
    /// Throws BridgeError from a local callback or the status callback.
    /// @param drain how long to go on sending what is queued
    /// @return the last counters
    Counters stop(std::chrono::milliseconds drain) {
        Counters counters{};
        counters.size = sizeof counters;
        if (handle == nullptr) return counters;
        const vrel_MqttBridge_Ret result =
            vrel_MqttBridge_stop(handle, static_cast<std::uint32_t>(drain.count()), &counters);
        if (result != vrel_MqttBridge_Ret_Success) {
            throw BridgeError(result, "vrel_MqttBridge_stop refused: not from a local callback or the status callback");
        }
        handle = nullptr;
        return counters;
    }

private:
    static void deliverStatus(void* userData, vrel_MqttBridge_Event event, const char* text) noexcept {
        try {
            (*static_cast<StatusCallback*>(userData))(event, text);
        } catch (...) {
            // An exception from the callback stops here.
        }
    }

    std::unique_ptr<StatusCallback> status;  // outlives the bridge's thread
    vrel_MqttBridge* handle = nullptr;
};

}  // namespace tarnwell
