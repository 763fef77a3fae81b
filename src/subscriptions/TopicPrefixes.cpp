#include "subscriptions/TopicPrefixes.h"

namespace vrel::MessageBroker {

std::vector<std::string_view> topicPrefixes(std::string_view topic) {
    std::vector<std::string_view> prefixes;
    forEachTopicPrefix(topic, [&prefixes](std::string_view prefix) { prefixes.push_back(prefix); });
    return prefixes;
}

}  // namespace vrel::MessageBroker
