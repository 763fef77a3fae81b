// First-in first-out hand-over from publishers to the one delivery thread.
//
// Publishers append one message each under the mutex. The delivery thread
// takes everything queued in one hold of the mutex and delivers it without
// the lock; before it sleeps it spins briefly, since in a stream the next
// message is usually a fraction of a microsecond away, and publishers signal
// the condition variable only when it really sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "delivery/Message.h"

namespace vrel::MessageBroker {

class MessageQueue {
public:
    using Batch = std::deque<Message>;

    MessageQueue() = default;
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Appends the message and wakes the consumer if it sleeps.
    void push(Message&& message);

    // Wakes the consumer with an empty message. Cannot fail: if there is no
    // memory for the message, the consumer is woken with nothing queued.
    void pushWakeUp() noexcept;

    // Waits until something is queued (or a wake-up without memory came),
    // then moves everything queued, in order, into the empty `batch`.
    void takeAll(Batch& batch);

private:
    Batch messages;
    std::mutex mutex;
    std::condition_variable nonEmpty;
    bool consumerWaiting = false;              // guarded by mutex
    bool wakeUpPending = false;                // guarded by mutex
    std::atomic<bool> somethingQueued{false};  // a hint for the consumer's spin
};

}  // namespace vrel::MessageBroker
