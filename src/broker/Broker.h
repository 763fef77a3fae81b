// All the state of one initialisation of the library: subscriptions,
// subscribers, queued messages and the two threads. Members are built in
// declaration order; the delivery thread starts last, once everything it
// touches exists, and stops first.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "delivery/EventLoop.h"
#include "delivery/MessageQueue.h"
#include "subscriptions/SubscriberRegistry.h"
#include "subscriptions/SubscriptionTable.h"
#include "support/DeliverySequence.h"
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

    // Queues the message.
    void publish(std::string_view topic, std::string_view data1, std::string_view data2) {
        messageQueue.push(topic, data1, data2);
    }

    // Logs the removal, drops the subscriptions, then the callback. With
    // `mayWait`, on any thread but the delivery thread, the callback is not
    // running and is never called again once this returns. Otherwise it is
    // never called for a later message, and is released when the delivery
    // in hand ends. Allocates nothing.
    void destroySubscriber(SubscriberId id, bool mayWait);

    // Whether the calling thread is this broker's delivery thread.
    bool isEventLoopThread() const noexcept;

private:
    void stopEventLoop() noexcept;

    SubscriptionTable subscriptionTable;
    DeliverySequence deliveries;  // marked by the delivery thread, through the watchdog
    SubscriberRegistry subscriberRegistry{deliveries};
    MessageQueue messageQueue;
    std::atomic<bool> stopRequested{false};  // set once, when the broker is taken apart
    std::thread eventLoopThread;             // empty until the last step of construction; only
                                             // the constructor and the destructor touch it
    std::unique_ptr<Supervisor> supervisor;
    EventLoop eventLoop;  // what eventLoopThread runs
};

}  // namespace vrel::MessageBroker
