// All the state of one initialisation of the library: subscriptions,
// subscribers, queued messages and the two threads. Members are built in
// declaration order; the delivery thread starts last, once everything it
// touches exists, and stops first.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "delivery/MessageQueue.h"
#include "subscriptions/SubscriberRegistry.h"
#include "subscriptions/SubscriptionTable.h"
#include "support/Supervisor.h"

namespace vrel::MessageBroker {

class Broker {
public:
    // Starts the watchdog, then the delivery thread. Throws (std::system_error
    // when a thread cannot start) after taking apart what it had built.
    Broker();
    // Lets the message in hand reach all its subscribers, drops the queued
    // ones and ends both threads. Never on one of those threads.
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    SubscriptionTable& subscriptions() noexcept { return subscriptionTable; }
    SubscriberRegistry& subscribers() noexcept { return subscriberRegistry; }

    void publish(Message&& message) { messageQueue.push(std::move(message)); }

    // Logs the removal, drops the subscriptions, then the callable: deferred
    // on the delivery thread, after the delivery in hand everywhere else.
    void destroySubscriber(SubscriberId id);

    bool isEventLoopThread() const noexcept;

private:
    friend void runEventLoop(Broker& broker);

    void stopEventLoop() noexcept;

    SubscriptionTable subscriptionTable;
    SubscriberRegistry subscriberRegistry;
    MessageQueue messageQueue;
    std::atomic<bool> stopRequested{false};
    std::thread eventLoopThread;
    std::unique_ptr<Supervisor> supervisor;
};

}  // namespace vrel::MessageBroker
