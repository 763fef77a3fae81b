// Subscriber ids and the callables that deliver to them, with the rules for
// removing a subscriber while deliveries run:
//   - from any thread but the delivery thread, removeSubscriber waits for the
//     message in hand (dispatchMutex), so the callback is not running and is
//     never called once it returns;
//   - on the delivery thread (inside a callback), deferRemoval marks the id;
//     it is skipped for the rest of the message and erased when the message
//     is done.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "subscriptions/MatchSet.h"
#include "subscriptions/SubscriberCallback.h"
#include "subscriptions/SubscriberId.h"

namespace vrel::MessageBroker {

class Message;

class SubscriberRegistry {
public:
    // `firstId` lets tests start near the end of the id range.
    explicit SubscriberRegistry(SubscriberId firstId = 0) noexcept : nextId(firstId) {}
    ~SubscriberRegistry();
    SubscriberRegistry(const SubscriberRegistry&) = delete;
    SubscriberRegistry& operator=(const SubscriberRegistry&) = delete;

    // Stores the callable under the next id and returns the id. Throws, and
    // stores nothing, if the counter has wrapped onto an id still registered.
    SubscriberId addSubscriber(SubscriberCallback&& callback);

    // Waits for the delivery in progress, then erases the id. Never on the
    // delivery thread.
    void removeSubscriber(SubscriberId id);

    // Delivery thread only: the id is never called again and is erased at the
    // end of the current (or next) dispatch.
    void deferRemoval(SubscriberId id);

    // Moves the id counter, so tests can reach its wrap-around without 2^32
    // creations.
    void restartIdsAt(SubscriberId id) noexcept { nextId.store(id); }

    // Delivery thread only: calls each matched subscriber in ascending id
    // order, swallowing what callbacks throw, then completes deferred removals.
    void dispatch(const MatchSet& matches, const Message& message);

private:
    std::unordered_map<SubscriberId, SubscriberCallback> callbacks;
    std::shared_mutex callbacksLock;
    std::set<SubscriberId> pendingRemovals;  // delivery thread only, no lock
    std::mutex dispatchMutex;
    std::atomic<SubscriberId> nextId;
};

}  // namespace vrel::MessageBroker
