// Local topics and MQTT topics: a local topic L is the MQTT topic "P/L" for
// the namespace P, and the MQTT topic "P/X" is the local topic X. Empty
// levels are legal on both sides, so every local topic that MQTT can carry
// has an image: "a//b" is "P/a//b", "/a" is "P//a", the empty topic "P/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::MqttBridge {

// Why a local topic cannot travel, or `none`.
enum class Unmappable { none, wildcard, invalidUtf8, tooLong, tooManyLevels };

const char* describe(Unmappable reason) noexcept;

// Whether the client library accepts `text` in a topic: valid UTF-8
// without NUL, control characters or non-characters, at most 65,535 bytes.
bool isCarriableText(std::string_view text) noexcept;

class TopicMapping {
public:
    // `topicNamespace` is valid (see validateNamespace).
    TopicMapping(std::string topicNamespace, std::size_t maxLevels);

    const std::string& topicNamespace() const noexcept { return prefix; }

    // The MQTT topic of a local topic, written to `mqtt`, or why there is
    // none: "+" and "#" would be wildcards, the text must be carriable, the
    // whole topic must fit 65,535 bytes and the broker's level limit.
    Unmappable toMqtt(std::string_view local, std::string& mqtt) const;

    // The local topic of an MQTT topic: false unless it lies below the namespace.
    bool toLocal(std::string_view mqtt, std::string_view& local) const noexcept;

    // The one MQTT filter that brings in the local prefix T (normalised,
    // see normaliseImportPrefixes): "P/T/#", or "P/#" for the empty prefix.
    // "#" also matches its parent level, which is the local prefix rule.
    std::string importFilter(std::string_view prefix) const;

private:
    std::string prefix;  // P
    std::size_t maxLevels;
};

// Empty when `topicNamespace` is usable, else the reason.
std::string validateNamespace(std::string_view topicNamespace);
// Empty when `prefix` is a usable export or import prefix, else the reason.
std::string validatePrefix(std::string_view prefix);

}  // namespace vrel::MqttBridge
