// SubscriberRegistry::dispatch: the last step of a message's road.
#include "subscriptions/SubscriberRegistry.h"

namespace vrel::MessageBroker {

void SubscriberRegistry::dispatch(const MatchSet& matches, const Message& message) {
    // Held across every callback of the message: a removal on another thread
    // waits here, so once it returns the subscriber is never running.
    const std::lock_guard delivery(dispatchMutex);
    for (const SubscriberId id : matches) {
        // The callback runs on a copy and outside callbacksLock, so it may
        // create subscribers and destroy any subscriber, itself included.
        SubscriberCallback callable;
        {
            const std::shared_lock lock(callbacksLock);
            const auto entry = callbacks.find(id);
            if (entry == callbacks.end()) continue;
            callable = entry->second;
        }
        if (pendingRemovals.count(id) != 0) continue;
        try {
            callable(message);
        } catch (...) {
            // One subscriber's failure never keeps the others from the message.
        }
    }
    for (const SubscriberId id : pendingRemovals) {
        const std::unique_lock lock(callbacksLock);
        callbacks.erase(id);
    }
    pendingRemovals.clear();
}

}  // namespace vrel::MessageBroker
