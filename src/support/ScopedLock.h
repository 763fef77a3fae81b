// Holds a lock (Mutex, RecursiveMutex, or SharedMutex exclusively) for its
// scope, annotated for the thread-safety analysis (ThreadSafety.h).
#pragma once

#include "support/ThreadSafety.h"

namespace vrel::MessageBroker {

template <typename Lockable>
class TMB_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Lockable& lockable) TMB_ACQUIRE(lockable) : lockable(lockable) { lockable.lock(); }
    ~ScopedLock() TMB_RELEASE() { lockable.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable& lockable;
};

}  // namespace vrel::MessageBroker
