#pragma once

#include <functional>

namespace vrel::MessageBroker {

class Message;

// Delivers one message to one subscriber. The callable built for a host
// subscriber holds two pointers, which std::function keeps without
// allocating, so copying it on every delivery is cheap.
using SubscriberCallback = std::function<void(const Message&)>;

}  // namespace vrel::MessageBroker
