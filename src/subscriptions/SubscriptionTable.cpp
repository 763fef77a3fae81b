#include "subscriptions/SubscriptionTable.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "support/platform/Prefetch.h"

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
    if (entry == topicSubscribers.end()) {
        entry = topicSubscribers.emplace(std::string(normalized), std::vector<SubscriberId>()).first;
        longestTopic = std::max(longestTopic, normalized.size());
        ++topicsOfLength[lengthSlot(normalized.size())];
    }
    std::vector<SubscriberId>& ids = entry->second;
    const auto position = std::lower_bound(ids.begin(), ids.end(), id);
    if (position != ids.end() && *position == id) return;  // the pair exists
    ids.insert(position, id);
    // A failure from here on leaves the pair in the first map only; it is
    // not rolled back.
    subscriberTopics[id].push_back(&entry->first);
}

void SubscriptionTable::removeFromTopic(TopicMap::iterator entry, SubscriberId id) {
    std::vector<SubscriberId>& ids = entry->second;
    const auto position = std::lower_bound(ids.begin(), ids.end(), id);
    if (position == ids.end() || *position != id) return;
    ids.erase(position);
    if (ids.empty()) {
        --topicsOfLength[lengthSlot(entry->first.size())];
        topicSubscribers.erase(entry);
    }
}

void SubscriptionTable::unsubscribe(SubscriberId id, std::string_view topic) {
    const std::unique_lock lock(tableLock);
    const auto entry = topicSubscribers.find(normalizeTopic(topic));
    if (entry == topicSubscribers.end()) return;
    const std::string* key = &entry->first;
    if (const auto subscriber = subscriberTopics.find(id); subscriber != subscriberTopics.end()) {
        std::vector<const std::string*>& topics = subscriber->second;
        if (const auto held = std::find(topics.begin(), topics.end(), key); held != topics.end()) {
            *held = topics.back();
            topics.pop_back();
            if (topics.empty()) subscriberTopics.erase(subscriber);
        }
    }
    removeFromTopic(entry, id);
}

void SubscriptionTable::unsubscribeAll(SubscriberId id) {
    const std::unique_lock lock(tableLock);
    const auto subscriber = subscriberTopics.find(id);
    if (subscriber == subscriberTopics.end()) return;
    for (const std::string* topic : subscriber->second) {
        if (const auto entry = topicSubscribers.find(*topic); entry != topicSubscribers.end()) {
            removeFromTopic(entry, id);
        }
    }
    subscriberTopics.erase(subscriber);
}

void SubscriptionTable::matchingSubscribers(std::string_view topic, MatchSet& matches) const {
    matches.clear();
    const std::shared_lock lock(tableLock);
    if (topicSubscribers.empty()) return;
    const TopicHash& hasher = topicSubscribers.hash_function();

    // The prefixes that can hold subscribers: the empty topic; every part in
    // front of a "/" that is not empty and does not end with "/"; the whole
    // topic unless it ends with "/". Walking front to back yields each
    // prefix's hash from the previous one, and stops past the longest topic
    // stored; prefixes of a length no stored topic has are not looked up.
    // The lists found are united smallest first, the cheap order, once their
    // memory has been asked for.
    constexpr std::size_t maxHeld = 16;
    std::array<const std::vector<SubscriberId>*, maxHeld> found{};
    std::size_t foundCount = 0;
    const auto uniteFound = [&] {
        std::sort(found.begin(), found.begin() + foundCount,
                  [](const auto* a, const auto* b) { return a->size() < b->size(); });
        for (std::size_t i = 0; i < foundCount; ++i) matches.unite(found[i]->begin(), found[i]->end());
        foundCount = 0;
    };
    const auto lookUp = [&](std::size_t length, std::uint64_t hash) {
        if (!mayHoldLength(length)) return;
        const auto entry = topicSubscribers.find(TopicHash::Prefix{topic.substr(0, length), hash});
        if (entry == topicSubscribers.end()) return;
        prefetch(entry->second.data());
        found[foundCount++] = &entry->second;
        if (foundCount == maxHeld) uniteFound();
    };

    std::uint64_t hash = hasher.start();
    lookUp(0, hash);
    for (std::size_t i = 0; i < topic.size() && i <= longestTopic; ++i) {
        if (topic[i] == '/' && i > 0 && topic[i - 1] != '/') lookUp(i, hash);
        hash = hasher.extend(hash, topic[i]);
    }
    if (topic.size() <= longestTopic && !topic.empty() && topic.back() != '/') lookUp(topic.size(), hash);
    uniteFound();
}

MatchSet SubscriptionTable::matchingSubscribers(std::string_view topic) const {
    MatchSet matches;
    matchingSubscribers(topic, matches);
    return matches;
}

SubscriptionTable::Size SubscriptionTable::size() const {
    const std::shared_lock lock(tableLock);
    return {topicSubscribers.size(), subscriberTopics.size()};
}

}  // namespace vrel::MessageBroker
