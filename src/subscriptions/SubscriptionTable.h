// Who is subscribed to which topic, kept in both directions under one
// reader/writer lock: exclusive for changes, shared for matching.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "subscriptions/MatchSet.h"
#include "subscriptions/SubscriberId.h"
#include "subscriptions/TopicHash.h"
#include "subscriptions/TopicIndex.h"
#include "support/Mutex.h"

namespace vrel::MessageBroker {

class SubscriptionTable {
public:
    SubscriptionTable() = default;
    // With a chosen topic hash, so that tests can make topics collide.
    explicit SubscriptionTable(const TopicHash& hasher) noexcept : topicSubscribers(hasher) {}
    SubscriptionTable(const SubscriptionTable&) = delete;
    SubscriptionTable& operator=(const SubscriptionTable&) = delete;

    // Drops one trailing "/": "a/b/" is "a/b", "a//" is "a/", "/" is "".
    static std::string_view normalizeTopic(std::string_view topic) noexcept;

    // Adds the pair; adding it twice equals adding it once. When it throws
    // (no memory), the table is as before.
    void subscribe(SubscriberId id, std::string_view topic) TMB_EXCLUDES(tableLock);
    void unsubscribe(SubscriberId id, std::string_view topic) TMB_EXCLUDES(tableLock);
    // Drops every pair of the id. Allocates nothing, so it cannot fail.
    void unsubscribeAll(SubscriberId id) TMB_EXCLUDES(tableLock);

    // Replaces `matches` with the ids subscribed to any prefix of `topic`.
    // Reads only; reusing `matches` across calls avoids allocating.
    void matchingSubscribers(std::string_view topic, MatchSet& matches) const TMB_EXCLUDES(tableLock);

    // Moves with every change, after the change and before the change's
    // call returns: a match made after reading a version holds for any
    // later read that finds the same version.
    //
    // Threads: moved by the changing thread under tableLock held
    // exclusively; read by the delivery thread without the lock.
    //
    // Memory ordering: only ever moved by a seq_cst fetch_add, so every
    // later value continues the release sequence of each move; a reader's
    // seq_cst load that finds a move (or a later one) synchronizes with it,
    // release/acquire publication, as the lock would. A delivery that
    // starts after a change returned sees it moved, and matches afresh
    // under the shared lock.
    std::uint64_t version() const noexcept { return changes.load(std::memory_order_seq_cst); }

    // Number of topics with subscribers and of subscribers with topics.
    struct Size {
        std::size_t topics;
        std::size_t subscribers;
    };
    Size size() const TMB_EXCLUDES(tableLock);

private:
    // Each subscriber's topics, as the entries of `topicSubscribers` (which
    // never move): every topic text is stored once. A topic or subscriber
    // whose list becomes empty loses its entry, so memory follows the live
    // subscriptions.
    using SubscriberMap = std::unordered_map<SubscriberId, std::vector<TopicIndex::Entry*>>;

    void removeFromTopic(TopicIndex::Entry& entry, SubscriberId id) TMB_REQUIRES(tableLock);

    // How many stored topics have each length; the last slot counts every
    // length from there up. Matching skips prefixes of lengths nobody has.
    static constexpr std::size_t lengthSlots = 256;
    static std::size_t lengthSlot(std::size_t length) noexcept {
        return length < lengthSlots ? length : lengthSlots - 1;
    }
    bool mayHoldLength(std::size_t length) const noexcept TMB_REQUIRES_SHARED(tableLock) {
        return topicsOfLength[lengthSlot(length)] != 0;
    }

    // Exclusive for every change, shared for matching. Destroyed with the
    // broker, after the threads that match have been joined.
    mutable SharedMutex tableLock;
    TopicIndex topicSubscribers TMB_GUARDED_BY(tableLock);
    SubscriberMap subscriberTopics TMB_GUARDED_BY(tableLock);
    // The longest topic ever stored: longer prefixes of a published topic
    // cannot match, so matching never looks at more of a topic than this.
    std::size_t longestTopic TMB_GUARDED_BY(tableLock) = 0;
    std::array<std::uint32_t, lengthSlots> topicsOfLength TMB_GUARDED_BY(tableLock){};
    // Written under tableLock held exclusively, read without it.
    std::atomic<std::uint64_t> changes{0};
    void changed() noexcept TMB_REQUIRES(tableLock) { changes.fetch_add(1, std::memory_order_seq_cst); }
};

}  // namespace vrel::MessageBroker
