// Many readers or one writer: std::shared_mutex, annotated for the
// thread-safety analysis, with its scoped holders.
#pragma once

#include <shared_mutex>

#include "support/ScopedLock.h"
#include "support/ThreadSafety.h"

namespace vrel::MessageBroker {

class TMB_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() TMB_ACQUIRE() { mutex.lock(); }
    void unlock() TMB_RELEASE() { mutex.unlock(); }
    void lockShared() TMB_ACQUIRE_SHARED() { mutex.lock_shared(); }
    void unlockShared() TMB_RELEASE_SHARED() { mutex.unlock_shared(); }

private:
    std::shared_mutex mutex;
};

using WriterLock = ScopedLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class TMB_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) TMB_ACQUIRE_SHARED(mutex) : mutex(mutex) { mutex.lockShared(); }
    ~ReaderLock() TMB_RELEASE() { mutex.unlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex;
};

}  // namespace vrel::MessageBroker
