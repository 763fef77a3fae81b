// Who is subscribed to which topic, kept in both directions under one
// reader/writer lock: exclusive for changes, shared for matching.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "subscriptions/SubscriberId.h"

namespace vrel::MessageBroker {

class SubscriptionTable {
public:
    SubscriptionTable() = default;
    ~SubscriptionTable();
    SubscriptionTable(const SubscriptionTable&) = delete;
    SubscriptionTable& operator=(const SubscriptionTable&) = delete;

    // Drops one trailing "/": "a/b/" is "a/b", "a//" is "a/", "/" is "".
    static std::string_view normalizeTopic(std::string_view topic) noexcept;

    void subscribe(SubscriberId id, std::string_view topic);
    void unsubscribe(SubscriberId id, std::string_view topic);
    void unsubscribeAll(SubscriberId id);

    // The ids subscribed to any prefix of `topic`, ascending. Reads only.
    MatchSet matchingSubscribers(std::string_view topic) const;

    // Number of topics with subscribers and of subscribers with topics.
    struct Size {
        std::size_t topics;
        std::size_t subscribers;
    };
    Size size() const;

private:
    // Entries whose set becomes empty are erased, so memory follows the live
    // subscriptions rather than every topic ever used.
    mutable std::shared_mutex tableLock;
    std::map<std::string, std::set<SubscriberId>, std::less<>> topicSubscribers;
    std::map<SubscriberId, std::set<std::string, std::less<>>> subscriberTopics;
};

}  // namespace vrel::MessageBroker
