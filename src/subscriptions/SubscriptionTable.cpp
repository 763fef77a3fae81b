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
    bool added = false;
    TopicIndex::Entry& entry = topicSubscribers.findOrAdd(normalized, added);
    std::vector<SubscriberId>& ids = entry.ids;
    const auto position = std::lower_bound(ids.begin(), ids.end(), id);
    if (position != ids.end() && *position == id) return;  // the pair exists
    try {
        ids.insert(position, id);
    } catch (...) {
        if (added) topicSubscribers.erase(entry);
        throw;
    }
    if (added) {
        longestTopic = std::max(longestTopic, normalized.size());
        ++topicsOfLength[lengthSlot(normalized.size())];
    }
    // A failure from here on leaves the pair in the first map only; it is
    // not rolled back.
    subscriberTopics[id].push_back(&entry);
}

void SubscriptionTable::removeFromTopic(TopicIndex::Entry& entry, SubscriberId id) {
    std::vector<SubscriberId>& ids = entry.ids;
    const auto position = std::lower_bound(ids.begin(), ids.end(), id);
    if (position == ids.end() || *position != id) return;
    ids.erase(position);
    if (ids.empty()) {
        --topicsOfLength[lengthSlot(entry.topic.size())];
        topicSubscribers.erase(entry);
    }
}

void SubscriptionTable::unsubscribe(SubscriberId id, std::string_view topic) {
    const std::unique_lock lock(tableLock);
    TopicIndex::Entry* const entry = topicSubscribers.find(normalizeTopic(topic));
    if (entry == nullptr) return;
    if (const auto subscriber = subscriberTopics.find(id); subscriber != subscriberTopics.end()) {
        std::vector<TopicIndex::Entry*>& topics = subscriber->second;
        if (const auto held = std::find(topics.begin(), topics.end(), entry); held != topics.end()) {
            *held = topics.back();
            topics.pop_back();
            if (topics.empty()) subscriberTopics.erase(subscriber);
        }
    }
    removeFromTopic(*entry, id);
}

void SubscriptionTable::unsubscribeAll(SubscriberId id) {
    const std::unique_lock lock(tableLock);
    const auto subscriber = subscriberTopics.find(id);
    if (subscriber == subscriberTopics.end()) return;
    for (TopicIndex::Entry* entry : subscriber->second) removeFromTopic(*entry, id);
    subscriberTopics.erase(subscriber);
}

void SubscriptionTable::matchingSubscribers(std::string_view topic, MatchSet& matches) const {
    matches.clear();
    const std::shared_lock lock(tableLock);
    if (topicSubscribers.empty()) return;
    const TopicHash& hasher = topicSubscribers.hasher();

    // The prefixes that can hold subscribers: the empty topic; every part in
    // front of a "/" that is not empty and does not end with "/"; the whole
    // topic unless it ends with "/". Walking front to back yields each
    // prefix's hash from the previous one, and stops past the longest topic
    // stored; prefixes of a length no stored topic has are not looked up.
    //
    // The lookups go in batches, in steps that each first ask for the memory
    // of every lookup in the batch and only then read it: the slots, then
    // the entries, then their texts and id lists. A cache miss then costs
    // once per step rather than once per prefix and step. The lists found
    // are united smallest first, the cheap order.
    constexpr std::size_t batchSize = 16;
    struct Candidate {
        std::size_t length;
        std::uint64_t hash;
        const TopicIndex::Entry* entry;
    };
    // Filled before they are read; left uninitialised, as clearing them
    // cost more than a short topic's whole walk.
    std::array<Candidate, batchSize> batch;
    std::array<const std::vector<SubscriberId>*, batchSize> found;
    std::size_t pending = 0;
    const auto lookUpBatch = [&] {
        for (std::size_t i = 0; i < pending; ++i) {
            batch[i].entry = topicSubscribers.firstWithHash(batch[i].hash);
            if (batch[i].entry != nullptr) prefetch(batch[i].entry);
        }
        for (std::size_t i = 0; i < pending; ++i) {
            if (batch[i].entry == nullptr) continue;
            prefetch(batch[i].entry->topic.data());
            prefetch(batch[i].entry->ids.data());
        }
        std::size_t foundCount = 0;
        for (std::size_t i = 0; i < pending; ++i) {
            const TopicIndex::Entry* entry = batch[i].entry;
            if (entry == nullptr) continue;
            const std::string_view prefix = topic.substr(0, batch[i].length);
            if (entry->topic != prefix) entry = topicSubscribers.find(prefix, batch[i].hash);
            if (entry != nullptr) found[foundCount++] = &entry->ids;
        }
        std::sort(found.begin(), found.begin() + foundCount,
                  [](const auto* a, const auto* b) { return a->size() < b->size(); });
        for (std::size_t i = 0; i < foundCount; ++i) matches.unite(*found[i]);
        pending = 0;
    };
    const auto consider = [&](std::size_t length, std::uint64_t hash) {
        if (!mayHoldLength(length)) return;
        topicSubscribers.prefetch(hash);
        batch[pending++] = {length, hash, nullptr};
        if (pending == batchSize) lookUpBatch();
    };

    std::uint64_t hash = hasher.start();
    consider(0, hash);
    std::size_t hashed = 0;  // the length `hash` is the hash of
    const std::size_t reach = std::min(topic.size(), longestTopic);
    for (std::size_t slash = topic.find('/'); slash <= reach; slash = topic.find('/', slash + 1)) {
        if (slash == 0) continue;  // a leading "/" ends no level
        hash = hasher.extend(hash, topic.substr(hashed, slash - hashed));
        hashed = slash;
        if (topic[slash - 1] != '/') consider(slash, hash);
    }
    if (topic.size() <= longestTopic && !topic.empty() && topic.back() != '/') {
        consider(topic.size(), hasher.extend(hash, topic.substr(hashed)));
    }
    lookUpBatch();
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
