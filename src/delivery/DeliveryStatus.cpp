/*
 * Hands one failure text across threads, read only once its flag is set.
 */
#include "delivery/DeliveryStatus.h"

#include <cstdio>
#include <stdexcept>

namespace vrel::MessageBroker {

void DeliveryStatus::recordFailure(const char* description) noexcept {
    // After the 22-character prefix, at most 177 characters of `description` fit before the
    // terminator.
    std::snprintf(reason, sizeof reason, "Delivery has stopped: %s", description);
    failed.store(true, std::memory_order_release);
}

void DeliveryStatus::throwIfStopped() const {
    if (failed.load(std::memory_order_acquire)) throw std::runtime_error(reason);
}

}  // namespace vrel::MessageBroker
