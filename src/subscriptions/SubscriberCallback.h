#pragma once

#include "TarnwellMessageBroker.h"

namespace vrel::MessageBroker {

// What the registry keeps of a subscriber: the host's callback and its user
// data, two words that a delivery copies and calls with the message's
// three strings (delivery/Dispatcher). The user data belongs to the host.
struct SubscriberCallback {
    vrel_MessageBroker_Callback function;
    void* userData;
};

}  // namespace vrel::MessageBroker
