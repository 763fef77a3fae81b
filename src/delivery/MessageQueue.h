// First-in first-out hand-over from publishers to the one delivery thread.
// Every holder of the mutex appends or takes exactly one message.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "delivery/Message.h"

namespace vrel::MessageBroker {

class MessageQueue {
public:
    MessageQueue() = default;
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Appends the message and wakes the consumer.
    void push(Message&& message);

    // Wakes the consumer with an empty message. Cannot fail: if there is no
    // memory for the message, the consumer is woken with nothing queued and
    // hands back an empty message all the same.
    void pushWakeUp() noexcept;

    // Waits until a message is queued, then moves the front one into `out`.
    void waitAndPop(Message& out);

private:
    std::deque<Message> messages;
    std::mutex mutex;
    std::condition_variable nonEmpty;
    bool wakeUpPending = false;  // a wake-up that found no memory; guarded by mutex
};

}  // namespace vrel::MessageBroker
