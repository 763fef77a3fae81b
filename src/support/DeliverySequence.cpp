#include "support/DeliverySequence.h"

#include "support/platform/WordWait.h"

namespace vrel::MessageBroker {

void DeliverySequence::awaitEnd(std::uint32_t observed) const noexcept {
    if (!running(observed)) return;
    // seq_cst count then load, the other pair with end(): either this
    // thread sees the word moved on, or end() sees it counted and wakes it.
    waiters.fetch_add(1, std::memory_order_seq_cst);
    TMB_HAND_OVER(awaitEnd);
    // The wait blocks only while the word still holds `observed`, so a
    // change between the load and the wait is not slept through.
    for (std::uint32_t now = current(); now == observed; now = current()) waitOnWord(value, observed);
    waiters.fetch_sub(1, std::memory_order_relaxed);  // orders nothing: at worst one needless wake-up
}

void DeliverySequence::wakeAll() noexcept { wakeAllOnWord(value); }

}  // namespace vrel::MessageBroker
