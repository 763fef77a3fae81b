#include "subscriptions/SubscriptionTable.h"

#include <mutex>

#include "subscriptions/TopicPrefixes.h"

namespace vrel::MessageBroker {

SubscriptionTable::~SubscriptionTable() {
    // Wait for any holder to leave before the maps go.
    const std::unique_lock lock(tableLock);
}

std::string_view SubscriptionTable::normalizeTopic(std::string_view topic) noexcept {
    if (!topic.empty() && topic.back() == '/') topic.remove_suffix(1);
    return topic;
}

void SubscriptionTable::subscribe(SubscriberId id, std::string_view topic) {
    const std::unique_lock lock(tableLock);
    const std::string_view normalized = normalizeTopic(topic);
    auto entry = topicSubscribers.find(normalized);
    if (entry == topicSubscribers.end()) entry = topicSubscribers.emplace(normalized, std::set<SubscriberId>()).first;
    entry->second.insert(id);
    // A failure from here on leaves the pair in the first map only; it is
    // not rolled back.
    subscriberTopics[id].insert(entry->first);
}

void SubscriptionTable::unsubscribe(SubscriberId id, std::string_view topic) {
    const std::unique_lock lock(tableLock);
    const std::string_view normalized = normalizeTopic(topic);
    if (auto entry = topicSubscribers.find(normalized); entry != topicSubscribers.end()) {
        entry->second.erase(id);
        if (entry->second.empty()) topicSubscribers.erase(entry);
    }
    if (auto entry = subscriberTopics.find(id); entry != subscriberTopics.end()) {
        if (auto held = entry->second.find(normalized); held != entry->second.end()) entry->second.erase(held);
        if (entry->second.empty()) subscriberTopics.erase(entry);
    }
}

void SubscriptionTable::unsubscribeAll(SubscriberId id) {
    const std::unique_lock lock(tableLock);
    const auto entry = subscriberTopics.find(id);
    if (entry == subscriberTopics.end()) return;
    for (const std::string& topic : entry->second) {
        if (auto listed = topicSubscribers.find(topic); listed != topicSubscribers.end()) {
            listed->second.erase(id);
            if (listed->second.empty()) topicSubscribers.erase(listed);
        }
    }
    subscriberTopics.erase(entry);
}

MatchSet SubscriptionTable::matchingSubscribers(std::string_view topic) const {
    const std::shared_lock lock(tableLock);
    MatchSet matches;
    forEachTopicPrefix(topic, [&](std::string_view prefix) {
        if (const auto entry = topicSubscribers.find(prefix); entry != topicSubscribers.end()) {
            matches.insert(entry->second.begin(), entry->second.end());
        }
    });
    return matches;
}

SubscriptionTable::Size SubscriptionTable::size() const {
    const std::shared_lock lock(tableLock);
    return {topicSubscribers.size(), subscriberTopics.size()};
}

}  // namespace vrel::MessageBroker
