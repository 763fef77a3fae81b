// Subscriber ids and the callbacks that deliver to them, with the rules for
// removing a subscriber while deliveries run:
//   - removeSubscriber waits for the delivery in hand (the delivery lock),
//     so once it returns the callback is not running and is never called
//     again;
//   - deferRemoval never waits: the subscriber is skipped from then on, and
//     its entry is erased when the delivery in hand (or the next) ends. It
//     is the way on the delivery thread, and wherever waiting for a
//     delivery could wait for a callback that waits for the caller.
// Neither allocates: once its arguments are checked, a removal cannot fail
// half-way.
//
// The delivery side (see delivery/Dispatch.h) holds the delivery lock for
// one whole message, looks the message's subscribers up once, and calls
// each one not removed meanwhile.
#pragma once

#include <atomic>
#include <unordered_map>
#include <vector>

#include "subscriptions/MatchSet.h"
#include "subscriptions/SubscriberCallback.h"
#include "subscriptions/SubscriberId.h"
#include "support/Mutex.h"
#include "support/SharedMutex.h"

namespace vrel::MessageBroker {

class SubscriberRegistry {
public:
    // One subscriber. It stays at its address until it is erased, and it is
    // never erased while a delivery that looked it up is in hand.
    class Entry {
    public:
        Entry(SubscriberId id, SubscriberCallback callback) noexcept : id(id), callback(callback) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Relaxed: see deferRemoval.
        bool removed() const noexcept { return removedFlag.load(std::memory_order_relaxed); }
        const SubscriberCallback& target() const noexcept { return callback; }

    private:
        friend class SubscriberRegistry;
        const SubscriberId id;
        const SubscriberCallback callback;
        std::atomic<bool> removedFlag{false};  // set once, by deferRemoval
        Entry* nextDeferred = nullptr;         // written before it is pushed, read after it is taken
    };

    SubscriberRegistry() = default;
    SubscriberRegistry(const SubscriberRegistry&) = delete;
    SubscriberRegistry& operator=(const SubscriberRegistry&) = delete;

    // Stores the callback under the next id and returns the id. Throws, and
    // stores nothing, if the counter has wrapped onto an id still registered.
    SubscriberId addSubscriber(SubscriberCallback callback) TMB_EXCLUDES(callbacksLock);

    // Moves the id counter, so tests can reach its wrap-around without 2^32
    // creations.
    void restartIdsAt(SubscriberId id) noexcept { nextId.store(id, std::memory_order_relaxed); }

    // Waits for the delivery in hand, then erases the id. Never on the
    // delivery thread: it would wait for itself.
    void removeSubscriber(SubscriberId id) TMB_EXCLUDES(dispatchMutex, callbacksLock);

    // Marks the id removed without waiting; erased at the end of the
    // delivery in hand or the next. An unknown id changes nothing.
    void deferRemoval(SubscriberId id) noexcept TMB_EXCLUDES(callbacksLock);

    // The delivery side. The lock is held from before the lookup until the
    // deferred removals of the message have been erased.
    Mutex& deliveryLock() noexcept TMB_RETURN_CAPABILITY(dispatchMutex) { return dispatchMutex; }
    // Replaces `found` with the entries of the registered ids of `matches`,
    // in their order. Throws std::bad_alloc only if `found` must grow.
    void lookUp(const MatchSet& matches, std::vector<const Entry*>& found) const TMB_REQUIRES(dispatchMutex)
        TMB_EXCLUDES(callbacksLock);
    // Erases the entries deferRemoval marked since the last call.
    void eraseDeferred() TMB_REQUIRES(dispatchMutex) TMB_EXCLUDES(callbacksLock);

private:
    mutable SharedMutex callbacksLock;  // taken after dispatchMutex, never before it
    std::unordered_map<SubscriberId, Entry> callbacks TMB_GUARDED_BY(callbacksLock);
    // Marked entries waiting to be erased: a stack pushed by deferRemoval
    // (under callbacksLock shared, so the entry cannot go meanwhile) and
    // emptied whole by eraseDeferred.
    std::atomic<Entry*> pendingRemovals{nullptr};
    Mutex dispatchMutex;  // held for the whole delivery of one message
    std::atomic<SubscriberId> nextId{0};
};

}  // namespace vrel::MessageBroker
