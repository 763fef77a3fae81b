#include "subscriptions/SubscriberRegistry.h"

#include <stdexcept>
#include <string>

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
    return id;
}

void SubscriberRegistry::removeSubscriber(SubscriberId id) {
    const MutexLock delivery(dispatchMutex);
    const WriterLock lock(callbacksLock);
    const auto entry = callbacks.find(id);
    // An entry already marked is on the pending stack: eraseDeferred, which
    // needs dispatchMutex too, erases it.
    if (entry != callbacks.end() && !entry->second.removed()) callbacks.erase(entry);
}

void SubscriberRegistry::deferRemoval(SubscriberId id) noexcept {
    try {
        const ReaderLock lock(callbacksLock);
        const auto found = callbacks.find(id);
        if (found == callbacks.end()) return;
        Entry& entry = found->second;
        // Relaxed: the flag carries nothing but itself. A delivery in hand on
        // another thread may or may not see it, as the removal rules allow;
        // on the delivery thread itself the next look sees it.
        if (entry.removedFlag.exchange(true, std::memory_order_relaxed)) return;  // marked already
        // Push onto the pending stack. Release on success: paired with the
        // acquire exchange in eraseDeferred, which then sees nextDeferred.
        Entry* head = pendingRemovals.load(std::memory_order_relaxed);
        do {
            entry.nextDeferred = head;
        } while (
            !pendingRemovals.compare_exchange_weak(head, &entry, std::memory_order_release, std::memory_order_relaxed));
    } catch (...) {
        // Only a shared lock the system refuses gets here: the subscriber
        // was neither marked nor pushed, so nothing is half done. Its
        // subscriptions are gone, so no later message reaches it.
    }
}

void SubscriberRegistry::lookUp(const MatchSet& matches, std::vector<const Entry*>& found) const {
    found.clear();
    found.reserve(matches.size());  // the only step that can throw
    // One shared section per message: entries are added meanwhile but not
    // erased (erasing needs dispatchMutex, which the caller holds), so the
    // pointers stay valid until the caller lets dispatchMutex go.
    const ReaderLock lock(callbacksLock);
    for (const SubscriberId id : matches) {
        if (const auto entry = callbacks.find(id); entry != callbacks.end()) found.push_back(&entry->second);
    }
}

void SubscriberRegistry::eraseDeferred() {
    // Relaxed load: a stack pushed after it is erased by the next call.
    if (pendingRemovals.load(std::memory_order_relaxed) == nullptr) return;
    const WriterLock lock(callbacksLock);
    // Acquire: paired with the pushes' release, so each nextDeferred is seen.
    for (Entry* entry = pendingRemovals.exchange(nullptr, std::memory_order_acquire); entry != nullptr;) {
        Entry* const next = entry->nextDeferred;
        callbacks.erase(entry->id);
        entry = next;
    }
}

}  // namespace vrel::MessageBroker
