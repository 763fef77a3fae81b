// Whether the delivery thread is still there to deliver. It ends on a stop,
// or when taking messages off the queue fails; after such a failure, a
// publish would queue messages that nothing takes, so it is refused instead.
#pragma once

#include <atomic>

namespace vrel::MessageBroker {

class DeliveryStatus {
public:
    DeliveryStatus() = default;
    DeliveryStatus(const DeliveryStatus&) = delete;
    DeliveryStatus& operator=(const DeliveryStatus&) = delete;

    // The delivery thread, once, as its loop ends by a failure. Keeps a
    // copy of `description`, cut to a fixed length.
    void recordFailure(const char* description) noexcept;

    // Throws std::runtime_error "Delivery has stopped: <description>" once
    // a failure is recorded.
    void throwIfStopped() const;

private:
    // Acquire on the reader's side, paired with the release that follows
    // the writing of `reason`.
    std::atomic<bool> failed{false};
    char reason[200] = {};
};

}  // namespace vrel::MessageBroker
