// The delivery thread's work: takes messages off the queue one at a time,
// matches each against the subscriptions in force at that moment and
// dispatches it, with the watchdog timing every delivery.
#pragma once

#include <atomic>

#include "delivery/Dispatcher.h"
#include "delivery/MessageQueue.h"
#include "subscriptions/SubscriberRegistry.h"
#include "subscriptions/SubscriptionTable.h"
#include "support/Supervisor.h"

namespace vrel::MessageBroker {

class Broker;

class EventLoop {
public:
    // The parts of one broker it works with; they outlive the thread that
    // runs the loop. `owner` marks that thread as the broker's.
    EventLoop(MessageQueue& queue, const SubscriptionTable& table, SubscriberRegistry& registry, Supervisor& supervisor,
              const std::atomic<bool>& stopRequested, Broker& owner) noexcept;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The thread's body. Logs its start and its end. A failure while
    // delivering one message drops that message (logged as "EventLoop
    // dropped a message: ...") and the loop goes on; waiting for and taking
    // messages cannot fail. Returns once a stop is requested.
    void run() noexcept;

private:
    void deliver(const Message& message) noexcept;

    MessageQueue& queue;
    Supervisor& supervisor;
    const std::atomic<bool>& stopRequested;
    Broker& owner;
    Dispatcher dispatcher;
};

}  // namespace vrel::MessageBroker
