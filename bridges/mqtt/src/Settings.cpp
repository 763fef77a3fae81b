#include "Settings.h"

#include <cstddef>
#include <cstring>

#include "SettingsChecks.h"
#include "SharedParts.h"
#include "TopicMapping.h"
#include "VersionedLayout.h"

namespace vrel::MqttBridge {
namespace {

// The first layout ends where the fields added in 1.0 begin.
constexpr std::size_t firstSize = offsetof(vrel_MqttBridge_Config, sessionExpirySeconds);
static_assert(firstSize == 176 || sizeof(void*) != 8, "the first layout of vrel_MqttBridge_Config is 176 bytes");
static_assert(sizeof(vrel_MqttBridge_DropPolicy) == sizeof(int), "dropPolicy is read as an int");

// How this bridge words a prefix list's refusals.
constexpr Bridges::ListWording prefixWording{" has a count but no list", "", " holds a null prefix", true};

std::optional<std::string> readPrefixes(const char* const* list, std::size_t count, const char* what,
                                        std::vector<std::string>& out) {
    return Bridges::readPrefixList(list, count, what, prefixWording, validatePrefix, out);
}

}  // namespace

std::size_t firstConfigSize() noexcept { return firstSize; }
std::size_t currentConfigSize() noexcept { return sizeof(vrel_MqttBridge_Config); }

std::string Settings::Broker::hostAndPort() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Settings::endpoint() const {
    return std::string(tls ? "mqtts://" : "mqtt://") + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
           ":" + std::to_string(port);
}

void fillDefaults(vrel_MqttBridge_Config& config) noexcept {
    std::memset(&config, 0, sizeof config);
    config.size = sizeof config;
    config.clientIdStem = "tarnwell-bridge";
    config.qos = 0;
    config.queueMaxMessages = 10000;
    config.queueMaxBytes = 16u << 20;
    config.dropPolicy = vrel_MqttBridge_DropNewest;
    config.maxIncomingBytes = 1u << 20;
    config.importMaxPending = 10000;
    config.maxTopicLevels = 200;
    config.reconnectMinMs = 250;
    config.reconnectMaxMs = 30000;
    config.keepAliveSeconds = 30;
    config.sessionExpirySeconds = 600;
    config.clientId = nullptr;
    config.tlsKeyPassword = nullptr;
    config.alternateUrls = nullptr;
    config.alternateUrlCount = 0;
}

std::optional<std::string> parseUrl(const std::string& url, std::string& host, int& port, bool& tls) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        tls = false;
        port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        tls = true;
        port = 8883;
        rest = url.substr(8);
    } else {
        return std::string("the url must start with mqtt:// or mqtts://");
    }
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return std::string("the url's IPv6 host lacks its \"]\"");
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::string("the url has text after its host");
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) portText = rest.substr(colon + 1);
    }
    if (host.empty()) return std::string("the url has no host");
    if (host.find_first_of("/?#@ ") != std::string::npos) {
        return std::string("the url may hold only a scheme, a host and a port");
    }
    if (!portText.empty() || rest.find(':') != std::string::npos) {
        if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
            return std::string("the url's port is not a number from 1 to 65535");
        }
        port = std::stoi(portText);
        if (port < 1 || port > 65535) return std::string("the url's port is not a number from 1 to 65535");
    }
    return std::nullopt;
}

std::optional<std::string> readSettings(const vrel_MqttBridge_Config& caller, Settings& s) {
    // What the caller's layout holds, over the defaults of what it lacks.
    vrel_MqttBridge_Config config;
    fillDefaults(config);
    switch (Bridges::readLayout(caller, {firstSize, sizeof(vrel_MqttBridge_Config)}, config)) {
        case Bridges::LayoutFit::known:
            break;
        case Bridges::LayoutFit::tooSmall:
            return "the configuration's size (" + std::to_string(caller.size) +
                   ") is too small: the first layout has " + std::to_string(firstSize) +
                   " bytes (fill it with vrel_MqttBridge_defaultConfig)";
        case Bridges::LayoutFit::unknown:
            return "the configuration's size (" + std::to_string(caller.size) + ") is not a known layout's (" +
                   Bridges::sizesText({firstSize, sizeof(vrel_MqttBridge_Config)}, " or ") +
                   " bytes): fill it with vrel_MqttBridge_defaultConfig";
    }
    if (config.url == nullptr) return std::string("no url");
    if (auto error = parseUrl(config.url, s.host, s.port, s.tls)) return error;
    s.brokers = {{s.host, s.port}};
    if (config.alternateUrlCount > 0 && config.alternateUrls == nullptr) {
        return std::string("alternateUrls has a count but no list");
    }
    if (config.alternateUrlCount > 15) return std::string("at most 15 alternateUrls");
    for (std::size_t i = 0; i < config.alternateUrlCount; ++i) {
        if (config.alternateUrls[i] == nullptr) return std::string("alternateUrls holds a null url");
        Settings::Broker broker;
        bool tls = false;
        if (auto error = parseUrl(config.alternateUrls[i], broker.host, broker.port, tls)) {
            return "alternateUrls[" + std::to_string(i) + "]: " + *error;
        }
        if (tls != s.tls) return std::string("every url in alternateUrls must use the scheme of url");
        s.brokers.push_back(std::move(broker));
    }
    if (config.topicNamespace == nullptr) return std::string("no topic namespace");
    if (std::string reason = validateNamespace(config.topicNamespace); !reason.empty()) return reason;
    s.topicNamespace = config.topicNamespace;
    if (auto error =
            readPrefixes(config.exportPrefixes, config.exportPrefixCount, "exportPrefixes", s.exportPrefixes)) {
        return error;
    }
    if (auto error =
            readPrefixes(config.importPrefixes, config.importPrefixCount, "importPrefixes", s.importPrefixes)) {
        return error;
    }
    if (s.exportPrefixes.empty() && s.importPrefixes.empty()) {
        return std::string("neither export nor import prefixes: the bridge would carry nothing");
    }
    s.clientIdStem = config.clientIdStem != nullptr ? config.clientIdStem : "tarnwell-bridge";
    if (s.clientIdStem.size() > 64 || !isCarriableText(s.clientIdStem)) {
        return std::string("the client id stem must be printable UTF-8 of at most 64 bytes");
    }
    s.username = Bridges::optionalText(config.username);
    s.password = Bridges::optionalText(config.password);
    if (s.password && !s.username) return std::string("a password without a username");
    if (s.username && !isCarriableText(*s.username)) return std::string("the username is not printable UTF-8");
    s.tlsCaFile = Bridges::optionalText(config.tlsCaFile);
    s.tlsCertFile = Bridges::optionalText(config.tlsCertFile);
    s.tlsKeyFile = Bridges::optionalText(config.tlsKeyFile);
    s.tlsKeyPassword = Bridges::optionalText(config.tlsKeyPassword);
    if (s.tlsKeyPassword && !s.tlsKeyFile) return std::string("a key passphrase without a key file");
    s.tlsSkipVerification = config.tlsSkipVerification != 0;
    if (!s.tls && (s.tlsCaFile || s.tlsCertFile || s.tlsKeyFile || s.tlsSkipVerification)) {
        return std::string("TLS settings with an mqtt:// url (use mqtts://)");
    }
    if (s.tlsCertFile.has_value() != s.tlsKeyFile.has_value()) {
        return std::string("a client certificate needs its key, and a key its certificate");
    }
    if (config.qos != 0 && config.qos != 1) return std::string("qos must be 0 or 1");
    s.qos = config.qos;
    if (config.queueMaxMessages == 0 || config.queueMaxBytes == 0) {
        return std::string("the export queue's bounds must be above zero");
    }
    s.queueMaxMessages = config.queueMaxMessages;
    s.queueMaxBytes = config.queueMaxBytes;
    // A C caller may store any int there: read it as one before it is
    // taken for the enumeration.
    int policy = 0;
    std::memcpy(&policy, &config.dropPolicy, sizeof policy);
    static_assert(vrel_MqttBridge_DropNewest == 0 && vrel_MqttBridge_DropOldest == 1, "the shared policy values");
    if (!Bridges::dropPolicyOf(policy, s.dropPolicy)) return "unknown drop policy " + std::to_string(policy);
    if (config.maxIncomingBytes == 0 || config.importMaxPending == 0) {
        return std::string("the incoming bounds must be above zero");
    }
    s.maxIncomingBytes = config.maxIncomingBytes;
    s.importMaxPending = config.importMaxPending;
    if (config.maxTopicLevels < 2) return std::string("maxTopicLevels must be at least 2");
    s.maxTopicLevels = config.maxTopicLevels;
    if (config.reconnectMinMs == 0 || config.reconnectMaxMs < config.reconnectMinMs) {
        return std::string("the reconnect bounds must satisfy 0 < reconnectMinMs <= reconnectMaxMs");
    }
    s.reconnectMinMs = config.reconnectMinMs;
    s.reconnectMaxMs = config.reconnectMaxMs;
    if (config.keepAliveSeconds < 5 || config.keepAliveSeconds > 65535) {
        return std::string("keepAliveSeconds must be from 5 to 65535");
    }
    s.keepAliveSeconds = config.keepAliveSeconds;
    s.statusCallback = config.statusCallback;
    s.statusUserData = config.statusUserData;
    s.sessionExpirySeconds = config.sessionExpirySeconds;
    s.clientId = Bridges::optionalText(config.clientId);
    if (s.clientId && (s.clientId->empty() || s.clientId->size() > 64 || !isCarriableText(*s.clientId))) {
        return std::string("the client id must be printable UTF-8 of 1 to 64 bytes");
    }
    return std::nullopt;
}

}  // namespace vrel::MqttBridge
