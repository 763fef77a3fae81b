// Who is subscribed to which topic, kept in both directions under one
// reader/writer lock: exclusive for changes, shared for matching.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "subscriptions/MatchSet.h"
#include "subscriptions/SubscriberId.h"
#include "subscriptions/TopicHash.h"
#include "subscriptions/TopicIndex.h"

namespace vrel::MessageBroker {

class SubscriptionTable {
public:
    SubscriptionTable() = default;
    // With a chosen topic hash, so that tests can make topics collide.
    explicit SubscriptionTable(const TopicHash& hasher) noexcept : topicSubscribers(hasher) {}
    ~SubscriptionTable();
    SubscriptionTable(const SubscriptionTable&) = delete;
    SubscriptionTable& operator=(const SubscriptionTable&) = delete;

    // Drops one trailing "/": "a/b/" is "a/b", "a//" is "a/", "/" is "".
    static std::string_view normalizeTopic(std::string_view topic) noexcept;

    void subscribe(SubscriberId id, std::string_view topic);
    void unsubscribe(SubscriberId id, std::string_view topic);
    void unsubscribeAll(SubscriberId id);

    // Replaces `matches` with the ids subscribed to any prefix of `topic`.
    // Reads only; reusing `matches` across calls avoids allocating.
    void matchingSubscribers(std::string_view topic, MatchSet& matches) const;
    MatchSet matchingSubscribers(std::string_view topic) const;

    // Number of topics with subscribers and of subscribers with topics.
    struct Size {
        std::size_t topics;
        std::size_t subscribers;
    };
    Size size() const;

private:
    // Each subscriber's topics, as the entries of `topicSubscribers` (which
    // never move): every topic text is stored once. A topic or subscriber
    // whose list becomes empty loses its entry, so memory follows the live
    // subscriptions.
    using SubscriberMap = std::unordered_map<SubscriberId, std::vector<TopicIndex::Entry*>>;

    void removeFromTopic(TopicIndex::Entry& entry, SubscriberId id);

    // How many stored topics have each length; the last slot counts every
    // length from there up. Matching skips prefixes of lengths nobody has.
    static constexpr std::size_t lengthSlots = 256;
    static std::size_t lengthSlot(std::size_t length) noexcept {
        return length < lengthSlots ? length : lengthSlots - 1;
    }
    bool mayHoldLength(std::size_t length) const noexcept { return topicsOfLength[lengthSlot(length)] != 0; }

    mutable std::shared_mutex tableLock;
    TopicIndex topicSubscribers;
    SubscriberMap subscriberTopics;
    // The longest topic ever stored: longer prefixes of a published topic
    // cannot match, so matching never looks at more of a topic than this.
    std::size_t longestTopic = 0;
    std::array<std::uint32_t, lengthSlots> topicsOfLength{};
};

}  // namespace vrel::MessageBroker
