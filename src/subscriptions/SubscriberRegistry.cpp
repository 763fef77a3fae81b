#include "subscriptions/SubscriberRegistry.h"

#include <stdexcept>
#include <string>

namespace vrel::MessageBroker {

SubscriberRegistry::~SubscriberRegistry() {
    pendingRemovals.clear();
    // Wait for any holder to leave; the callables go with the map.
    const std::unique_lock lock(callbacksLock);
}

SubscriberId SubscriberRegistry::addSubscriber(SubscriberCallback&& callback) {
    // Taken before any lock, so concurrent creations get distinct ids.
    const SubscriberId id = nextId.fetch_add(1);
    const std::unique_lock lock(callbacksLock);
    if (!callbacks.try_emplace(id, std::move(callback)).second) {
        // Only after 2^32 creations in one broker. Handing out the id would
        // leave the new subscriber silently without a callback.
        throw std::runtime_error("Subscriber id " + std::to_string(id) +
                                 " is still in use: the subscriber id counter has wrapped around");
    }
    return id;
}

void SubscriberRegistry::removeSubscriber(SubscriberId id) {
    const std::lock_guard delivery(dispatchMutex);
    const std::unique_lock lock(callbacksLock);
    callbacks.erase(id);
}

void SubscriberRegistry::deferRemoval(SubscriberId id) { pendingRemovals.insert(id); }

}  // namespace vrel::MessageBroker
