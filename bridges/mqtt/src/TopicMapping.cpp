#include "TopicMapping.h"

#include <mosquitto.h>

#include <algorithm>

#include "SettingsChecks.h"

namespace vrel::MqttBridge {
namespace {

constexpr std::size_t maxTopicBytes = 65535;

}  // namespace

const char* describe(Unmappable reason) noexcept {
    switch (reason) {
        case Unmappable::none:
            return "mappable";
        case Unmappable::wildcard:
            return "contains an MQTT wildcard (+ or #)";
        case Unmappable::invalidUtf8:
            return "is not valid UTF-8 or holds characters MQTT refuses";
        case Unmappable::tooLong:
            return "is longer than 65,535 bytes with the namespace";
        case Unmappable::tooManyLevels:
            return "has more levels than the MQTT broker allows";
    }
    return "unknown";
}

bool isCarriableText(std::string_view text) noexcept {
    // The client library's own check, so that what passes here is what it
    // sends: well-formed UTF-8 without NUL, control characters or
    // non-characters.
    if (text.size() > maxTopicBytes) return false;
    return mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

TopicMapping::TopicMapping(std::string topicNamespace, std::size_t maxLevels)
    : prefix(std::move(topicNamespace)), maxLevels(maxLevels) {}

Unmappable TopicMapping::toMqtt(std::string_view local, std::string& mqtt) const {
    if (local.find_first_of("+#") != std::string_view::npos) return Unmappable::wildcard;
    if (prefix.size() + 1 + local.size() > maxTopicBytes) return Unmappable::tooLong;
    const std::size_t levels = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '/')) +
                               static_cast<std::size_t>(std::count(local.begin(), local.end(), '/')) + 2;
    if (levels > maxLevels) return Unmappable::tooManyLevels;
    if (!isCarriableText(local)) return Unmappable::invalidUtf8;
    mqtt.assign(prefix);
    mqtt += '/';
    mqtt.append(local);
    return Unmappable::none;
}

bool TopicMapping::toLocal(std::string_view mqtt, std::string_view& local) const noexcept {
    if (mqtt.size() <= prefix.size() || mqtt[prefix.size()] != '/' || mqtt.substr(0, prefix.size()) != prefix) {
        return false;
    }
    local = mqtt.substr(prefix.size() + 1);
    return true;
}

std::string TopicMapping::importFilter(std::string_view localPrefix) const {
    std::string filter = prefix;
    filter += '/';
    if (!localPrefix.empty()) {
        filter.append(localPrefix);
        filter += '/';
    }
    filter += '#';
    return filter;
}

std::string validateNamespace(std::string_view topicNamespace) {
    if (topicNamespace.empty()) return "the topic namespace is empty";
    if (topicNamespace.front() == '$') return "the topic namespace starts with \"$\", which MQTT brokers reserve";
    if (topicNamespace.find_first_of("+#") != std::string_view::npos) {
        return "the topic namespace contains an MQTT wildcard (+ or #)";
    }
    if (!isCarriableText(topicNamespace)) return "the topic namespace is not valid UTF-8 or holds control characters";
    if (topicNamespace.size() > 1024) return "the topic namespace is longer than 1024 bytes";
    return {};
}

std::string validatePrefix(std::string_view prefix) {
    if (prefix.find_first_of("+#") != std::string_view::npos) {
        return "the prefix \"" + std::string(prefix) + "\" contains an MQTT wildcard (+ or #)";
    }
    if (!isCarriableText(prefix)) return "a prefix is not valid UTF-8 or holds control characters";
    return Bridges::deadEndPrefix(prefix);
}

}  // namespace vrel::MqttBridge
