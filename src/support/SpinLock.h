// A lock that cannot fail, for the few places that must take a lock where no
// failure can be reported (a thread's exit, a destructor) and hold it for a
// handful of instructions, seldom. A waiter yields its processor between
// tries. Annotated for the thread-safety analysis; held with ScopedLock.
#pragma once

#include <atomic>
#include <thread>

#include "support/ScopedLock.h"
#include "support/ThreadSafety.h"

namespace vrel::MessageBroker {

class TMB_CAPABILITY("mutex") SpinLock {
public:
    constexpr SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // Acquire on taking, release on letting go: what one holder did, the
    // next holder sees.
    void lock() noexcept TMB_ACQUIRE() {
        while (held.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() noexcept TMB_RELEASE() { held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held{false};
};

using SpinLockHolder = ScopedLock<SpinLock>;

}  // namespace vrel::MessageBroker
