// The library's plain mutex: std::mutex, annotated for clang's thread-safety
// analysis (ThreadSafety.h), with its scoped holders. Inline; adds nothing
// at run time. Like std::mutex, locking throws std::system_error when the
// operating system refuses.
#pragma once

#include <mutex>

#include "support/ScopedLock.h"
#include "support/ThreadSafety.h"

namespace vrel::MessageBroker {

class TMB_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TMB_ACQUIRE() { mutex.lock(); }
    void unlock() TMB_RELEASE() { mutex.unlock(); }

private:
    friend class WaitLock;
    std::mutex mutex;
};

using MutexLock = ScopedLock<Mutex>;

// Holds a Mutex for its scope, for waiting on a std::condition_variable:
// wait(native()) releases it while waiting and holds it again on return,
// so for the analysis it is held throughout. Wait in a loop that tests the
// condition in the holder's own scope, where the analysis sees the lock.
class TMB_SCOPED_CAPABILITY WaitLock {
public:
    explicit WaitLock(Mutex& mutex) TMB_ACQUIRE(mutex) : lock(mutex.mutex) {}
    ~WaitLock() TMB_RELEASE() {}
    WaitLock(const WaitLock&) = delete;
    WaitLock& operator=(const WaitLock&) = delete;

    std::unique_lock<std::mutex>& native() noexcept { return lock; }

private:
    std::unique_lock<std::mutex> lock;
};

}  // namespace vrel::MessageBroker
