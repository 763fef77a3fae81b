#include "subscriptions/SubscriberRegistry.h"

#include <stdexcept>
#include <string>

#include "support/HandOver.h"

namespace vrel::MessageBroker {

SubscriberId SubscriberRegistry::addSubscriber(SubscriberCallback callback) {
    // Taken before any lock, so concurrent creations get distinct ids. The
    // counter orders nothing else: relaxed.
    const SubscriberId id = nextId.fetch_add(1, std::memory_order_relaxed);
    const WriterLock lock(callbacksLock);
    if (!callbacks.try_emplace(id, id, callback).second) {
        // Only after 2^32 creations in one broker. Handing out the id would
        // leave the new subscriber silently without a callback.
        throw std::runtime_error("Subscriber id " + std::to_string(id) +
                                 " is still in use: the subscriber id counter has wrapped around");
    }
    // After the entry is in: the id may have been subscribed before it was
    // created, and a delivery that kept the subscribers of its topic must
    // look them up again. A delivery that read the version before this
    // move keeps it for one message at most, which began before the create
    // returned; one that begins after reads it moved (seq_cst, see version()).
    changes.fetch_add(1, std::memory_order_seq_cst);
    TMB_HAND_OVER(registryVersion);
    return id;
}

void SubscriberRegistry::removeSubscriber(SubscriberId id) {
    bool ours = false;  // marked here, so erased here
    {
        const ReaderLock lock(callbacksLock);
        const auto found = callbacks.find(id);
        if (found == callbacks.end()) return;
        // The delivery in hand, if any, is spared: it has offered or will
        // offer the message to the subscriber, as if this removal had
        // waited for it before marking. An entry marked already may be on
        // the pending stack, which the delivery thread erases; it is
        // waited for all the same, since its callback may be running.
        const std::uint32_t inHand = deliveries.current();
        ours = found->second.markRemoved(DeliverySequence::running(inHand) ? inHand : 0, std::memory_order_seq_cst);
    }
    TMB_HAND_OVER(registryMark);
    // Mark, move the version, then look at the sequence, each seq_cst; the
    // delivery thread marks the sequence, then loads the version. So either
    // a delivery was marked before the look below, and is waited for, or it
    // sees the version moved, and so drops what it had looked up before
    // and, looking up again, finds the mark. A delivery that never saw the
    // mark is therefore over when the wait returns, and no later one
    // reaches the callback or keeps the entry. (The spared delivery is one
    // that was marked before the mark, so it is waited for or over.)
    changes.fetch_add(1, std::memory_order_seq_cst);
    TMB_HAND_OVER(registryVersion);
    deliveries.awaitEnd(deliveries.current());
    if (!ours) return;
    TMB_HAND_OVER(registryErase);
    const WriterLock lock(callbacksLock);
    callbacks.erase(id);
}

void SubscriberRegistry::deferRemoval(SubscriberId id) noexcept {
    try {
        const ReaderLock lock(callbacksLock);
        const auto found = callbacks.find(id);
        if (found == callbacks.end()) return;
        Entry& entry = found->second;
        // No delivery is spared: a callback's removal holds for the rest of
        // its message, also when a waiting removal on another thread has
        // marked the entry already and spared the delivery in hand. Then only
        // the spared delivery is dropped from the mark; that removal erases
        // the entry. Relaxed: see the version move below.
        const bool ours = entry.markRemovedEverywhere();
        TMB_HAND_OVER(registryMark);
        if (ours) {
            // Push onto the pending stack. Release on success: paired with
            // the acquire exchange in eraseDeferred, which then sees
            // nextDeferred.
            Entry* head = pendingRemovals.load(std::memory_order_relaxed);
            do {
                entry.nextDeferred = head;
            } while (!pendingRemovals.compare_exchange_weak(head, &entry, std::memory_order_release,
                                                            std::memory_order_relaxed));
        }
        // Release publication of the mark (a seq_cst read-modify-write
        // releases every earlier write of this thread): a delivery whose
        // seq_cst load of the version reads this move or a later one
        // synchronizes with it, so the mark happens before that delivery's
        // lookup and its skippedIn tests, which then see it. Every delivery
        // that begins after this removal returned reads the version after
        // its own mark of the sequence, so after this move in the single
        // total order of seq_cst operations: no later message reaches the
        // subscriber, also when this runs on a host thread inside the error
        // handler, which never waits. On the delivery thread itself the mark
        // is seen anyway; the move only makes the next message look up again.
        changes.fetch_add(1, std::memory_order_seq_cst);
        TMB_HAND_OVER(registryVersion);
    } catch (...) {
        // Only a shared lock the system refuses gets here: the subscriber
        // was neither marked nor pushed, so nothing is half done. Its
        // subscriptions are gone, so no later message reaches it.
    }
}

void SubscriberRegistry::lookUp(const MatchSet& matches, std::vector<const Entry*>& found) const {
    found.clear();
    found.reserve(matches.size());  // the only step that can throw
    // Entries are added meanwhile but erased only after the version moved
    // (see removeSubscriber, and eraseDeferred, which runs on the calling
    // thread), so the pointers stay valid while it stays.
    const ReaderLock lock(callbacksLock);
    for (const SubscriberId id : matches) {
        const auto entry = callbacks.find(id);
        if (entry != callbacks.end() && !entry->second.removed()) found.push_back(&entry->second);
    }
}

void SubscriberRegistry::eraseDeferred() {
    // Relaxed load: a stack pushed after it is erased by the next call.
    if (pendingRemovals.load(std::memory_order_relaxed) == nullptr) return;
    // Before the erasing: entries the caller looked up are given up.
    changes.fetch_add(1, std::memory_order_seq_cst);
    TMB_HAND_OVER(registryVersion);
    TMB_HAND_OVER(registryErase);
    const WriterLock lock(callbacksLock);
    // Acquire: paired with the pushes' release, so each nextDeferred is seen.
    for (Entry* entry = pendingRemovals.exchange(nullptr, std::memory_order_acquire); entry != nullptr;) {
        Entry* const next = entry->nextDeferred;
        callbacks.erase(entry->id);
        entry = next;
    }
}

}  // namespace vrel::MessageBroker
