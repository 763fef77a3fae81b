#include "delivery/Dispatch.h"

namespace vrel::MessageBroker {
namespace {

void callEach(const std::vector<const SubscriberRegistry::Entry*>& entries, const Message& message) noexcept {
    const char* const topic = message.topic().data();
    const char* const data1 = message.data1().data();
    const char* const data2 = message.data2().data();
    for (const SubscriberRegistry::Entry* entry : entries) {
        // A callback may have destroyed a later subscriber of this message.
        if (entry->removed()) continue;
        // A copy of two words: the entry may be marked removed meanwhile,
        // and its callback goes on all the same.
        const SubscriberCallback callback = entry->target();
        try {
            callback.function(callback.userData, topic, data1, data2);
        } catch (...) {
            // One subscriber's failure never keeps the others from the message.
        }
    }
}

}  // namespace

void dispatch(SubscriberRegistry& registry, const MatchSet& matches, const Message& message,
              std::vector<const SubscriberRegistry::Entry*>& entries) {
    const MutexLock delivery(registry.deliveryLock());
    try {
        registry.lookUp(matches, entries);
    } catch (...) {
        registry.eraseDeferred();
        throw;
    }
    callEach(entries, message);
    registry.eraseDeferred();
}

}  // namespace vrel::MessageBroker
