#include "subscriptions/SubscriptionTable.h"

#include <algorithm>
#include <array>

namespace vrel::MessageBroker {

std::string_view SubscriptionTable::normalizeTopic(std::string_view topic) noexcept {
    if (!topic.empty() && topic.back() == '/') topic.remove_suffix(1);
    return topic;
}

void SubscriptionTable::subscribe(SubscriberId id, std::string_view topic) {
    const WriterLock lock(tableLock);
    const std::string_view normalized = normalizeTopic(topic);
    // The subscriber's side first, with room for one more topic: once the
    // topic's side holds the id, nothing can fail any more, so the pair is
    // either whole or absent.
    const auto [subscriber, firstTopic] = subscriberTopics.try_emplace(id);
    std::vector<TopicIndex::Entry*>& topics = subscriber->second;
    try {
        if (topics.size() == topics.capacity()) topics.reserve(std::max<std::size_t>(4, 2 * topics.capacity()));
        bool added = false;
        TopicIndex::Entry& entry = topicSubscribers.findOrAdd(normalized, added);
        try {
            if (!entry.add(id)) return;  // the pair exists
        } catch (...) {
            if (added) topicSubscribers.erase(entry);
            throw;
        }
        if (added) {
            longestTopic = std::max(longestTopic, normalized.size());
            ++topicsOfLength[lengthSlot(normalized.size())];
        }
        topics.push_back(&entry);  // within the capacity reserved above
        changed();
    } catch (...) {
        if (firstTopic) subscriberTopics.erase(subscriber);
        throw;
    }
}

void SubscriptionTable::removeFromTopic(TopicIndex::Entry& entry, SubscriberId id) {
    if (!entry.remove(id)) return;
    if (entry.ids().empty()) {
        --topicsOfLength[lengthSlot(entry.topic().size())];
        topicSubscribers.erase(entry);
    }
    changed();
}

void SubscriptionTable::unsubscribe(SubscriberId id, std::string_view topic) {
    const WriterLock lock(tableLock);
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
    const WriterLock lock(tableLock);
    const auto subscriber = subscriberTopics.find(id);
    if (subscriber == subscriberTopics.end()) return;
    for (TopicIndex::Entry* entry : subscriber->second) removeFromTopic(*entry, id);
    subscriberTopics.erase(subscriber);
}

void SubscriptionTable::matchingSubscribers(std::string_view topic, MatchSet& matches) const {
    matches.clear();
    const ReaderLock lock(tableLock);
    if (topicSubscribers.empty()) return;
    const TopicHash& hasher = topicSubscribers.hasher();

    // The prefixes that can hold subscribers: the empty topic; every part in
    // front of a "/" that is not empty and does not end with "/"; the whole
    // topic unless it ends with "/". Walking front to back yields each
    // prefix's hash from the previous one, and stops past the longest topic
    // stored; prefixes of a length no stored topic has are not looked up.
    // Their slots are asked for as they come, and they are looked up in
    // batches (TopicIndex::findMany). The lists found are united smallest
    // first, the cheap order.
    constexpr std::size_t batchSize = 16;
    // Filled before they are read; left uninitialised, as clearing them
    // cost more than a short topic's whole walk.
    std::array<TopicIndex::Prefix, batchSize> batch;
    std::array<const TopicIndex::Entry*, batchSize> found;
    std::size_t pending = 0;
    const auto lookUpBatch = [&]() TMB_REQUIRES_SHARED(tableLock) {
        const std::size_t count = topicSubscribers.findMany(topic, {batch.data(), pending}, found.data());
        std::sort(found.begin(), found.begin() + count,
                  [](const auto* a, const auto* b) { return a->ids().size() < b->ids().size(); });
        for (std::size_t i = 0; i < count; ++i) matches.unite(found[i]->ids());
        pending = 0;
    };
    const auto consider = [&](std::size_t length, std::uint64_t hash) TMB_REQUIRES_SHARED(tableLock) {
        if (!mayHoldLength(length)) return;
        topicSubscribers.prefetch(hash);
        batch[pending++] = {length, hash};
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

SubscriptionTable::Size SubscriptionTable::size() const {
    const ReaderLock lock(tableLock);
    return {topicSubscribers.size(), subscriberTopics.size()};
}

}  // namespace vrel::MessageBroker
