#include "delivery/MessageQueue.h"

namespace vrel::MessageBroker {

MessageQueue::~MessageQueue() {
    // Wait for any holder to leave; queued messages go undelivered.
    const std::lock_guard lock(mutex);
}

void MessageQueue::push(Message&& message) {
    {
        const std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    }
    nonEmpty.notify_one();
}

void MessageQueue::pushWakeUp() noexcept {
    try {
        push(Message());
    } catch (...) {
        {
            const std::lock_guard lock(mutex);
            wakeUpPending = true;
        }
        nonEmpty.notify_one();
    }
}

void MessageQueue::waitAndPop(Message& out) {
    std::unique_lock lock(mutex);
    nonEmpty.wait(lock, [this] { return !messages.empty() || wakeUpPending; });
    if (messages.empty()) {
        wakeUpPending = false;
        out = Message();
        return;
    }
    out = std::move(messages.front());
    messages.pop_front();
}

}  // namespace vrel::MessageBroker
