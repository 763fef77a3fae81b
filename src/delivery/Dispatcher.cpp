#include "delivery/Dispatcher.h"

#include "support/HandOver.h"

namespace vrel::MessageBroker {
namespace {

void callEach(const std::vector<const SubscriberRegistry::Entry*>& entries, const Message& message,
              std::uint32_t delivery) noexcept {
    const char* const topic = message.topic().data();
    const char* const data1 = message.data1().data();
    const char* const data2 = message.data2().data();
    for (const SubscriberRegistry::Entry* entry : entries) {
        // A callback may have destroyed a later subscriber of this message,
        // another thread one of this message or an earlier one.
        if (entry->skippedIn(delivery)) continue;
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

Dispatcher::Dispatcher(const SubscriptionTable& table, SubscriberRegistry& registry) noexcept
    : table(table), registry(registry) {}

void Dispatcher::findSubscribers(std::string_view topic) {
    // Both versions are read before the lookup they guard: a change that
    // races with the lookup leaves a version newer than the one kept, and
    // the next message looks up again.
    const std::uint64_t tableVersion = table.version();
    const std::uint64_t registryVersion = registry.version();
    TMB_HAND_OVER(dispatchVersions);
    if (kept && tableVersion == keptTableVersion && registryVersion == keptRegistryVersion && topic == keptTopic) {
        return;
    }
    kept = false;
    table.matchingSubscribers(topic, matches);
    registry.lookUp(matches, subscribers);
    try {
        keptTopic.assign(topic);
        keptTableVersion = tableVersion;
        keptRegistryVersion = registryVersion;
        kept = true;
    } catch (...) {
        // No room to remember the topic: the message goes out all the same,
        // and the next one looks up again.
    }
}

void Dispatcher::deliver(const Message& message, std::uint32_t delivery) {
    try {
        findSubscribers(message.topic());
    } catch (...) {
        kept = false;  // `subscribers` may be half filled
        registry.eraseDeferred();
        throw;
    }
    callEach(subscribers, message, delivery);
    registry.eraseDeferred();
}

}  // namespace vrel::MessageBroker
