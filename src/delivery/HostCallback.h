// The callable stored for a subscriber created through the C interface: it
// calls the host's callback with its user data and the message's strings.
#pragma once

#include "TarnwellMessageBroker.h"
#include "delivery/Message.h"

namespace vrel::MessageBroker {

struct HostCallback {
    vrel_MessageBroker_Callback callback;
    void* userData;

    void operator()(const Message& message) const {
        callback(userData, message.topic().data(), message.data1().data(), message.data2().data());
    }
};

}  // namespace vrel::MessageBroker
