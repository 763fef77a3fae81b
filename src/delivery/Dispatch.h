// The last step of a message's road: the calls of its subscribers.
#pragma once

#include <vector>

#include "delivery/Message.h"
#include "subscriptions/MatchSet.h"
#include "subscriptions/SubscriberRegistry.h"

namespace vrel::MessageBroker {

// Delivery thread only. Holds the registry's delivery lock for the whole
// message, so a removal that waits (on another thread) waits for it; looks
// the matched ids up once; calls each subscriber not removed meanwhile, in
// ascending id order, as callback(userData, topic, data1, data2), swallowing
// whatever a callback throws; and erases the removals deferred meanwhile,
// whatever else happened. `entries` is the caller's, reused from message to
// message. Throws std::bad_alloc, before any callback ran, only if
// `entries` must grow and cannot.
void dispatch(SubscriberRegistry& registry, const MatchSet& matches, const Message& message,
              std::vector<const SubscriberRegistry::Entry*>& entries);

}  // namespace vrel::MessageBroker
