// Subscriber ids and the callbacks that deliver to them, with the rules for
// removing a subscriber while deliveries run:
//   - removeSubscriber waits for the delivery in hand (as the broker's
//     DeliverySequence names it), so once it returns the callback is not
//     running and is never called again;
//   - deferRemoval never waits: the subscriber is skipped from then on, and
//     its entry is erased when the delivery in hand (or the next) ends. It
//     is the way on the delivery thread, and wherever waiting for a
//     delivery could wait for a callback that waits for the caller.
// Neither allocates: once its arguments are checked, a removal cannot fail
// half-way.
//
// The delivery side (see delivery/Dispatcher.h) marks each delivery in the
// sequence, looks a message's subscribers up, and calls each one not
// removed meanwhile. It may keep the entries it looked up from message to
// message, as long as version() stays the same: the version moves with
// every change of which ids are registered (a creation after its entry is
// in, a removal after its mark, an erasure before it), and a waiting
// removal erases only once no delivery that may have missed the move is in
// hand.
//
// Threads: addSubscriber, removeSubscriber and deferRemoval on any thread
// (deferRemoval on the delivery thread, or inside the error handler; never
// removeSubscriber on the delivery thread). version, lookUp and
// eraseDeferred on the delivery thread only, within a delivery marked in
// the sequence.
//
// Memory ordering:
//   - A waiting removal and a delivery are a store-load pair (Dekker): the
//     removal marks the entry, moves the version, then loads the sequence;
//     the delivery thread marks the sequence, then loads the version; all
//     seq_cst. Either the removal sees the delivery and waits for it, or
//     the delivery sees the version moved and looks its subscribers up
//     again, finding the mark.
//   - Every move of the version is a seq_cst read-modify-write, and nothing
//     else writes it: a delivery that reads a move, or any later one of the
//     same release sequence, synchronizes with it (release/acquire
//     publication), so what the mover wrote before it, the mark or the new
//     entry, happens before the delivery's lookup. A deferred removal's
//     relaxed mark is published this way.
//   - The pending stack is a release/acquire publication: a push's release
//     CAS, eraseDeferred's acquire exchange; each entry's nextDeferred is
//     written before its push.
//   - The entries themselves are guarded by callbacksLock; the marks are
//     atomics read relaxed, ordered by the version as above.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "subscriptions/MatchSet.h"
#include "subscriptions/SubscriberCallback.h"
#include "subscriptions/SubscriberId.h"
#include "support/DeliverySequence.h"
#include "support/Mutex.h"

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

        // Whether delivery `delivery` (its word in the sequence) passes the
        // subscriber by: once it is removed, every delivery does, except
        // the one a waiting removal found in hand, which the subscriber
        // still receives. Relaxed: see removeSubscriber and deferRemoval.
        bool skippedIn(std::uint32_t delivery) const noexcept {
            const std::uint64_t mark = removal.load(std::memory_order_relaxed);
            return mark != 0 && static_cast<std::uint32_t>(mark) != delivery;
        }
        const SubscriberCallback& target() const noexcept { return callback; }

    private:
        friend class SubscriberRegistry;
        bool removed() const noexcept { return removal.load(std::memory_order_relaxed) != 0; }
        // Marks the entry removed, sparing delivery `exempt` (0: none);
        // false if it was marked already.
        bool markRemoved(std::uint32_t exempt, std::memory_order order) noexcept {
            std::uint64_t live = 0;
            return removal.compare_exchange_strong(live, removedBit | exempt, order, std::memory_order_relaxed);
        }
        // Marks the entry removed for every delivery, dropping the spared one
        // of an earlier mark; true if the entry was live. Relaxed: published
        // by the caller's move of the version.
        bool markRemovedEverywhere() noexcept {
            std::uint64_t mark = removal.load(std::memory_order_relaxed);
            while (mark != removedBit) {
                if (removal.compare_exchange_weak(mark, removedBit, std::memory_order_relaxed,
                                                  std::memory_order_relaxed)) {
                    return mark == 0;
                }
            }
            return false;
        }
        static constexpr std::uint64_t removedBit = std::uint64_t{1} << 32;

        const SubscriberId id;
        const SubscriberCallback callback;
        // 0 while live; once removed, removedBit with the spared delivery's
        // word in the low half. Set by the first removal; a later deferred
        // one only clears the low half.
        std::atomic<std::uint64_t> removal{0};
        Entry* nextDeferred = nullptr;  // written before it is pushed, read after it is taken
    };

    // `deliveries` is marked by the delivery thread around each delivery.
    explicit SubscriberRegistry(const DeliverySequence& deliveries) noexcept : deliveries(deliveries) {}
    SubscriberRegistry(const SubscriberRegistry&) = delete;
    SubscriberRegistry& operator=(const SubscriberRegistry&) = delete;

    // Stores the callback under the next id and returns the id. Throws, and
    // stores nothing, if the counter has wrapped onto an id still registered.
    SubscriberId addSubscriber(SubscriberCallback callback) TMB_EXCLUDES(callbacksLock);

    // Moves the id counter, so tests can reach its wrap-around without 2^32
    // creations.
    void restartIdsAt(SubscriberId id) noexcept { nextId.store(id, std::memory_order_relaxed); }

    // Marks the id removed, waits for the delivery in hand (which still
    // reaches the subscriber, unless it had looked its subscribers up
    // already without it), then erases the id. Never on the delivery
    // thread: it would wait for itself.
    void removeSubscriber(SubscriberId id) TMB_EXCLUDES(callbacksLock);

    // Marks the id removed for every delivery, the one in hand included,
    // without waiting; erased at the end of the delivery in hand or the
    // next (or by the waiting removal that marked it first). No message
    // whose delivery begins after this returns reaches the subscriber. An
    // unknown id changes nothing.
    void deferRemoval(SubscriberId id) noexcept TMB_EXCLUDES(callbacksLock);

    // The delivery side: the delivery thread only, within a delivery marked
    // in the sequence.
    //
    // Moves with every change of which ids are registered, and before any
    // entry is erased. seq_cst: the load half of the store-load pair with
    // the sequence's marks (see removeSubscriber), and the acquire side of
    // every move's publication.
    std::uint64_t version() const noexcept { return changes.load(std::memory_order_seq_cst); }
    // Replaces `found` with the entries of the registered ids of `matches`
    // not removed, in their order. They stay valid while version()
    // returns what it returned before the call. Throws std::bad_alloc only
    // if `found` must grow.
    void lookUp(const MatchSet& matches, std::vector<const Entry*>& found) const TMB_EXCLUDES(callbacksLock);
    // Erases the entries deferRemoval marked since the last call.
    void eraseDeferred() TMB_EXCLUDES(callbacksLock);

private:
    // Exclusive to add or erase an entry, shared to find one. Never held
    // while a callback runs, nor while waiting for a delivery.
    mutable SharedMutex callbacksLock;
    std::unordered_map<SubscriberId, Entry> callbacks TMB_GUARDED_BY(callbacksLock);
    // Marked entries waiting to be erased: a stack pushed by deferRemoval
    // (under callbacksLock shared, so the entry cannot go meanwhile) and
    // emptied whole by eraseDeferred.
    std::atomic<Entry*> pendingRemovals{nullptr};
    std::atomic<std::uint64_t> changes{0};  // see version(); only ever moved by seq_cst fetch_add
    const DeliverySequence& deliveries;
    std::atomic<SubscriberId> nextId{0};
};

}  // namespace vrel::MessageBroker
