#include "delivery/MessageQueue.h"

#include "support/platform/CpuRelax.h"

namespace vrel::MessageBroker {
namespace {
// About ten microseconds on current processors.
constexpr int spinsBeforeSleeping = 256;
}  // namespace

MessageQueue::~MessageQueue() {
    // Wait for any holder to leave; queued messages go undelivered.
    const std::lock_guard lock(mutex);
}

void MessageQueue::push(Message&& message) {
    bool wake = false;
    {
        const std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        somethingQueued.store(true, std::memory_order_relaxed);
        wake = consumerWaiting;
    }
    if (wake) nonEmpty.notify_one();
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

void MessageQueue::takeAll(Batch& batch) {
    for (int spin = 0; spin < spinsBeforeSleeping && !somethingQueued.load(std::memory_order_relaxed); ++spin) {
        cpuRelax();
    }
    std::unique_lock lock(mutex);
    while (messages.empty() && !wakeUpPending) {
        consumerWaiting = true;
        nonEmpty.wait(lock);
        consumerWaiting = false;
    }
    wakeUpPending = false;
    messages.swap(batch);
    somethingQueued.store(false, std::memory_order_relaxed);
}

}  // namespace vrel::MessageBroker
