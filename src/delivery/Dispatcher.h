// The last steps of a message's road: finding its subscribers and calling
// them.
//
// A stream of messages mostly goes to the same few topics, and the
// subscriptions change far less often than messages arrive. So the
// subscribers found for a topic are kept, as entries of the registry, and
// reused for the next message of that topic for as long as neither the
// subscription table's version nor the registry's has moved: such a message
// is delivered without a lock and without matching. The table's version
// moves with every change of a subscription, the registry's with every
// change of which ids are registered, so a kept match never outlives what
// it was made from.
//
// Threads: the delivery thread only.
//
// Memory ordering: both versions are read with seq_cst loads after the
// delivery's begin mark in the sequence and before the lookup they guard.
// A change whose call returned before the message was published (or, for
// a removal, before the delivery began, in the single total order of
// seq_cst operations) is seen moved: each version is written only by
// seq_cst read-modify-writes, so reading a move or a later one
// synchronizes with the change (release/acquire publication), and what the
// change wrote, a removal's mark included, is seen by the lookup and by
// each skippedIn test. A change racing with the lookup leaves a version
// newer than the one kept, and the next message looks up again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "delivery/Message.h"
#include "subscriptions/MatchSet.h"
#include "subscriptions/SubscriberRegistry.h"
#include "subscriptions/SubscriptionTable.h"

namespace vrel::MessageBroker {

class Dispatcher {
public:
    // Both outlive the dispatcher.
    Dispatcher(const SubscriptionTable& table, SubscriberRegistry& registry) noexcept;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The delivery thread only, within the delivery `delivery` (its word)
    // marked in the registry's sequence. Calls each subscriber of the
    // message's topic not removed meanwhile, in ascending id order, as
    // callback(userData, topic, data1, data2), swallowing whatever a
    // callback throws; then erases the removals deferred meanwhile,
    // whatever else happened. Throws, before any callback ran, only if the
    // lookup finds no memory or a lock fails.
    void deliver(const Message& message, std::uint32_t delivery);

private:
    // Points `subscribers` at the topic's; reuses them when it can.
    void findSubscribers(std::string_view topic);

    const SubscriptionTable& table;
    SubscriberRegistry& registry;

    // Reused from message to message: no allocation per message once warm.
    MatchSet matches;
    std::vector<const SubscriberRegistry::Entry*> subscribers;
    // What `subscribers` were found for, valid while `kept` is true.
    std::string keptTopic;
    std::uint64_t keptTableVersion = 0;
    std::uint64_t keptRegistryVersion = 0;
    bool kept = false;
};

}  // namespace vrel::MessageBroker
